#pragma once

#include "zor/kestro/api2/actor.h"

namespace zor {
namespace kestro {
namespace api2 {

// The infrared distance sensors around the robot, 40 degrees apart, the first
// one looking straight ahead.
class DistanceSensorArray : public Actor
{
public:
    DistanceSensorArray();
    explicit DistanceSensorArray(ComId id);
    ~DistanceSensorArray() override;

    static unsigned numDistanceSensors();

    // Writes numDistanceSensors() distances (m) to distances.
    void distances(float* distances) const;
    // Writes numDistanceSensors() sensor voltages (V) to voltages.
    void voltages(float* voltages) const;

    // Events, called from within Com::processEvents() with the newest values.
    virtual void voltagesChangedEvent(const float* voltages, unsigned size);
    virtual void distancesChangedEvent(const float* distances, unsigned size);
};

} // namespace api2
} // namespace kestro
} // namespace zor
