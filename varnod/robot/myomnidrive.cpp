#include "myomnidrive.h"

#include "countdown.h"
#include "log.h"

#include <QTimer>

#include <chrono>

using zor::kestro::daemons::logMessage;

MyOmniDrive::MyOmniDrive(const DriveLimits& limits)
    : limits(limits)
    , idleTimer(new QTimer)
{
    // Precise: the stop is due 400 to 500 ms after the last command.
    idleTimer->setTimerType(Qt::PreciseTimer);
    idleTimer->setInterval(watchdogIntervalMs);
    connect(idleTimer, SIGNAL(timeout()), this, SLOT(on_idleTimer_timeout()));
}

MyOmniDrive::~MyOmniDrive()
{
    delete idleTimer;
}

bool MyOmniDrive::setData(const QByteArray& body)
{
    const DriveCommand request = DriveCommand::parse(body, limits);
    switch (request.outcome) {
    case DriveCommand::InvalidJson:
        logMessage("Error: MyOmniDrive::setData - " + request.error, 0);
        return false;
    case DriveCommand::OutOfBounds:
        logMessage("Error: MyOmniDrive::setData - " + request.error, 0);
        command(0.0f, 0.0f, 0.0f);
        return false;
    case DriveCommand::Accepted:
        break;
    }
    command(request.vx, request.vy, request.omega);
    return true;
}

void MyOmniDrive::command(float vx, float vy, float omega)
{
    std::lock_guard<std::mutex> locker(commandMutex);
    setVelocity(vx, vy, omega);
}

namespace {

long long steadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

void MyOmniDrive::restartWatchdog()
{
    lastCommandNs = steadyNowNs();
    countdown = watchdogTicks;
    // The timer rests while the drive is stopped; the first command wakes it
    // (on the main thread, which owns it).
    if (!ticking.exchange(true)) {
        QMetaObject::invokeMethod(idleTimer, "start", Qt::QueuedConnection);
    }
}

bool MyOmniDrive::watchdogTick()
{
    {
        std::lock_guard<std::mutex> locker(commandMutex);
        if (!countDownReachedZero(countdown)) {
            return false;
        }
        setVelocity(0.0f, 0.0f, 0.0f);
    }
    const long long sinceCommandMs = (steadyNowNs() - lastCommandNs.load()) / 1000000;
    logMessage(QString("MyOmniDrive::watchdogTick - stopped the drive %1 ms after the last command")
                   .arg(sinceCommandMs),
               1);
    return true;
}

void MyOmniDrive::on_idleTimer_timeout()
{
    watchdogTick();
    if (countdown.load() > 0) {
        return;
    }
    // Stopped: the timer rests. A command that restarts the countdown while
    // it goes to rest either still finds it ticking, and then the second
    // look at the countdown sees that command, or finds it resting and
    // wakes it itself; either way exactly one of the two starts it again.
    idleTimer->stop();
    ticking = false;
    if (countdown.load() > 0 && !ticking.exchange(true)) {
        idleTimer->start();
    }
}
