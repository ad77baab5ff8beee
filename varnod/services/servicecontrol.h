#pragma once

#include "options.h"

#include <QByteArray>
#include <QString>

#include <functional>

// Status, start, stop and activation of single services, by names that come
// from requests. Every name is checked before it reaches a command line.
class ServiceControl
{
public:
    // True for a name that can only be read as a unit name: not empty, not
    // beginning with "-" (it would be taken as an option), and made only of
    // systemd's unit-name characters (ASCII letters, digits, ":", "-", "_",
    // ".", "@", "\").
    static bool isValidServiceName(const QString& name);

    // The output of "systemctl status NAME" (systemctl being the program of
    // Scripts/systemctl) as an indented JSON array of {"text": line} for its
    // non-empty lines, given to done. When systemctl does not finish in time,
    // the lines are what it wrote to standard error so far; a refused name
    // gives an empty array at once.
    static void createServiceStatusData(const QString& name, const QString& systemctl,
                                        std::function<void(const QByteArray&)> done);

    using Done = std::function<void(bool ok)>;

    // Run the start/stop script (Scripts/startstopservice) or the enable script
    // (Scripts/enableservice) with [name, verb]. The name is the whole body as
    // UTF-8 text. done gets true when the script finished in time, whatever
    // its exit code; false for a refused name or an unconfigured, failing or
    // slow script.
    static void startService(const QByteArray& body, const VarnodOptions::Services& options, Done done);
    static void stopService(const QByteArray& body, const VarnodOptions::Services& options, Done done);
    static void activateService(const QByteArray& body, const VarnodOptions::Services& options, Done done);
    static void deactivateService(const QByteArray& body, const VarnodOptions::Services& options, Done done);

private:
    static void runControlScript(const char* operation, const QString& script, const QByteArray& body,
                                 const QString& verb, Done done);
};
