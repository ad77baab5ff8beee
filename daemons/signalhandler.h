#pragma once

#include <QString>
#include <QThread>

namespace zor {
namespace kestro {
namespace daemons {

// Turns the operating system's stop requests into Qt signals emitted from a
// thread of its own: on Linux SIGHUP, SIGTERM and SIGINT become sigHup(),
// sigTerm() and sigInt(); on Windows every console control event becomes
// sigTerm(). Receivers in the main thread get them queued.
class SignalHandler : public QThread
{
    Q_OBJECT
public:
    SignalHandler();
    ~SignalHandler() override;

    static SignalHandler* instance;

    // A console or pipe that goes away must not end the daemon: writes to it
    // fail quietly instead of raising SIGPIPE. Called first thing in main,
    // before anything is printed.
    static void ignoreBrokenPipes();

    // Console control handler routine; the operating system calls it on a
    // thread of its own. Returns true (handled) for every code.
    static bool consoleCtrlHandler(unsigned long code);

    // Name written to the log for a console control event code, or an empty
    // text for a code that is not one of them.
    static QString consoleEventName(int code);

signals:
    void sigHup();
    void sigTerm();
    void sigInt();
    void log(QString message, int level);

private slots:
    void handleSigHup();
    void handleSigTerm();
    void handleSigInt();

protected:
    void run() override;

private:
    void dispatchPosixSignal(int signalNumber);
};

} // namespace daemons
} // namespace kestro
} // namespace zor
