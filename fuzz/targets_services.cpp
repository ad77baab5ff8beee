// The service state script's output and the bodies of the service writes.

#include "servicecontrol.h"
#include "servicelist.h"
#include "servicestates.h"
#include "settings.h"
#include "targets.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace fuzz {

// Input: the standard output of the state script.
QString serviceStates(Environment&, const QByteArray& input)
{
    const char* target = "service_states";
    const ServiceStateMap states = ServiceStates::parse(input);
    int id = 1;
    for (auto it = states.cbegin(); it != states.cend(); ++it) {
        if (it.key().contains(QLatin1String(".service"))) {
            return detail::failure(target, "a name keeps \".service\": " + it.key());
        }
        for (const QString& column : {it->load, it->active, it->sub}) {
            for (const QChar c : column) {
                if (c.isSpace()) {
                    return detail::failure(target, "a column holds white space");
                }
            }
        }
        const int before = id;
        const QJsonObject entry = ServiceList::serviceEntry(it.key(), states, QStringLiteral("/nonexistent"), id);
        if (id != before + 1 || entry.value("name").toString() != it.key()
            || entry.value("load").toString() != it->load) {
            return detail::failure(target, "a service entry does not show its record");
        }
    }
    return QString();
}

// Input: the body of a start, stop, activate or deactivate write, which is
// the service name as text; also the name of a status read. No script is
// configured (and no child-process thread runs), so every control write must
// fail at once without starting anything.
QString jsonServices(Environment&, const QByteArray& input)
{
    const char* target = "json_services";
    const VarnodOptions::Services options = VarnodOptions::fromSettings(settings.values).services;
    int succeeded = 0;
    int answered = 0;
    for (const auto control : {&ServiceControl::startService, &ServiceControl::stopService,
                               &ServiceControl::activateService, &ServiceControl::deactivateService}) {
        control(input, options, [&](bool ok) {
            ++answered;
            succeeded += ok ? 1 : 0;
        });
    }
    if (answered != 4 || succeeded != 0) {
        return detail::failure(target, "a control write succeeded without a script, or was not answered");
    }
    QByteArray statusText;
    ServiceControl::createServiceStatusData(QString::fromUtf8(input), options.systemctl,
                                            [&](const QByteArray& text) { statusText = text; });
    const QJsonDocument status = QJsonDocument::fromJson(statusText);
    if (!status.isArray() || !status.array().isEmpty()) {
        return detail::failure(target, "the status of a service without systemctl is not an empty array");
    }
    const QString name = QString::fromUtf8(input);
    if (ServiceControl::isValidServiceName(name)
        && (name.startsWith(QLatin1Char('-')) || name.contains(QLatin1Char('/'))
            || name.contains(QLatin1Char(' ')))) {
        return detail::failure(target, "a name that a command line would misread is accepted");
    }
    return QString();
}

} // namespace fuzz
