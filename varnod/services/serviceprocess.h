#pragma once

#include "childprocesses.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

// One short child process of the service requests (a service script or
// systemctl), run on the child-process thread with a bounded time, so that
// no HTTP worker waits for it.
class ServiceProcess
{
public:
    // How long a service script may run before its run counts as failed.
    static constexpr int timeoutMs = 500;

    using Result = ChildProcesses::Result;

    // Starts command with arguments (opened for reading only); done gets the
    // result once it ended, or once it was killed and reaped after timeoutMs.
    // An empty command or one that cannot be started gives a result that is
    // not finished. The exit code is ignored.
    static void run(const QString& command, const QStringList& arguments,
                    std::function<void(const Result&)> done, int timeoutMs = ServiceProcess::timeoutMs);
};
