// varnod: the robot's web daemon. Start-up reads the command line and the
// settings file, creates the process-wide objects in a fixed order, opens the
// HTTP listener and runs the event loop until SIGTERM, SIGINT or SIGHUP; then
// everything is torn down in the reverse order and the loop's result (0) is
// the exit code.

#include "accessmanager.h"
#include "childprocesses.h"
#include "configurerunner.h"
#include "handler.h"
#include "log.h"
#include "myloghandler.h"
#include "options.h"
#include "robotdata.h"
#include "robotobjects.h"
#include "servicenotifier.h"
#include "settings.h"
#include "signalhandler.h"
#include "startup.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QTimer>

#include <cstdio>
#include <malloc.h>
#include <unistd.h>

using zor::kestro::daemons::ServiceWatchdog;
using zor::kestro::daemons::SignalHandler;
namespace ServiceNotifier = zor::kestro::daemons::ServiceNotifier;
using zor::kestro::daemons::logMessage;

namespace {

void printText(const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    SignalHandler::ignoreBrokenPipes();

    // 1. Command line, before any Qt object exists.
    QStringList arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.append(QString::fromLocal8Bit(argv[i]));
    }
    const StartupOptions options = parseStartupOptions(arguments);
    if (options.showHelp) {
        printText(startupHelpText());
        return 0;
    }

    // Every camera request takes a fresh 1 MiB image buffer. glibc raises its
    // mmap threshold after the first such buffer is freed, and from then on
    // the buffers come from the worker threads' heaps, which keep the memory:
    // the daemon grew by 4.5 MB in ten minutes of camera use. A fixed threshold
    // (glibc's initial one) hands every large block back when it is freed.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);

    // 2. Application object.
    QCoreApplication* application = new QCoreApplication(argc, argv);
    QCoreApplication::setApplicationName("varnod");

    // 3.-7. Settings file, overrides, printed settings (passwords masked).
    const QString currentDir = QDir::currentPath();
    const QString confFile = settingsFilePath(options.confFile, currentDir);
    printText("confFile = " + confFile + "\n");
    settings.read(confFile);
    qDebug() << confFile;
    qDebug() << printableSettings(settings.values);
    applyStartupOverrides(settings.values, options, currentDir);
    printText(settingsListing(settings.values));

    // 8. Signal handler.
    SignalHandler* signalHandler = new SignalHandler;
    signalHandler->start();
    QObject::connect(signalHandler, SIGNAL(sigHup()), application, SLOT(quit()));
    QObject::connect(signalHandler, SIGNAL(sigTerm()), application, SLOT(quit()));
    QObject::connect(signalHandler, SIGNAL(sigInt()), application, SLOT(quit()));

    // 9. Log facility (deletes the old log file, writes "varnod started").
    myLogHandler = new MyLogHandler("varnod_log.txt", options.verbosity, options.daemonMode);

    // The options of every part, read once. A certificate for HTTPS that
    // cannot be used ends the start: the daemon never falls back to plain
    // HTTP on its own.
    const VarnodOptions varnodOptions = VarnodOptions::fromSettings(settings.values);
    QString tlsProblem;
    if (!HttpServer::checkTls(serverOptionsOf(varnodOptions), &tlsProblem)) {
        logMessage(QString("Error: main - HTTPS cannot be set up, varnod does not start: %1").arg(tlsProblem), 0);
        delete myLogHandler;
        myLogHandler = nullptr;
        delete signalHandler;
        delete application;
        return 1;
    }

    // 10. Access manager.
    AccessManager* accessManager = new AccessManager(varnodOptions.login);

    // 11. Robot connection and robot objects, in this order:
    //     MyCom, MyCamera, MyBumper, MyToolCharger,
    //     WlanConfigure, EthConfigure,
    //     MyOmniDrive, MyPowerManagement, MyCharger 0, MyCharger 1,
    //     MyControllerInfo, MyAnalogInputArray, MyDigitalInputArray,
    //     MyDigitalOutputArray, MyRelayArray, MyLaserRangeFinder,
    //     MyDistanceSensorArray, MyOdometry.
    createRobotObjectsBeforeNetwork(varnodOptions.network.kestro);
    // network: create WlanConfigure, then EthConfigure here.
    WlanConfigure* wlanConfigure = new WlanConfigure(varnodOptions.networkSetup.configureWlan,
                                                     varnodOptions.networkSetup.rollbackTimeoutSeconds);
    EthConfigure* ethConfigure = new EthConfigure(varnodOptions.networkSetup.configureEth,
                                                  varnodOptions.networkSetup.rollbackTimeoutSeconds);
    createRobotObjectsAfterNetwork(varnodOptions.drive);

    // 12. Messages of the signal handler go to the log.
    QObject::connect(signalHandler, SIGNAL(log(QString, int)), myLogHandler, SLOT(log(QString, int)));

    // 13. HTTP listener. The worker pool is sized first (Network/httpthreads).
    CameraAccess camera;
    camera.fetch = [] {
        const CameraImage image = cameraImageData();
        return ImageReply{image.status, image.contentType, image.body};
    };
    camera.frames = &cameraStreamFrame;
    // Short child processes of requests (service scripts, systemctl, nmcli)
    // run on a thread of their own; no HTTP worker waits for one.
    ChildProcesses* childProcesses = new ChildProcesses;
    setHttpThreadCount(varnodOptions.network.httpThreads);
    const bool listening = openHttpListener(varnodOptions, camera);

    // 14. The timer that pumps the robot library. The live reading streams
    // take their readings on the same tick: the thread is awake anyway.
    QTimer* processEventsTimer = new QTimer;
    processEventsTimer->setInterval(robotPumpIntervalMs);
    QObject::connect(processEventsTimer, &QTimer::timeout, [] {
        processRobotEvents();
        if (handler* http = httpHandler()) {
            http->tickReadingStreams();
        }
    });
    processEventsTimer->start();

    // systemd (Type=notify): ready once the listener is open. The watchdog's
    // pings come from this event loop and only while an HTTP worker still
    // takes a task, so a hung loop or a stuck pool gets the daemon restarted.
    // Without a listener varnod is not ready, and systemd's start time-out
    // restarts it.
    ServiceWatchdog* watchdog = nullptr;
    if (listening) {
        ServiceNotifier::ready();
        watchdog = new ServiceWatchdog;
        watchdog->addProbe([](std::function<void()> task) {
            if (handler* http = httpHandler()) {
                http->postToWorkers(std::move(task));
            }
        });
        watchdog->start(ServiceNotifier::watchdogPeriod());
    } else {
        ServiceNotifier::status(QStringLiteral("No HTTP listener"));
    }

    // 15. Event loop.
    const int result = application->exec();
    ServiceNotifier::stopping();
    delete watchdog;

    // Shut-down.
    // 1. No request may reach the objects deleted next. The child processes
    //    still running are stopped; their requests are answered as failed.
    closeHttpListener();
    delete childProcesses;

    // 2. Robot and network objects, in this order:
    //     MyOdometry, MyDistanceSensorArray, MyLaserRangeFinder,
    //     MyAnalogInputArray, MyDigitalInputArray, MyDigitalOutputArray,
    //     MyRelayArray, MyControllerInfo, MyCharger 0 and 1,
    //     MyPowerManagement, MyOmniDrive,
    //     EthConfigure, WlanConfigure,
    //     MyToolCharger, MyBumper, MyCamera, MyCom.
    deleteRobotObjectsBeforeNetwork();
    // network: delete EthConfigure, then WlanConfigure here.
    delete ethConfigure;
    delete wlanConfigure;
    deleteRobotObjectsAfterNetwork();

    // 3. Access manager.
    delete accessManager;

    // 4. Log facility (writes "varnod stopped").
    delete myLogHandler;
    myLogHandler = nullptr;

    // 5. The robot client library.
    shutdownRobotLibrary();

    // 6. Timer, signal handler, application object.
    delete processEventsTimer;
    delete signalHandler;
    delete application;

    // Last, the HTTP handler's DataHandler with the program runner.
    deleteHttpHandler();

    // The HTTP edge's listener and worker threads stay up until the process
    // ends: the retired handler (see deleteHttpHandler()) answers late
    // connections with 503. Exit-time destructors of static objects would run
    // while those threads may still use them, so the process ends here, with
    // everything of its own already torn down.
    std::fflush(nullptr);
    ::_exit(result);
}
