#pragma once

#include <QByteArray>
#include <QString>

// How long connectionInfo waits for nmcli.
constexpr int nmcliTimeoutMs = 500;

// What nmcli reports for a connection ("nmcli connection show NAME", the
// program named by "Scripts/nmcli", default "nmcli"), waited for at most
// nmcliTimeoutMs: {"connection": name, "message": [{"text": line}, ...]}. When
// nmcli does not finish in time the lines are what it wrote to standard error.
QByteArray connectionInfo(const QString& name);
