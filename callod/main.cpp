/*
 * Parses the command line, then runs the RPC server in a Qt event loop until a signal or the
 * server ends it. The nested blocks fix the order of destruction: watchdog and server first, then
 * the shared memory, then the log, with the signal handler and application last. The log is
 * therefore still there when the segment is detached.
 */
#include "gyroscopesharedmemory.h"
#include "log.h"
#include "server.h"
#include "servicenotifier.h"
#include "signalhandler.h"

#include <QCoreApplication>
#include <QVariant>

#include <cstdio>
#include <cstring>

namespace {

const char* const Version = "20190319";

void printHelp()
{
    const char* lines[] = {
        nullptr,  // version line, built below
        "callod [OPTIONS]",
        "options:",
        "-v      : verbose",
        "-vv     : more verbose",
        "-daemon : run as daemon",
    };
    std::printf("callod version %s\n", Version);
    std::fflush(stdout);
    // Starts at 1 because entry 0 is a null pointer, which %s must not receive.
    for (size_t i = 1; i < sizeof lines / sizeof lines[0]; ++i) {
        std::printf("%s\n", lines[i]);
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv)
{
    zor::kestro::daemons::SignalHandler::ignoreBrokenPipes();

    int verbosity = 0;
    bool daemonMode = false;
    // Options are taken in order and the last verbosity wins, so "-vv -v" gives 1. An unmatched
    // argument returns before the log or the segment is created.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-v") == 0) {
            verbosity = 1;
        } else if (std::strcmp(argv[i], "-vv") == 0) {
            verbosity = 2;
        } else if (std::strcmp(argv[i], "-daemon") == 0) {
            daemonMode = true;
        } else {
            printHelp();
            return 0;
        }
    }

    QCoreApplication* app = new QCoreApplication(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("callod"));

    auto* signalHandler = new zor::kestro::daemons::SignalHandler();
    signalHandler->start(QThread::InheritPriority);
    // The leading 2 and 1 are what Qt's SIGNAL() and SLOT() macros put before a signature. Such
    // connections are matched at run time, so a misspelt signature still compiles.
    QObject::connect(signalHandler, "2sigHup()", app, "1quit()");
    QObject::connect(signalHandler, "2sigTerm()", app, "1quit()");
    QObject::connect(signalHandler, "2sigInt()", app, "1quit()");

    {
        zor::kestro::daemons::Log log(QStringLiteral("callod_log.txt"), verbosity, daemonMode);
        {
            GyroscopeSharedMemory gyroscope;
            gyroscope.setup();
            {
                Server server;
                // Connected before readParameters(), since a log signal emitted before this point
                // would be lost.
                QObject::connect(&server, "2log( const QString&, int )", &log,
                                 "1log( const QString&, int )");
                QObject::connect(signalHandler, "2log( const QString&, int )", &log,
                                 "1log( const QString&, int )");
                QObject::connect(&server, "2finished()", app, "1quit()");
                QObject::connect(&server, "2logLevelChanged( int )", &log,
                                 "1setVerbosity( int )");

                server.readParameters(QStringLiteral("callod.conf"),
                                      QStringLiteral("callod_user.conf"));
                server.init();
                server.setPort(server.getParameter(QStringLiteral("~/Network/port"), 12080).toInt());
                namespace ServiceNotifier = zor::kestro::daemons::ServiceNotifier;
                // systemd (Type=notify): ready once the server listens; the
                // watchdog's pings come from the event loop that serves RPC.
                zor::kestro::daemons::ServiceWatchdog watchdog;
                // A failed listen() does not end the program: it skips ready() and the watchdog,
                // reports a status and still enters the event loop.
                if (server.listen(false)) {
                    ServiceNotifier::ready();
                    watchdog.start(ServiceNotifier::watchdogPeriod());
                } else {
                    ServiceNotifier::status(QStringLiteral("The RPC server does not listen"));
                }

                QCoreApplication::exec();
                ServiceNotifier::stopping();
            }
        }
    }

    delete signalHandler;
    delete app;
    return 0;
}
