#pragma once

#include "options.h"
#include "servicestates.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>

// The service list of the web front end: the robot's services in three
// groups, each service with its state and activation.
class ServiceList
{
public:
    // Runs the list script (Scripts/listservices) with the group argument;
    // done gets every non-empty output line, one service name each, in output
    // order, or nothing when the script is not configured, cannot start or is
    // too slow.
    static void listServices(const QString& script, const QString& groupArgument,
                             std::function<void(const QStringList&)> done);

    // One service object: "name", "id" (then id is increased), "load",
    // "active", "sub" from states (empty when absent) and, for names without
    // "@" or ending in "@", "activation": "false" when the unit file in
    // unitPath (Services/unitpath) is a symbolic link, else "true".
    static QJsonObject serviceEntry(const QString& name, const ServiceStateMap& states, const QString& unitPath,
                                    int& id);

    // The list as indented JSON: an array of group nodes {"name", "_children"}
    // for the groups whose list is not empty. Ids run on across the groups; in
    // the first group a template ("name@") is followed by its instances from
    // the state script. The state script and the three list scripts run side
    // by side; done gets the list once all have ended.
    static void createServiceListData(const VarnodOptions::Services& options,
                                      std::function<void(const QByteArray&)> done);
};
