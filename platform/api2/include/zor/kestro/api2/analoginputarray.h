#pragma once

#include "zor/kestro/api2/actor.h"

namespace zor {
namespace kestro {
namespace api2 {

class AnalogInputArray : public Actor
{
public:
    AnalogInputArray();
    explicit AnalogInputArray(ComId id);
    ~AnalogInputArray() override;

    static unsigned numAnalogInputs();

    // Writes numAnalogInputs() voltages (V) to values.
    void values(float* values) const;

    // Event, called from within Com::processEvents() with the newest values.
    virtual void valuesChangedEvent(const float* values, unsigned size);
};

} // namespace api2
} // namespace kestro
} // namespace zor
