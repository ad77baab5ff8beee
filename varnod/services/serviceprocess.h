#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Runs one short child process (a service script or systemctl) on the calling
// thread and waits a bounded time for it. Used from the HTTP worker threads,
// so it needs no event loop and shares nothing between calls.
class ServiceProcess
{
public:
    // How long a service script may run before its run counts as failed.
    static constexpr int timeoutMs = 500;

    struct Result
    {
        bool finished = false;      // started and ended within the time limit
        QByteArray standardOutput;  // complete output; empty unless finished
        QByteArray standardError;   // what it wrote to standard error until it ended or was stopped
    };

    // Starts command with arguments (opened for reading only) and waits up to
    // timeoutMs for it to end. A process still running then is killed and
    // reaped before this returns. An empty command or one that cannot be
    // started gives a result that is not finished. The exit code is ignored.
    static Result run(const QString& command, const QStringList& arguments,
                      int timeoutMs = ServiceProcess::timeoutMs);

    // True when command finished in time; its standard output goes to output
    // (when given).
    static bool runAndWait(const QString& command, const QStringList& arguments,
                           QByteArray* output = nullptr);
};
