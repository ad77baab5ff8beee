#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// How long connectionInfo waits for nmcli.
constexpr int nmcliTimeoutMs = 500;

// What nmcli reports for a connection ("nmcli connection show NAME", nmcli
// being the program of Scripts/nmcli), run on the child-process thread and
// given at most nmcliTimeoutMs: done gets {"connection": name, "message":
// [{"text": line}, ...]}. When nmcli does not finish in time the lines are
// what it wrote to standard error.
void connectionInfo(const QString& name, const QString& nmcli, std::function<void(const QByteArray&)> done);
