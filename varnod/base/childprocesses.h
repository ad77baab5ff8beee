#pragma once
// Short child processes (service scripts, systemctl, nmcli) run on a thread
// of their own, so that no HTTP worker waits for one: a request hands its
// command over and is answered from the callback when the process ends or
// its time is up.

#include <QByteArray>
#include <QEvent>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>

#include <functional>

class QTimer;

class ChildProcesses
{
public:
    struct Result
    {
        bool finished = false;      // started and ended within its time
        QByteArray standardOutput;  // complete output; empty unless finished
        QByteArray standardError;   // what it wrote to standard error until it ended or was stopped
    };
    using Done = std::function<void(const Result& result)>;

    // Starts the process thread; the one instance while it exists.
    ChildProcesses();
    // Stops every process still running (each one's callback gets an
    // unfinished result) and ends the thread.
    ~ChildProcesses();
    ChildProcesses(const ChildProcesses&) = delete;
    ChildProcesses& operator=(const ChildProcesses&) = delete;

    static ChildProcesses* instance();

    // Starts command with arguments (opened for reading only) on the process
    // thread; done runs there once, when the process has ended, or after
    // timeoutMs when it is killed and reaped. An empty command, one that
    // cannot be started, or no instance gives an unfinished result (then
    // done may run at once, on the calling thread). The exit code is ignored.
    static void run(const QString& command, const QStringList& arguments, int timeoutMs, Done done);

    // Event type 1000 (QEvent::User) carrying one process to start.
    class RunEvent : public QEvent
    {
    public:
        RunEvent(const QString& command, const QStringList& arguments, int timeoutMs, Done done);
        ~RunEvent() override;

        QString command;
        QStringList arguments;
        int timeoutMs;
        Done done;
    };

private:
    class Launcher;
    QThread thread;
    Launcher* launcher;
};

// One running child process with its time limit; lives on the process thread.
class PendingProcess : public QObject
{
    Q_OBJECT
public:
    PendingProcess(const ChildProcesses::RunEvent& request, QObject* parent);
    ~PendingProcess() override;

    // Kills the process and answers unfinished (at shut-down).
    void abandon();

private slots:
    void on_process_finished(int exitCode, QProcess::ExitStatus exitStatus);
    void on_process_errorOccurred(QProcess::ProcessError error);
    void on_timer_timeout();

private:
    void answer(bool finished);

    QProcess* process;
    QTimer* timer;
    ChildProcesses::Done done;
    bool timedOut = false;
    bool answered = false;
};
