/*
 * Asks nmcli about one connection and hands the answer to a callback as JSON text, with one array
 * entry for each line that is not empty.
 */
#include "connectioninfo.h"

#include "childprocesses.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

void connectionInfo(const QString& name, const QString& nmcli, std::function<void(const QByteArray&)> done)
{
    // The callback may run after connectionInfo has returned, so name and done are captured by
    // value.
    ChildProcesses::run(nmcli, {"connection", "show", name}, nmcliTimeoutMs,
                        [name, done](const ChildProcesses::Result& result) {
                            const QByteArray taken = result.finished ? result.standardOutput : result.standardError;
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
                            // done is called even when nmcli wrote nothing; message is then an
                            // empty array.
                            done(QJsonDocument(object).toJson());
                        });
}
