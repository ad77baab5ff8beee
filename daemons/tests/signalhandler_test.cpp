/*
 * Drives SignalHandler with console event codes passed straight to its static routine and with
 * real signals sent to the test process. A Recorder attached before the thread starts collects the
 * log texts and counts the signals, under a mutex because it is filled in the emitting thread. The
 * tests compare these records with what each event should yield; the console tests also check
 * whether the thread has ended.
 */
#include "signalhandler.h"

#include <QCoreApplication>
#include <QTimer>

#include <mutex>

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

using zor::kestro::daemons::SignalHandler;

namespace {

// Records what a handler emits, on whichever thread it emits it.
struct Recorder
{
    std::mutex mutex;
    QStringList logs;
    int hup = 0, term = 0, intr = 0;

    void attach(SignalHandler& handler)
    {
        // A direct connection records the emission at once; a queued one would need the test
        // thread to run an event loop.
        QObject::connect(&handler, &SignalHandler::log, &handler,
                         [this](QString m, int level) {
                             std::lock_guard<std::mutex> l(mutex);
                             logs << QString("%1@%2").arg(m).arg(level);
                         }, Qt::DirectConnection);
        QObject::connect(&handler, &SignalHandler::sigHup, &handler,
                         [this] { std::lock_guard<std::mutex> l(mutex); ++hup; }, Qt::DirectConnection);
        QObject::connect(&handler, &SignalHandler::sigTerm, &handler,
                         [this] { std::lock_guard<std::mutex> l(mutex); ++term; }, Qt::DirectConnection);
        QObject::connect(&handler, &SignalHandler::sigInt, &handler,
                         [this] { std::lock_guard<std::mutex> l(mutex); ++intr; }, Qt::DirectConnection);
    }
};

} // namespace

TEST(SignalHandler, ConsoleEventsAllEndInSigTermWithTheirName)
{
    const struct { int code; const char* name; } cases[] = {
        {0, "CTRL_C_EVENT"}, {1, "CTRL_BREAK_EVENT"}, {2, "CTRL_CLOSE_EVENT"},
        {5, "CTRL_LOGOFF_EVENT"}, {6, "CTRL_SHUTDOWN_EVENT"},
    };
    for (const auto& c : cases) {
        // Declared before the handler and therefore destroyed after it: the handler's destructor
        // waits for the thread that may still write here.
        Recorder rec;
        SignalHandler handler;
        EXPECT_EQ(SignalHandler::instance, &handler);
        rec.attach(handler);
        handler.start(QThread::InheritPriority);
        // exit() only ends a running event loop: repeat until the thread ends.
        for (int i = 0; i < 200 && !handler.isFinished(); ++i) {
            // Each round waits up to 10 ms, so the thread gets about two seconds. Repeated calls
            // still give one record, because run() emits once, after exec() has returned.
            EXPECT_TRUE(SignalHandler::consoleCtrlHandler(c.code));
            handler.wait(10);
        }
        ASSERT_TRUE(handler.isFinished()) << c.name;
        std::lock_guard<std::mutex> l(rec.mutex);
        EXPECT_EQ(rec.logs, QStringList{QString("%1@1").arg(c.name)});
        EXPECT_EQ(rec.term, 1);
        EXPECT_EQ(rec.hup + rec.intr, 0);
        // A later event on the finished thread is swallowed but still handled.
        EXPECT_TRUE(SignalHandler::consoleCtrlHandler(c.code));
    }
    EXPECT_EQ(SignalHandler::instance, nullptr);
}

TEST(SignalHandler, UnknownConsoleCodeIsHandledButIgnored)
{
    Recorder rec;
    SignalHandler handler;
    rec.attach(handler);
    handler.start();
    for (int i = 0; i < 20; ++i) {
        // Codes 3 and 7 have no name in consoleEventName(), so exit() is not called and the thread
        // keeps running.
        EXPECT_TRUE(SignalHandler::consoleCtrlHandler(3));
        EXPECT_TRUE(SignalHandler::consoleCtrlHandler(7));
        handler.wait(5);
    }
    EXPECT_FALSE(handler.isFinished());
    std::lock_guard<std::mutex> l(rec.mutex);
    EXPECT_TRUE(rec.logs.isEmpty());
    EXPECT_EQ(rec.term, 0);
}

TEST(SignalHandler, PosixSignalsEndTheEventLoopThroughTheirOwnSignal)
{
    const struct { int sig; const char* name; int Recorder::*counter; } cases[] = {
        {SIGTERM, "SIGTERM", &Recorder::term},
        {SIGINT, "SIGINT", &Recorder::intr},
        {SIGHUP, "SIGHUP", &Recorder::hup},
    };
    for (const auto& c : cases) {
        Recorder rec;
        SignalHandler handler;
        rec.attach(handler);
        handler.start(QThread::InheritPriority);
        // Connections are served in the order they were made, so the recorder has counted the
        // signal before quit() is queued to the main thread.
        QObject::connect(&handler, SIGNAL(sigHup()), qApp, SLOT(quit()));
        QObject::connect(&handler, SIGNAL(sigTerm()), qApp, SLOT(quit()));
        QObject::connect(&handler, SIGNAL(sigInt()), qApp, SLOT(quit()));

        bool timedOut = false;
        // The constructor has already installed the handlers, without which the signal would end
        // the test process. If the thread has not reached its loop yet, the byte waits in the
        // socket pair.
        QTimer::singleShot(0, [&] { ::kill(::getpid(), c.sig); });
        QTimer::singleShot(5000, [&] { timedOut = true; qApp->quit(); });
        QCoreApplication::exec();
        EXPECT_FALSE(timedOut) << c.name;
        {
            std::lock_guard<std::mutex> l(rec.mutex);
            EXPECT_EQ(rec.logs, QStringList{QString("%1@1").arg(c.name)});
            EXPECT_EQ(rec.*(c.counter), 1) << c.name;
            EXPECT_EQ(rec.hup + rec.term + rec.intr, 1) << c.name;
        }
        QObject::disconnect(&handler, nullptr, qApp, nullptr);
    }
}
