// splicor: carries the values of a user's configuration file into the file a
// software update brings.
//
//   splicor [-v|-vv|-vvv] oldconf newconf
//
// Every key of newconf that also exists in oldconf takes oldconf's value;
// groups, order, comments, annotations and new keys come from newconf; keys
// only in oldconf are dropped. Exit status 0 on success (and when only the
// usage text is printed), 1 when oldconf cannot be read or the merge fails.
#include "commandline.h"
#include "configfile.h"
#include "console.h"
#include "merge.h"

#include <QCoreApplication>

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("splicor"));

    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    const CommandLine commandLine = CommandLine::parse(arguments);

    if (commandLine.files.size() != 2) {
        printOut(QStringLiteral("splicor version: 2.0.6 Build 20190319"));
        printOut(QStringLiteral("splicor [-v|-vv|-vvv] oldconf newconf"));
        printOut(QStringLiteral("oldconf is merged into newconf"));
        return 0;
    }
    const QString& oldconf = commandLine.files.at(0);
    const QString& newconf = commandLine.files.at(1);

    ConfigFile oldConfig;
    oldConfig.verbosity = commandLine.verbosity;
    if (!oldConfig.read(oldconf)) {
        printError(QStringLiteral("Error reading ") + oldconf);
        return 1;
    }

    if (!mergeInto(oldConfig.values, commandLine.verbosity, newconf)) {
        printError(QStringLiteral("Error merging ") + oldconf + QStringLiteral(" into ") + newconf);
        return 1;
    }
    return 0;
}
