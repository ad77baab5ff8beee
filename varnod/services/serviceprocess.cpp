#include "serviceprocess.h"

#include <QProcess>

namespace {

// Time given to a killed process to be reaped. SIGKILL cannot be caught, so
// this only matters for a process stuck in the kernel.
constexpr int reapTimeoutMs = 5000;

} // namespace

ServiceProcess::Result ServiceProcess::run(const QString& command, const QStringList& arguments,
                                           int timeoutMs)
{
    Result result;
    if (command.isEmpty()) {
        return result;
    }

    QProcess process;
    process.start(command, arguments, QIODevice::ReadOnly);
    result.finished = process.waitForFinished(timeoutMs);
    if (result.finished) {
        result.standardOutput = process.readAllStandardOutput();
        result.standardError = process.readAllStandardError();
        return result;
    }

    if (process.state() != QProcess::NotRunning) {
        result.standardError = process.readAllStandardError();
        process.kill();
        process.waitForFinished(reapTimeoutMs);
    }
    return result;
}

bool ServiceProcess::runAndWait(const QString& command, const QStringList& arguments,
                                QByteArray* output)
{
    Result result = run(command, arguments);
    if (output) {
        *output = result.standardOutput;
    }
    return result.finished;
}
