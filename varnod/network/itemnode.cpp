/*
 * Builds one tree node as a JSON object; params is written for a select even when the list is
 * empty, and ignored for other types.
 */
#include "itemnode.h"

#include <QJsonArray>

QJsonObject itemNode(int id, const QString& name, const QString& value, const QString& type,
                     const QStringList& params, const QString& tag)
{
    QJsonObject node;
    node.insert("id", id);
    node.insert("name", name);
    node.insert("value", value);
    node.insert("type", type);
    if (type == QLatin1String("select")) {
        node.insert("params", QJsonArray::fromStringList(params));
    }
    if (!tag.isEmpty()) {
        node.insert("tag", tag);
    }
    return node;
}
