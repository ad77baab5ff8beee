#pragma once

#include <QObject>

#include <zor/kestro/api2/actor.h>

#include <atomic>

class QTimer;

// Keeps a streaming device (camera, laser scanner) bound to the robot
// connection only while the web front end asks for it. keepAttached() binds it
// and restarts the countdown; the idle timer (main thread) counts down once per
// tick and detaches the device when the countdown reaches 0.
class DeviceAttachment : public QObject
{
    Q_OBJECT
public:
    static constexpr int idleIntervalMs = 1000;
    static constexpr int idleTicks = 10;

    explicit DeviceAttachment(zor::kestro::api2::Actor& device, int intervalMs = idleIntervalMs);
    ~DeviceAttachment() override;

    // Binds the device to the connection when it is bound elsewhere (or to
    // nothing), then restarts the countdown. Safe from any thread.
    void keepAttached(zor::kestro::api2::ComId connection);

    std::atomic<int> countdown{0};

private slots:
    void on_idleTimer_timeout();

private:
    zor::kestro::api2::Actor& device;
    QTimer* idleTimer;
};
