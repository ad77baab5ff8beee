#pragma once

#include <QByteArray>
#include <QEvent>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <atomic>
#include <mutex>

// Runs one network configuration script at a time in the thread that owns the
// runner (the main thread) and keeps the standard output of the last script
// that ended. Any thread asks for a start by posting a StartEvent; a new start
// kills the script that is still running, whose end then changes nothing.
class ConfigureRunner : public QObject
{
    Q_OBJECT
public:
    // Event type 1000 (QEvent::User) carrying the script's arguments.
    class StartEvent : public QEvent
    {
    public:
        explicit StartEvent(const QStringList& arguments);
        ~StartEvent() override;

        QStringList arguments;
    };

    // program: the configuration script (empty: every start fails). name:
    // the class name used in log and debug lines.
    ConfigureRunner(const QString& program, const QString& name);
    ~ConfigureRunner() override;

    // The standard output of the last script that ended (empty before).
    QByteArray output() const;

    // Posts a StartEvent to this runner; callable from any thread.
    void requestStart(const QStringList& arguments);

protected:
    void customEvent(QEvent* event) override;

    // The arguments as they may appear in debug and log lines.
    virtual QStringList printableArguments(const QStringList& arguments) const;

private slots:
    void on_process_finished(int exitCode, QProcess::ExitStatus exitStatus);
    void on_process_error(QProcess::ProcessError error);

private:
    void start(const QStringList& arguments);
    void release(QProcess* reporter);

    const QString program;
    const QString name;
    QProcess* process = nullptr;   // touched by the owning thread only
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
    explicit EthConfigure(const QString& program);
    ~EthConfigure() override;

    // The current object, or null before construction and after destruction.
    static EthConfigure* instance();
};

// Runs the WLAN configuration script (Scripts/configurewlan). The last
// argument of every WLAN argument list is the pre-shared key; it never
// appears in a debug or log line.
class WlanConfigure : public ConfigureRunner
{
    Q_OBJECT
public:
    explicit WlanConfigure(const QString& program);
    ~WlanConfigure() override;

    static WlanConfigure* instance();

protected:
    QStringList printableArguments(const QStringList& arguments) const override;
};

// Posts a start with arguments to runner. False, and logged as
// "Error: OPERATION - No WHAT configuration runner", when there is none.
bool requestConfiguration(ConfigureRunner* runner, const char* operation, const char* what,
                          const QStringList& arguments);

// {"message": the runner's output as UTF-8 text}; an empty message when there
// is no runner.
QByteArray configResult(const ConfigureRunner* runner);
