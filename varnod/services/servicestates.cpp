/*
 * Turns the state script's text into a map from service name to state, which the service list uses
 * for lookups and for finding template instances.
 */
#include "servicestates.h"

#include "serviceprocess.h"

#include <QRegularExpression>
#include <QStringList>

ServiceStateMap ServiceStates::parse(const QByteArray& output)
{
    const QRegularExpression whiteSpace(QStringLiteral("\\s+"));

    ServiceStateMap states;
    const QStringList lines = QString::fromUtf8(output).split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        QStringList parts = line.split(whiteSpace);  // keeps empty parts
        // "* foo.service loaded active running Foo" has six parts; without the first, the unit
        // name is at index 0 as in a five-part line.
        if (parts.size() == 6) {
            parts.removeFirst();
        } else if (parts.size() != 5) {
            continue;
        }
        QString name = parts.at(0);
        // Keys must match the bare names that the service list looks up.
        name.remove(QStringLiteral(".service"));
        states.insert(name, ServiceState{parts.at(1), parts.at(2), parts.at(3)});
    }
    return states;
}

void ServiceStates::readServiceStates(const QString& script, std::function<void(const ServiceStateMap&)> done)
{
    ServiceProcess::run(script, {}, [done](const ServiceProcess::Result& result) {
        done(result.finished ? parse(result.standardOutput) : ServiceStateMap());
    });
}
