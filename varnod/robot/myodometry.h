#pragma once

#include <QByteArray>

#include <zor/kestro/api2/odometry.h>

#include <mutex>

// The odometry, cached from the library's readings events (main thread) and
// read by request threads. Each event writes its JSON text once; requests,
// which come far more often than events, share that text.
class MyOdometry : public zor::kestro::api2::Odometry
{
public:
    MyOdometry();
    ~MyOdometry() override;

    void readingsEvent(double x, double y, double phi, float vx, float vy, float omega,
                       int sequence) override;

    // [x, y, phi, vx, vy, omega, sequence] of the last event; zeros before the first.
    QByteArray toJson();

private:
    std::mutex mutex;
    QByteArray json; // of the last event (implicitly shared: copies are cheap)
};
