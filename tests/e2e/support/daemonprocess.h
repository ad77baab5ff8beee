#pragma once
// What varnod and callod have in common in an end-to-end test: a temporary
// working directory of their own, a free loopback port, start and wait until
// the port answers, stop with a signal and read the exit code, kill. Their
// standard output and standard error go to stdout.txt and stderr.txt in the
// directory, appended over every run of the object.
//
// When a run ends (stop, kill, or the end of runToEnd), the standard error it
// wrote is checked: a sanitizer report or a Qt warning about a signal-slot
// connection that could not be made fails the test.
//
// VarnodProcess and CallodProcess add the daemon's own settings and options.

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <csignal>

namespace e2e {

class DaemonProcess
{
public:
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    QString dir() const; // the temporary directory (working directory)
    int port() const { return port_; }
    qint64 pid() const;

    // Writes a file below dir(); folders are created.
    bool writeFile(const QString& relativePath, const QByteArray& content);

    // Runs the program with exactly these arguments in dir() and waits for
    // its end. Returns the exit code, or -1 when it crashed or did not end in
    // time.
    int runToEnd(const QStringList& args, int timeoutMs = 15000);

    // Sends SIGTERM and waits. Returns the exit code, or -1 when the process
    // crashed, was not running or had to be killed.
    int stop(int timeoutMs = 15000) { return stopWith(SIGTERM, timeoutMs); }
    // The same with another stop signal (SIGINT, SIGHUP).
    int stopWith(int signalNumber, int timeoutMs = 15000);
    // SIGKILL and wait: the daemon goes away without an orderly shut-down.
    void kill();
    // True while the process runs (checks without waiting).
    bool isRunning();

    // Variables set in the daemon's environment (beside the test's own) at
    // its next start.
    QMap<QString, QString> environment;

    QString standardOutput() const; // dir()/stdout.txt, every run so far
    QString standardError() const;  // dir()/stderr.txt, every run so far
    QString logText() const;        // dir()/<name>_log.txt

protected:
    // name: "varnod" or "callod" (messages, log file name); program: the
    // executable.
    DaemonProcess(const QString& name, const QString& program);
    ~DaemonProcess(); // stops a running daemon

    // Starts the program with args in dir(); true once port() accepts
    // connections, false when the program is missing, ends early or does not
    // listen within timeoutMs.
    bool launch(const QStringList& args, int timeoutMs);

    // Writes values ("Group/key" -> value) below dir() as a settings file:
    // each group under its [Group] header, keys without a group first.
    bool writeSettingsFile(const QString& relativePath, const QMap<QString, QString>& values) const;

    QString readText(const QString& name) const;

private:
    void prepare(const QStringList& args);
    // Waits for the end of the run (SIGKILL after timeoutMs); see endOfRun().
    int waitForEnd(int timeoutMs);
    // The exit code of the run that has just ended, or -1; checks what it
    // wrote to standard error.
    int endOfRun();

    QString name_;
    QString program_;
    QTemporaryDir tempDir_;
    int port_ = 0;
    QProcess process_;
    int errorChecked_ = 0; // characters of standardError() already checked
};

} // namespace e2e
