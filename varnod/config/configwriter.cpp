#include "configwriter.h"

#include "configfilewriter.h"
#include "configtree.h"
#include "log.h"
#include "logtext.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QStringList>

#include <mutex>

using zor::kestro::daemons::logMessage;
using zor::kestro::daemons::logSafe;

void collectTreeValues(const QJsonObject& node, PerFileValues& values)
{
    if (!node.contains("value")) {
        const QJsonArray children = node.value("_children").toArray();
        for (const QJsonValue& child : children) {
            collectTreeValues(child.toObject(), values);
        }
        return;
    }
    // An item without a name matches no key line; it would only ever hit a
    // key named like its group.
    if (!node.contains("name")) {
        return;
    }
    const QString fullKey = node.value("group").toString() + "/" + node.value("name").toString();
    const QString file = node.value("file").toString();
    values[file][fullKey] = node.value("value").toString();
}

bool writeConfigData(const QByteArray& body, QByteArray& reply, const QString& configPath)
{
    // Two writes of one file must not interleave their backup and install.
    static std::mutex writeMutex;

    logMessage(QString("writeConfigData: %1").arg(logSafe(QString::fromUtf8(body))), 3);

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError) {
        logMessage(QString("Error writeConfigData: %1").arg(logSafe(QString::fromUtf8(body))), 0);
        return false;
    }
    logMessage(QString("writeConfigData: %1")
                   .arg(QString::fromUtf8(document.toJson(QJsonDocument::Indented))),
               2);

    PerFileValues values;
    if (document.isArray()) {
        const QJsonArray nodes = document.array();
        for (const QJsonValue& node : nodes) {
            collectTreeValues(node.toObject(), values);
        }
    }

    QJsonArray daemons;
    QStringList failures;   // files left as they were
    QStringList keptNotes;  // values that were not written in changed files
    {
        std::lock_guard<std::mutex> locker(writeMutex);
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            if (!isConfigFilePath(it.key(), configPath)) {
                logMessage(QString("Error: writeConfigData - %1 is not a configuration file in %2")
                               .arg(logSafe(it.key()), configDirectory(configPath)),
                           0);
                continue;
            }
            // The page offers only annotated values; a request that names any
            // other key (a password, a command) changes nothing in that file.
            const ConfigFileWrite written = writeConfigFile(it.key(), it.value(), WrittenKeys::offeredOnly);
            // A file that does not exist has nothing to change; any other
            // failure left the file as it was and is told to the user.
            if (!written.ok && QFileInfo::exists(it.key())) {
                failures.append(QString("%1 was not changed: %2").arg(it.key(), written.error));
            } else if (!written.keptKeys.isEmpty()) {
                // Already logged, at level 1: the rest of the file was written.
                keptNotes.append(QString("%1: %2 occurs on more than one line and was not changed")
                                     .arg(it.key(), written.keptKeys.join(", ")));
            }
            if (!written.name.isEmpty()) {
                daemons.append(written.name);
            }
        }
    }

    // The request was carried out as far as it could be: the daemons of the
    // files that did change are still named so that they can be restarted,
    // and files or values that could not be written make "success" false.
    if (!failures.isEmpty()) {
        logMessage("Error: writeConfigData - " + logSafe(failures.join("; ")), 0);
    }
    if (!daemons.isEmpty() || !failures.isEmpty() || !keptNotes.isEmpty()) {
        QJsonObject answer;
        answer["daemons"] = daemons;
        if (!failures.isEmpty() || !keptNotes.isEmpty()) {
            answer["message"] = "Error: writeConfigData - " + (failures + keptNotes).join("; ");
            answer["success"] = false;
        }
        reply = QJsonDocument(answer).toJson(QJsonDocument::Indented);
    }
    return true;
}
