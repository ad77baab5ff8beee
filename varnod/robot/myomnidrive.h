#pragma once

#include "drivecommand.h"

#include <QByteArray>
#include <QObject>

#include <zor/kestro/api2/omnidrive.h>

#include <atomic>
#include <mutex>

class QTimer;

// The omnidirectional drive with its watchdog: every drive request sets
// countdown to watchdogTicks before setData runs, and the 100 ms idleTimer
// stops the drive once the countdown has run out.
class MyOmniDrive : public QObject, public zor::kestro::api2::OmniDrive
{
    Q_OBJECT
public:
    static constexpr int watchdogIntervalMs = 100;
    static constexpr int watchdogTicks = 5;

    // Reads the limits from the settings once and starts the watchdog.
    MyOmniDrive();
    ~MyOmniDrive() override;

    // Body [vx, vy, omega]. Commands the speeds when all are within their
    // limits; a refused command stops the drive. False (and a logged error)
    // for bad JSON or a speed out of bounds.
    bool setData(const QByteArray& body);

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
    std::mutex commandMutex;
};
