#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>

// New values per file: file path -> (full key -> value text).
using PerFileValues = QMap<QString, QMap<QString, QString>>;

// Takes an edited configuration tree (a JSON array of file nodes, as built by
// createConfigData) and rewrites every file whose values changed. reply gets
// {"daemons": [...]}, the restart-block names of the changed files in the
// order of their paths, when there is at least one; otherwise it stays empty.
// An existing file that could not be rewritten (disk full, no backup
// possible, ...) is left as it was; the reply then also carries
// "success": false and a "message" naming each such file and the reason.
// False only when body is not JSON. Calls are serialised: one writes at a
// time. Files outside the configuration directory are refused and logged.
// Only keys that carry a web annotation in their file are written: a request
// that names any other key of a file leaves that whole file untouched and is
// answered like a file that could not be rewritten.
// configPath: the configuration folder (General/configpath).
bool writeConfigData(const QByteArray& body, QByteArray& reply, const QString& configPath);

// Adds the values of one tree node (file, group or item node) and of all
// nodes below it to values. A later node for the same file and key wins.
void collectTreeValues(const QJsonObject& node, PerFileValues& values);
