#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include <functional>

// State of one systemd service as the state script reports it.
struct ServiceState
{
    QString load;
    QString active;
    QString sub;
};

// Service name (without ".service") -> state, ordered by name.
using ServiceStateMap = QMap<QString, ServiceState>;

// Reads the state script's output. Each line is split at runs of white space,
// keeping empty parts; a line of six parts loses its first (a marker column,
// or empty for leading white space), a line of five parts is unit, load,
// active, sub and a one-word description, which is ignored. Other lines are
// skipped; a later line for the same name replaces an earlier one.
class ServiceStates
{
public:
    static ServiceStateMap parse(const QByteArray& output);

    // Runs the state script (Scripts/servicestate) without arguments; done
    // gets its parsed output, or nothing when it is not configured, cannot
    // start or is too slow.
    static void readServiceStates(const QString& script, std::function<void(const ServiceStateMap&)> done);
};
