/*
 * Lists the annotated values of a directory's configuration files as JSON and decides whether a
 * path may belong to that list. Each file's items become nodes, sorted into groups under a file
 * node, while one id counter runs through the whole call. The listing and the path check share
 * configDirectory, so a file path sent back from the tree compares equal to the directory it was
 * listed from.
 */
#include "configtree.h"

#include "configfile.h"
#include "log.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>

using zor::kestro::daemons::logMessage;

namespace {

const QDir::SortFlags byNameIgnoringCase = QDir::Name | QDir::IgnoreCase;

// The files of a fileselection annotation: the first parameter is the
// directory, the others are file-name patterns (none: every file).
QJsonArray listFileSelection(const QStringList& params)
{
    QJsonArray names;
    if (params.isEmpty()) {
        return names;
    }
    // A relative directory is resolved against the working directory of the process, not against
    // the configuration file.
    QDir dir(params.first());
    if (!dir.exists()) {
        return names;
    }
    const QStringList patterns = params.mid(1);
    const QStringList entries = dir.entryList(patterns, QDir::Files, byNameIgnoringCase);
    for (const QString& entry : entries) {
        names.append(entry);
    }
    return names;
}

// collectTreeValues reads file, group, name and value back from this node and takes any node with
// a "value" for an item, so file and group nodes must not carry one.
QJsonObject itemNode(const WebItem& item, const QString& filePath, int id)
{
    QJsonObject node;
    node["id"] = id;
    node["file"] = filePath;
    node["group"] = item.group;
    node["name"] = item.key;
    node["value"] = item.value;
    switch (item.kind) {
    case WebItemKind::selection:
        node["type"] = "select";
        node["params"] = QJsonArray::fromStringList(item.params);
        break;
    case WebItemKind::fileSelection:
        node["type"] = "select";
        node["params"] = listFileSelection(item.params);
        break;
    case WebItemKind::input:
        node["type"] = "input";
        break;
    }
    return node;
}

// Ids follow the order of items, but the output puts ungrouped items first and then the groups
// sorted by name: b/x, a/y and an ungrouped z get ids 1, 2, 3 and come out as z, a, b.
QJsonObject fileNode(const QString& filePath, const QList<WebItem>& items, int& nextId)
{
    QJsonArray ungrouped;
    QMap<QString, QJsonArray> groups;
    for (const WebItem& item : items) {
        const QJsonObject node = itemNode(item, filePath, nextId++);
        if (item.group.isEmpty()) {
            ungrouped.append(node);
        } else {
            groups[item.group].append(node);
        }
    }

    QJsonArray children = ungrouped;
    for (auto it = groups.cbegin(); it != groups.cend(); ++it) {
        QJsonObject group;
        group["name"] = it.key();
        group["_children"] = it.value();
        children.append(group);
    }

    QJsonObject node;
    node["name"] = filePath;
    node["_children"] = children;
    return node;
}

} // namespace

QString configDirectory(const QString& configPath)
{
    return QDir::cleanPath(QDir(configPath).absolutePath());
}

bool isConfigFilePath(const QString& path, const QString& configPath)
{
    if (path.isEmpty()) {
        return false;
    }
    // Cleaning resolves ".." before the directories are compared as text: with /etc/app,
    // "/etc/app/../x.conf" turns into /etc/x.conf and is refused. Whether the file exists is not
    // checked.
    const QFileInfo info(QDir::cleanPath(QDir(path).absolutePath()));
    if (QDir::cleanPath(info.absolutePath()) != configDirectory(configPath)) {
        return false;
    }
    const QString name = info.fileName();
    return !name.startsWith('.') && name.endsWith(".conf", Qt::CaseInsensitive);
}

QByteArray createConfigData(const QString& configPath)
{
    const QDir dir(configDirectory(configPath));
    const QFileInfoList files =
        dir.exists() ? dir.entryInfoList({"*.conf"}, QDir::Files, byNameIgnoringCase) : QFileInfoList();

    QJsonArray result;
    int nextId = 1;
    for (const QFileInfo& file : files) {
        const QString filePath = file.absoluteFilePath();
        logMessage(QString("createConfigData for %1").arg(filePath), 1);

        ConfigFile config;
        // Skipped files use up no ids.
        if (!config.read(filePath) || config.webItems.isEmpty()) {
            continue;
        }
        result.append(fileNode(filePath, config.webItems, nextId));
    }
    return QJsonDocument(result).toJson(QJsonDocument::Indented);
}
