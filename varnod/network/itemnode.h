#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

// One item node of the Ethernet and WLAN configuration trees: "id", "name",
// "value" and "type", "params" for a "select", and "tag" when one is given.
QJsonObject itemNode(int id, const QString& name, const QString& value, const QString& type,
                     const QStringList& params = QStringList(), const QString& tag = QString());
