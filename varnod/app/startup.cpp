/*
 * Turns the command line into a StartupOptions value and settles the settings that depend on it.
 * The parsed confFile leads settingsFilePath to the file to read; the map read from it then goes
 * through applyStartupOverrides, so that command line values replace those of the file.
 * settingsListing formats the result and takes it through printableSettings first, which masks a
 * copy and leaves the caller's map with its real values. Nothing is kept between calls.
 */
#include "startup.h"

#include <QFileInfo>

namespace {

// The value of an option that ends in "=": the argument with every
// occurrence of the option text removed.
QString optionValue(const QString& argument, const QString& option)
{
    QString value = argument;
    return value.remove(option);
}

// printableSettings masks by exact key, so a further secret setting has to be added both here and
// to the list there.
const QString administratorKey = QStringLiteral("Login/administrator");
const QString operatorKey = QStringLiteral("Login/operator");
const QString metricsTokenKey = QStringLiteral("Metrics/token");

} // namespace

StartupOptions parseStartupOptions(const QStringList& arguments)
{
    StartupOptions options;
    for (const QString& argument : arguments) {
        // The longest option is tested first: "-vvv" also starts with "-vv" and "-v", and would
        // end at verbosity 1 if the order were turned round.
        if (argument.startsWith("-vvv")) {
            options.verbosity = 3;
        } else if (argument.startsWith("-vv")) {
            options.verbosity = 2;
        } else if (argument.startsWith("-v")) {
            options.verbosity = 1;
        } else if (argument == "-daemon") {
            options.daemonMode = true;
        } else if (argument.startsWith("-httpserver=")) {
            options.httpServer = optionValue(argument, "-httpserver=");
        } else if (argument.startsWith("-kestro=")) {
            options.kestro = optionValue(argument, "-kestro=");
        } else if (argument.startsWith("-resourcepath=")) {
            options.resourcePath = optionValue(argument, "-resourcepath=");
        } else if (argument.startsWith("-conf=")) {
            options.confFile = optionValue(argument, "-conf=");
        } else {
            options.showHelp = true;
            // Options read before the unknown argument keep their values: "-v -x -daemon" gives
            // verbosity 1 and showHelp, but no daemonMode.
            break;
        }
    }
    return options;
}

QString startupHelpText()
{
    return QStringLiteral(
        "varnod version 20190319\n"
        "varnod [OPTIONS]\n"
        "options:\n"
        "-v         : verbose\n"
        "-vv        : more verbose\n"
        "-vvv       : more and more verbose\n"
        "-kestro=address  : RPC server address (default 127.0.0.1:12080)\n"
        "-daemon    : run as daemon\n"
        "-httpserver=XXXX:YYYY : listen at address XXXX at port XXXX (default is 0.0.0.0:8080)\n"
        "-resourcepath=XXXX  : where to find the resources\n"
        "-conf=XXXX : where to find the configuration file (default /etc/kestro/varnod.conf)\n");
}

QString settingsFilePath(const QString& confOption, const QString& currentDir)
{
    // A path given by option is returned without a look at the disk; the fallback at the end is
    // not checked either.
    if (!confOption.isEmpty()) {
        return confOption;
    }
    const QString local = currentDir + "/varnod.conf";
    if (QFileInfo::exists(local)) {
        return local;
    }
    return currentDir + "/../etc/kestro/varnod.conf";
}

void applyStartupOverrides(QMap<QString, QString>& values, const StartupOptions& options,
                           const QString& currentDir)
{
    // Empty means not given, so "-kestro=" with nothing after it leaves the entry of the map
    // alone.
    if (!options.kestro.isEmpty()) {
        values["Network/kestro"] = options.kestro;
    }
    if (!options.httpServer.isEmpty()) {
        values["Network/httpserver"] = options.httpServer;
    }
    values["General/resourcepath"] = options.resourcePath.isEmpty()
                                         ? currentDir + "/../opt/kestro/kestroweb"
                                         : options.resourcePath;
}

QMap<QString, QString> printableSettings(const QMap<QString, QString>& values)
{
    QMap<QString, QString> printable = values;
    for (const QString& key : {administratorKey, operatorKey, metricsTokenKey}) {
        // find() is used because operator[] would add a missing key to the listing. An empty value
        // stays empty, which shows that no password is set.
        auto it = printable.find(key);
        if (it != printable.end() && !it.value().isEmpty()) {
            it.value() = QStringLiteral("***");
        }
    }
    return printable;
}

QString settingsListing(const QMap<QString, QString>& values)
{
    QString text;
    const QMap<QString, QString> printable = printableSettings(values);
    for (auto it = printable.begin(); it != printable.end(); ++it) {
        text += it.key() + " = " + it.value() + "\n";
    }
    return text;
}
