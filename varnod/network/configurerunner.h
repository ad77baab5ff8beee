#pragma once

#include "rollbackkeeper.h"

#include <QByteArray>
#include <QEvent>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <mutex>

// Runs one network configuration script at a time in the thread that owns the
// runner (the main thread) and keeps the standard output of the last script
// that ended. Any thread asks for a start by posting a StartEvent; a new start
// kills the script that is still running, whose end then changes nothing.
// Secrets go to the script through its standard input, never its command line.
//
// With a rollback wait, a change (requestChange) keeps the set-up it replaces
// in a RollbackKeeper; unless confirm() is called within the wait, the script
// runs once more with that set-up, and the result says so.
class ConfigureRunner : public QObject
{
    Q_OBJECT
public:
    // Event type 1000 (QEvent::User) carrying the script's arguments and
    // what the script gets on its standard input.
    class StartEvent : public QEvent
    {
    public:
        StartEvent(const QStringList& arguments, const QByteArray& input);
        ~StartEvent() override;

        QStringList arguments;
        QByteArray input;
    };

    // The first line of the result of a rollback run; the script's output
    // follows it.
    static QString rollbackNote(int waitSeconds);

    // program: the configuration script (empty: every start fails). name:
    // the class name used in log and debug lines. rollbackSeconds: how long
    // a change waits for its confirmation (0: changes are never rolled back).
    ConfigureRunner(const QString& program, const QString& name, int rollbackSeconds = 0);
    ~ConfigureRunner() override;

    // The standard output of the last script that ended (empty before).
    QByteArray output() const;

    // Posts a StartEvent to this runner; callable from any thread. input is
    // written to the script's standard input, which is then closed (empty:
    // the script reads end of file at once). It never appears in a log line.
    void requestStart(const QStringList& arguments, const QByteArray& input = QByteArray());

    // True when changes wait for a confirmation (a rollback wait is set).
    bool rollsBack() const { return keeper != nullptr; }

    // Posts the start of change, which replaces the set-up before; with a
    // rollback wait, before is kept at once as what the runner returns to
    // unless the change is confirmed in time. Callable from any thread.
    void requestChange(const ConfigureCall& change, const ConfigureCall& before);

    // The changes made so far stay. False when none was waiting. Any thread.
    bool confirm();

    // Milliseconds until an unconfirmed change is rolled back; -1 when none
    // waits. Any thread.
    qint64 rollbackRemainingMs() const;

protected:
    void customEvent(QEvent* event) override;

private slots:
    void on_process_finished(int exitCode, QProcess::ExitStatus exitStatus);
    void on_process_error(QProcess::ProcessError error);
    void on_keeper_expired(const QStringList& arguments, const QByteArray& input);

private:
    void start(const QStringList& arguments, const QByteArray& input, const QByteArray& note = QByteArray());
    void release(QProcess* reporter);

    const QString program;
    const QString name;
    RollbackKeeper* const keeper;  // null without a rollback wait
    QProcess* process = nullptr;   // touched by the owning thread only
    QByteArray processNote;        // put before the held process's output
    mutable std::mutex mutex;          // guards output
    QByteArray output_;
};

// Runs the Ethernet configuration script (Scripts/configureeth). One
// process-wide object, created and destroyed by the main function; instance()
// reaches it from any thread.
class EthConfigure : public ConfigureRunner
{
    Q_OBJECT
public:
    explicit EthConfigure(const QString& program, int rollbackSeconds = 0);
    ~EthConfigure() override;

    // The current object, or null before construction and after destruction.
    static EthConfigure* instance();
};

// Runs the WLAN configuration script (Scripts/configurewlan). The
// pre-shared key is never one of its arguments: the script reads it from its
// standard input.
class WlanConfigure : public ConfigureRunner
{
    Q_OBJECT
public:
    explicit WlanConfigure(const QString& program, int rollbackSeconds = 0);
    ~WlanConfigure() override;

    static WlanConfigure* instance();
};

// Posts a start with arguments (and input for the script's standard input)
// to runner. False, and logged as "Error: OPERATION - No WHAT configuration
// runner", when there is none.
bool requestConfiguration(ConfigureRunner* runner, const char* operation, const char* what,
                          const QStringList& arguments, const QByteArray& input = QByteArray());

// The same for a change that replaces the set-up readBefore() gives, which is
// called (before the start is posted) only when the runner rolls unconfirmed
// changes back.
bool requestChange(ConfigureRunner* runner, const char* operation, const char* what,
                   const ConfigureCall& change, const std::function<ConfigureCall()>& readBefore);

// {"message": the runner's output as UTF-8 text}; an empty message when there
// is no runner.
QByteArray configResult(const ConfigureRunner* runner);
