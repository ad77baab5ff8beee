/*
 * Carries stop requests from the operating system into Qt signals emitted by the object's own
 * thread. On POSIX systems the raw handler writes the signal number into a socket pair, and a
 * notifier in run() reads it and dispatches it while the event loop keeps running. On Windows the
 * console routine ends the event loop with the event code instead, and run() reports that code
 * after exec() returns. Both routes need the static state set by the constructor, which the
 * destructor takes down again once the thread has ended.
 */
#include "signalhandler.h"

#include "tsanannotate.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace zor {
namespace kestro {
namespace daemons {

SignalHandler* SignalHandler::instance = nullptr;

namespace {

#ifdef _WIN32
BOOL WINAPI consoleCtrlRoutine(DWORD code)
{
    return SignalHandler::consoleCtrlHandler(code) ? TRUE : FALSE;
}
#else
// Both ends of the socket pair that carries signal numbers from the POSIX
// handler (write end, [0]) to the handler thread (read end, [1]).
int signalPipe[2] = {-1, -1};

const int handledSignals[] = {SIGHUP, SIGTERM, SIGINT};

// Runs in signal context, where only async-signal-safe calls such as write() are allowed, so it
// sends one byte and leaves the rest to the thread. SIGTERM, 15 on Linux, travels as a byte of
// value 15.
void posixSignalHandler(int signalNumber)
{
    // The interrupted code may be about to read errno, which write() can change.
    const int savedErrno = errno;
    const char byte = char(signalNumber);
    if (signalPipe[0] >= 0) {
        ssize_t written = ::write(signalPipe[0], &byte, 1);
        (void)written;
    }
    errno = savedErrno;
}
#endif

} // namespace

void SignalHandler::ignoreBrokenPipes()
{
#ifndef _WIN32
    ::signal(SIGPIPE, SIG_IGN);
#endif
}

SignalHandler::SignalHandler()
{
    instance = this;
#ifdef _WIN32
    SetConsoleCtrlHandler(consoleCtrlRoutine, TRUE);
#else
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) == 0) {
        struct sigaction action = {};
        action.sa_handler = posixSignalHandler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int signalNumber : handledSignals) {
            ::sigaction(signalNumber, &action, nullptr);
        }
    }
#endif
}

SignalHandler::~SignalHandler()
{
    exit(0);
    wait();
    // wait() returns through Qt's own futex; the release at the end of run()
    // makes the thread's last writes visible to the sanitizer from here on.
    tsanAcquire(this);
#ifndef _WIN32
    // The default actions return before the descriptors are closed, so that a late signal does not
    // make the handler write to a closed or reused descriptor.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : handledSignals) {
        ::sigaction(signalNumber, &action, nullptr);
    }
    for (int& fd : signalPipe) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
#endif
    // A handler created later has replaced the pointer and keeps it.
    if (instance == this) {
        instance = nullptr;
    }
}

QString SignalHandler::consoleEventName(int code)
{
    switch (code) {
    case 0: return QStringLiteral("CTRL_C_EVENT");
    case 1: return QStringLiteral("CTRL_BREAK_EVENT");
    case 2: return QStringLiteral("CTRL_CLOSE_EVENT");
    case 5: return QStringLiteral("CTRL_LOGOFF_EVENT");
    case 6: return QStringLiteral("CTRL_SHUTDOWN_EVENT");
    default: return QString();
    }
}

bool SignalHandler::consoleCtrlHandler(unsigned long code)
{
    if (!consoleEventName(int(code)).isEmpty() && instance) {
        instance->exit(int(code));
    }
    return true;
}

void SignalHandler::run()
{
#ifndef _WIN32
    QSocketNotifier* notifier = nullptr;
    if (signalPipe[1] >= 0) {
        notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read);
        // The notifier is the context object because it lives in this thread; with the
        // SignalHandler, which lives in its creator's thread, the lambda would be queued there.
        connect(notifier, &QSocketNotifier::activated, notifier, [this](int fd) {
            char byte = 0;
            if (::read(fd, &byte, 1) == 1) {
                dispatchPosixSignal(int(byte));
            }
        });
    }
#endif
    const int code = exec();
#ifndef _WIN32
    delete notifier;
#endif
    const QString name = consoleEventName(code);
    if (!name.isEmpty()) {
        emit log(name, 1);
        emit sigTerm();
    }
    tsanRelease(this);
}

void SignalHandler::dispatchPosixSignal(int signalNumber)
{
#ifndef _WIN32
    switch (signalNumber) {
    case SIGHUP: handleSigHup(); break;
    case SIGTERM: handleSigTerm(); break;
    case SIGINT: handleSigInt(); break;
    default: break;
    }
#else
    (void)signalNumber;
#endif
}

void SignalHandler::handleSigHup()
{
#ifndef _WIN32
    emit log(QStringLiteral("SIGHUP"), 1);
    emit sigHup();
#endif
}

void SignalHandler::handleSigTerm()
{
#ifndef _WIN32
    emit log(QStringLiteral("SIGTERM"), 1);
    emit sigTerm();
#endif
}

void SignalHandler::handleSigInt()
{
#ifndef _WIN32
    emit log(QStringLiteral("SIGINT"), 1);
    emit sigInt();
#endif
}

} // namespace daemons
} // namespace kestro
} // namespace zor
