#pragma once

#include "zor/kestro/api2/actor.h"

namespace zor {
namespace kestro {
namespace api2 {

// Pose of the robot in the world frame (x, y in metres, phi in radians) and
// its velocity in the robot frame (vx, vy in m/s, omega in rad/s).
class Odometry : public Actor
{
public:
    Odometry();
    explicit Odometry(ComId id);
    ~Odometry() override;

    // The newest values; every pointer may be null. All zero before the
    // first reading.
    void readings(double* x, double* y, double* phi,
                  float* vx, float* vy, float* omega, unsigned* sequence) const;

    // Events, called from within Com::processEvents().
    // The newest reading since the last call of processEvents().
    virtual void readingsEvent(double x, double y, double phi,
                               float vx, float vy, float omega, int sequence);
    // The simulated robot has no map; not produced.
    virtual void mapFrameCoordinatesEvent(double x, double y, double phi);
    // The simulated robot has no map; not produced.
    virtual void mapImagePixelCoordinatesEvent(int x, int y, double phi);
};

} // namespace api2
} // namespace kestro
} // namespace zor
