#pragma once
// The item trees of the network pages (GET /data/ethconfig, /data/wlanconfig):
// arrays of objects with a "name" and a "value".

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace e2e {

// The value of the item called name among nodes; "<absent>" when there is
// none, so that a missing item never passes for an empty value.
inline QString itemValue(const QJsonArray& nodes, const QString& name)
{
    for (const QJsonValue& node : nodes) {
        if (node.toObject().value("name").toString() == name) {
            return node.toObject().value("value").toString();
        }
    }
    return "<absent>";
}

} // namespace e2e
