#pragma once

#include "zor/kestro/api2/actor.h"

namespace zor {
namespace kestro {
namespace api2 {

// The omnidirectional drive. The robot stops on its own when no velocity
// command has arrived for 1 s and when the commanding client disconnects.
class OmniDrive : public Actor
{
public:
    OmniDrive();
    explicit OmniDrive(ComId id);
    ~OmniDrive() override;

    // Robot-frame velocity: vx forward and vy left in m/s, omega
    // counterclockwise in rad/s. Sent at once from the calling thread;
    // dropped while not connected.
    void setVelocity(float vx, float vy, float omega);

    // Event, called from within Com::processEvents() after connecting:
    // robot radius and wheel radius in metres, gear ratio.
    virtual void driveLayoutChangedEvent(double rb, double rw, double gear);
};

} // namespace api2
} // namespace kestro
} // namespace zor
