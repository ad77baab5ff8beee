#include "childprocesses.h"

#include "tsanannotate.h"

#include <QCoreApplication>
#include <QTimer>

#include <atomic>

using zor::kestro::daemons::tsanAcquire;
using zor::kestro::daemons::tsanRelease;

namespace {

std::atomic<ChildProcesses*> currentInstance{nullptr};

// Time given to a killed process to be reaped. SIGKILL cannot be caught, so
// this only matters for a process stuck in the kernel.
constexpr int reapTimeoutMs = 5000;

// Asks the launcher to stop every process and end its thread.
constexpr QEvent::Type stopEventType = QEvent::Type(QEvent::User + 1);

// Events reach the process thread through Qt's queue, whose locking
// ThreadSanitizer does not see: whoever posts one releases this address,
// the thread acquires it before it looks at an event.
int handOver = 0;

} // namespace

// Receives the RunEvents on the process thread and owns their processes.
class ChildProcesses::Launcher : public QObject
{
public:
    void customEvent(QEvent* event) override
    {
        tsanAcquire(&handOver);
        if (event->type() == QEvent::User) {
            new PendingProcess(*static_cast<RunEvent*>(event), this);
        } else if (event->type() == stopEventType) {
            const auto pending = findChildren<PendingProcess*>(QString(), Qt::FindDirectChildrenOnly);
            for (PendingProcess* process : pending) {
                process->abandon();
                delete process;
            }
            tsanRelease(&handOver);
            thread()->quit();
        }
    }
};

ChildProcesses::RunEvent::RunEvent(const QString& command, const QStringList& arguments, int timeoutMs, Done done)
    : QEvent(QEvent::User)
    , command(command)
    , arguments(arguments)
    , timeoutMs(timeoutMs)
    , done(std::move(done))
{
}

ChildProcesses::RunEvent::~RunEvent() = default;

ChildProcesses::ChildProcesses()
    : launcher(new Launcher)
{
    thread.setObjectName(QStringLiteral("child processes"));
    launcher->moveToThread(&thread);
    thread.start();
    currentInstance.store(this);
}

ChildProcesses::~ChildProcesses()
{
    currentInstance.store(nullptr);
    // The processes are stopped on their own thread, which then ends.
    tsanRelease(&handOver);
    QCoreApplication::postEvent(launcher, new QEvent(stopEventType));
    thread.wait();
    tsanAcquire(&handOver);
    delete launcher;
}

ChildProcesses* ChildProcesses::instance()
{
    return currentInstance.load();
}

void ChildProcesses::run(const QString& command, const QStringList& arguments, int timeoutMs, Done done)
{
    ChildProcesses* host = instance();
    if (command.isEmpty() || !host) {
        done(Result());
        return;
    }
    auto* event = new RunEvent(command, arguments, timeoutMs, std::move(done));
    tsanRelease(&handOver);
    QCoreApplication::postEvent(host->launcher, event);
}

PendingProcess::PendingProcess(const ChildProcesses::RunEvent& request, QObject* parent)
    : QObject(parent)
    , process(new QProcess(this))
    , timer(new QTimer(this))
    , done(request.done)
{
    connect(process, SIGNAL(finished(int, QProcess::ExitStatus)), this,
            SLOT(on_process_finished(int, QProcess::ExitStatus)));
    connect(process, SIGNAL(errorOccurred(QProcess::ProcessError)), this,
            SLOT(on_process_errorOccurred(QProcess::ProcessError)));
    connect(timer, SIGNAL(timeout()), this, SLOT(on_timer_timeout()));
    timer->setSingleShot(true);
    timer->start(request.timeoutMs);
    process->start(request.command, request.arguments, QIODevice::ReadOnly);
}

PendingProcess::~PendingProcess() = default;

void PendingProcess::answer(bool finished)
{
    if (answered) {
        return;
    }
    answered = true;
    ChildProcesses::Result result;
    result.finished = finished;
    if (finished) {
        result.standardOutput = process->readAllStandardOutput();
    }
    result.standardError = process->readAllStandardError();
    done(result);
}

void PendingProcess::on_process_finished(int, QProcess::ExitStatus)
{
    timer->stop();
    answer(!timedOut);
    deleteLater();
}

void PendingProcess::on_process_errorOccurred(QProcess::ProcessError error)
{
    if (error != QProcess::FailedToStart) {
        return; // a crash or a kill ends in finished()
    }
    timer->stop();
    answer(false);
    deleteLater();
}

void PendingProcess::on_timer_timeout()
{
    timedOut = true;
    if (process->state() == QProcess::NotRunning) {
        answer(false);
        deleteLater();
        return;
    }
    // Answered once the killed process has been reaped, in on_process_finished.
    process->kill();
}

void PendingProcess::abandon()
{
    timedOut = true;
    if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(reapTimeoutMs);
    }
    answer(false);
}
