/*
 * Answers status requests for a service and runs the scripts that start, stop, enable or disable
 * it. The public operations only choose a script and a verb; runControlScript turns the body into
 * a name, checks it and starts the process. A refused name is logged and answered before the call
 * returns, while a started process answers later through the callback, so callers must cope with
 * both.
 */
#include "servicecontrol.h"

#include "log.h"
#include "logtext.h"
#include "serviceprocess.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

using zor::kestro::daemons::logMessage;
using zor::kestro::daemons::logSafe;

namespace {

// Compares code units with ASCII ranges because QChar's own letter tests also accept letters such
// as "é". Slashes, spaces and line breaks fall through to false.
bool isUnitNameCharacter(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')
           || u == ':' || u == '-' || u == '_' || u == '.' || u == '@' || u == '\\';
}

// The name has just failed the check and may hold anything, so it goes through logSafe before it
// reaches the log.
void logRefusedName(const char* operation, const QString& name)
{
    logMessage(QStringLiteral("Error: ServiceControl::%1 - Refused service name \"%2\"")
                   .arg(QLatin1String(operation), logSafe(name)),
               0);
}

} // namespace

bool ServiceControl::isValidServiceName(const QString& name)
{
    // A hyphen is refused only in first place: "a-b" passes, "-a" does not.
    if (name.isEmpty() || name.startsWith(QLatin1Char('-'))) {
        return false;
    }
    for (const QChar c : name) {
        if (!isUnitNameCharacter(c)) {
            return false;
        }
    }
    return true;
}

void ServiceControl::createServiceStatusData(const QString& name, const QString& systemctl,
                                             std::function<void(const QByteArray&)> done)
{
    logMessage(QStringLiteral("createServiceStatusData %1").arg(logSafe(name)), 2);

    if (!isValidServiceName(name)) {
        logRefusedName("createServiceStatusData", name);
        done(QJsonDocument(QJsonArray()).toJson(QJsonDocument::Indented));
        return;
    }
    ServiceProcess::run(systemctl, {QStringLiteral("status"), name}, [done](const ServiceProcess::Result& result) {
        QJsonArray lines;
        // The exit code plays no part in this choice: systemctl status also exits non-zero for a
        // unit that is merely inactive, and its output is still wanted.
        const QByteArray& text = result.finished ? result.standardOutput : result.standardError;
        const QStringList textLines = QString::fromUtf8(text).split(QLatin1Char('\n'));
        for (const QString& line : textLines) {
            // Text ending in a line break leaves an empty last part after the split; "a\n\nb\n"
            // gives two objects, for a and b.
            if (!line.isEmpty()) {
                lines.append(QJsonObject{{QStringLiteral("text"), line}});
            }
        }
        done(QJsonDocument(lines).toJson(QJsonDocument::Indented));
    });
}

void ServiceControl::runControlScript(const char* operation, const QString& script, const QByteArray& body,
                                      const QString& verb, Done done)
{
    // The body is not trimmed, so a name followed by a line break is refused.
    const QString name = QString::fromUtf8(body);
    if (!isValidServiceName(name)) {
        logRefusedName(operation, name);
        done(false);
        return;
    }
    // The scripts take the name first and the verb second: body "foo" through startService runs
    // the script with foo and start.
    ServiceProcess::run(script, {name, verb}, [done](const ServiceProcess::Result& result) { done(result.finished); });
}

void ServiceControl::startService(const QByteArray& body, const VarnodOptions::Services& options, Done done)
{
    runControlScript("startService", options.startStopService, body, QStringLiteral("start"), std::move(done));
}

void ServiceControl::stopService(const QByteArray& body, const VarnodOptions::Services& options, Done done)
{
    runControlScript("stopService", options.startStopService, body, QStringLiteral("stop"), std::move(done));
}

void ServiceControl::activateService(const QByteArray& body, const VarnodOptions::Services& options, Done done)
{
    runControlScript("activateService", options.enableService, body, QStringLiteral("enable"), std::move(done));
}

void ServiceControl::deactivateService(const QByteArray& body, const VarnodOptions::Services& options, Done done)
{
    runControlScript("deactivateService", options.enableService, body, QStringLiteral("disable"), std::move(done));
}
