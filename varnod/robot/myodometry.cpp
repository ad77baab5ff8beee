#include "myodometry.h"

#include "sensorjson.h"

MyOdometry::MyOdometry() = default;

MyOdometry::~MyOdometry() = default;

void MyOdometry::readingsEvent(double x, double y, double phi, float vx, float vy, float omega,
                               int sequence)
{
    std::lock_guard<std::mutex> locker(mutex);
    this->x = x;
    this->y = y;
    this->phi = phi;
    this->vx = vx;
    this->vy = vy;
    this->omega = omega;
    this->sequence = sequence;
}

QByteArray MyOdometry::toJson()
{
    std::lock_guard<std::mutex> locker(mutex);
    return odometryJson(x, y, phi, vx, vy, omega, sequence);
}
