#pragma once

#include <QByteArray>
#include <QString>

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

    // The output of "systemctl status NAME" (program from Scripts/systemctl)
    // as an indented JSON array of {"text": line} for its non-empty lines.
    // When systemctl does not finish in time, the lines are what it wrote to
    // standard error so far; a refused name gives an empty array.
    static QByteArray createServiceStatusData(const QString& name);

    // Run the script of Scripts/startstopservice or Scripts/enableservice with
    // [name, verb]. The name is the whole body as UTF-8 text. True when the
    // script finished in time, whatever its exit code; false for a refused
    // name or an unconfigured, failing or slow script.
    static bool startService(const QByteArray& body);
    static bool stopService(const QByteArray& body);
    static bool activateService(const QByteArray& body);
    static bool deactivateService(const QByteArray& body);

private:
    static bool runControlScript(const char* operation, const QString& settingsKey,
                                 const QByteArray& body, const QString& verb);
};
