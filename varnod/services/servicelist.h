#pragma once

#include "servicestates.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// The service list of the web front end: the robot's services in three
// groups, each service with its state and activation.
class ServiceList
{
public:
    // Runs the script of Scripts/listservices with the group argument; every
    // non-empty output line is one service name, in output order. Empty when
    // the script is not configured, cannot start or is too slow.
    static QStringList listServices(const QString& groupArgument);

    // One service object: "name", "id" (then id is increased), "load",
    // "active", "sub" from states (empty when absent) and, for names without
    // "@" or ending in "@", "activation": "false" when the unit file in the
    // unit directory (Services/unitpath) is a symbolic link, else "true".
    static QJsonObject serviceEntry(const QString& name, const ServiceStateMap& states, int& id);

    // The list as indented JSON: an array of group nodes {"name", "_children"}
    // for the groups whose list is not empty. Ids run on across the groups; in
    // the first group a template ("name@") is followed by its instances from
    // the state script.
    static QByteArray createServiceListData();
};
