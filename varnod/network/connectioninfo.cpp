#include "connectioninfo.h"

#include "settings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTextStream>

QByteArray connectionInfo(const QString& name)
{
    QByteArray taken;
    {
        QProcess nmcli;
        nmcli.start(settingValue("Scripts/nmcli", "nmcli"), {"connection", "show", name},
                    QIODevice::ReadOnly);
        if (nmcli.waitForFinished(nmcliTimeoutMs)) {
            taken = nmcli.readAllStandardOutput();
        } else {
            taken = nmcli.readAllStandardError();
            if (nmcli.state() != QProcess::NotRunning) {
                nmcli.kill();
                nmcli.waitForFinished(1000);
            }
        }
    }

    QJsonArray lines;
    QTextStream stream(taken);
    QString line;
    while (stream.readLineInto(&line)) {
        if (!line.isEmpty()) {
            lines.append(QJsonObject{{"text", line}});
        }
    }
    QJsonObject object;
    object.insert("connection", name);
    object.insert("message", lines);
    return QJsonDocument(object).toJson();
}
