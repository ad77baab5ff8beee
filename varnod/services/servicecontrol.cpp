#include "servicecontrol.h"

#include "log.h"
#include "logtext.h"
#include "serviceprocess.h"
#include "settings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

using zor::kestro::daemons::logMessage;
using zor::kestro::daemons::logSafe;

namespace {

bool isUnitNameCharacter(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')
           || u == ':' || u == '-' || u == '_' || u == '.' || u == '@' || u == '\\';
}

void logRefusedName(const char* operation, const QString& name)
{
    logMessage(QStringLiteral("Error: ServiceControl::%1 - Refused service name \"%2\"")
                   .arg(QLatin1String(operation), logSafe(name)),
               0);
}

} // namespace

bool ServiceControl::isValidServiceName(const QString& name)
{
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

QByteArray ServiceControl::createServiceStatusData(const QString& name)
{
    logMessage(QStringLiteral("createServiceStatusData %1").arg(logSafe(name)), 2);

    QJsonArray lines;
    if (!isValidServiceName(name)) {
        logRefusedName("createServiceStatusData", name);
        return QJsonDocument(lines).toJson(QJsonDocument::Indented);
    }

    const ServiceProcess::Result result =
        ServiceProcess::run(settingValue(QStringLiteral("Scripts/systemctl"), QStringLiteral("systemctl")),
                            {QStringLiteral("status"), name});
    const QByteArray& text = result.finished ? result.standardOutput : result.standardError;
    const QStringList textLines = QString::fromUtf8(text).split(QLatin1Char('\n'));
    for (const QString& line : textLines) {
        if (!line.isEmpty()) {
            lines.append(QJsonObject{{QStringLiteral("text"), line}});
        }
    }
    return QJsonDocument(lines).toJson(QJsonDocument::Indented);
}

bool ServiceControl::runControlScript(const char* operation, const QString& settingsKey,
                                      const QByteArray& body, const QString& verb)
{
    const QString name = QString::fromUtf8(body);
    if (!isValidServiceName(name)) {
        logRefusedName(operation, name);
        return false;
    }
    return ServiceProcess::runAndWait(settingValue(settingsKey), {name, verb});
}

bool ServiceControl::startService(const QByteArray& body)
{
    return runControlScript("startService", QStringLiteral("Scripts/startstopservice"), body,
                            QStringLiteral("start"));
}

bool ServiceControl::stopService(const QByteArray& body)
{
    return runControlScript("stopService", QStringLiteral("Scripts/startstopservice"), body,
                            QStringLiteral("stop"));
}

bool ServiceControl::activateService(const QByteArray& body)
{
    return runControlScript("activateService", QStringLiteral("Scripts/enableservice"), body,
                            QStringLiteral("enable"));
}

bool ServiceControl::deactivateService(const QByteArray& body)
{
    return runControlScript("deactivateService", QStringLiteral("Scripts/enableservice"), body,
                            QStringLiteral("disable"));
}
