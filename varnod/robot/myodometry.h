#pragma once

#include <QByteArray>

#include <zor/kestro/api2/odometry.h>

#include <mutex>

// The odometry, cached from the library's readings events (main thread) and
// read by request threads; the mutex keeps the seven values of one event together.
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
    double x = 0.0;
    double y = 0.0;
    double phi = 0.0;
    float vx = 0.0f;
    float vy = 0.0f;
    float omega = 0.0f;
    int sequence = 0;
};
