#pragma once

#include "drivecommand.h"

#include <QByteArray>
#include <QObject>

#include <zor/kestro/api2/omnidrive.h>

#include <atomic>
#include <mutex>

class QTimer;

// The omnidirectional drive with its watchdog: every drive request restarts
// the countdown (watchdogTicks) before setData runs, and the 100 ms idleTimer
// stops the drive on the tick that runs the countdown out, 400 to 500 ms
// after the last request. The timer ticks only while the countdown runs: a
// tick with the drive stopped would do nothing, and would wake the main
// thread 10 times a second for it.
class MyOmniDrive : public QObject, public zor::kestro::api2::OmniDrive
{
    Q_OBJECT
public:
    static constexpr int watchdogIntervalMs = 100;
    static constexpr int watchdogTicks = 5;

    // Reads the limits from the settings once; the watchdog's timer starts
    // with the first command.
    explicit MyOmniDrive(const DriveLimits& limits = DriveLimits());
    ~MyOmniDrive() override;

    // Body [vx, vy, omega]. Commands the speeds when all are within their
    // limits; a refused command stops the drive. False (and a logged error)
    // for bad JSON or a speed out of bounds.
    bool setData(const QByteArray& body);

    // Sets the countdown to watchdogTicks, notes the time of the command and
    // wakes the resting timer. Called by every drive request, refused ones
    // included. Any thread.
    void restartWatchdog();

    // One watchdog tick (the idleTimer's, on the main thread): counts the
    // countdown down and, on the tick that reaches 0, stops the drive and
    // logs how long after the last command. True when this tick stopped it.
    bool watchdogTick();

    std::atomic<int> countdown{0};
    const DriveLimits limits;

private slots:
    void on_idleTimer_timeout();

private:
    // Serialises the velocity commands of the request threads and the
    // watchdog, so that a stop decided by the watchdog can never overtake a
    // command that restarted the countdown after it.
    void command(float vx, float vy, float omega);

    QTimer* idleTimer;
    // Set by the command that wakes the timer, cleared by the tick that lets
    // it rest.
    std::atomic<bool> ticking{false};
    std::mutex commandMutex;
    // When the last command restarted the countdown (steady clock, ns).
    std::atomic<long long> lastCommandNs{0};
};
