#include "servicestates.h"

#include "serviceprocess.h"
#include "settings.h"

#include <QRegularExpression>
#include <QStringList>

ServiceStateMap ServiceStates::parse(const QByteArray& output)
{
    const QRegularExpression whiteSpace(QStringLiteral("\\s+"));

    ServiceStateMap states;
    const QStringList lines = QString::fromUtf8(output).split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        QStringList parts = line.split(whiteSpace);  // keeps empty parts
        if (parts.size() == 6) {
            parts.removeFirst();
        } else if (parts.size() != 5) {
            continue;
        }
        QString name = parts.at(0);
        name.remove(QStringLiteral(".service"));
        states.insert(name, ServiceState{parts.at(1), parts.at(2), parts.at(3)});
    }
    return states;
}

ServiceStateMap ServiceStates::readServiceStates()
{
    QByteArray output;
    if (!ServiceProcess::runAndWait(settingValue(QStringLiteral("Scripts/servicestate")), {},
                                    &output)) {
        return {};
    }
    return parse(output);
}
