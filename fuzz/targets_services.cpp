// The service state script's output and the bodies of the service writes.

#include "servicecontrol.h"
#include "servicelist.h"
#include "servicestates.h"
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
        const QJsonObject entry = ServiceList::serviceEntry(it.key(), states, id);
        if (id != before + 1 || entry.value("name").toString() != it.key()
            || entry.value("load").toString() != it->load) {
            return detail::failure(target, "a service entry does not show its record");
        }
    }
    return QString();
}

// Input: the body of a start, stop, activate or deactivate write, which is
// the service name as text; also the name of a status read. No script is
// configured, so every control write must fail without starting anything.
QString jsonServices(Environment&, const QByteArray& input)
{
    const char* target = "json_services";
    if (ServiceControl::startService(input) || ServiceControl::stopService(input)
        || ServiceControl::activateService(input) || ServiceControl::deactivateService(input)) {
        return detail::failure(target, "a control write succeeded without a script");
    }
    const QJsonDocument status =
        QJsonDocument::fromJson(ServiceControl::createServiceStatusData(QString::fromUtf8(input)));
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
