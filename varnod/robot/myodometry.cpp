/*
 * Keeps the odometry as finished JSON text, valid from construction on.
 */
#include "myodometry.h"

#include "sensorjson.h"

MyOdometry::MyOdometry()
    : json(odometryJson(0.0, 0.0, 0.0, 0.0f, 0.0f, 0.0f, 0))
{
}

MyOdometry::~MyOdometry() = default;

void MyOdometry::readingsEvent(double x, double y, double phi, float vx, float vy, float omega,
                               int sequence)
{
    // Formatted before the lock is taken, so readers wait only for the assignment.
    const QByteArray text = odometryJson(x, y, phi, vx, vy, omega, sequence);
    std::lock_guard<std::mutex> locker(mutex);
    json = text;
}

QByteArray MyOdometry::toJson()
{
    std::lock_guard<std::mutex> locker(mutex);
    return json;
}
