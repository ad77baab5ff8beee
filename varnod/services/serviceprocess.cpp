/*
 * Forwards to ChildProcesses::run, which takes the time limit before the callback.
 */
#include "serviceprocess.h"

void ServiceProcess::run(const QString& command, const QStringList& arguments,
                         std::function<void(const Result&)> done, int timeoutMs)
{
    ChildProcesses::run(command, arguments, timeoutMs, std::move(done));
}
