#pragma once

#include "zor/kestro/api2/actor.h"

namespace zor {
namespace kestro {
namespace api2 {

class DigitalInputArray : public Actor
{
public:
    DigitalInputArray();
    explicit DigitalInputArray(ComId id);
    ~DigitalInputArray() override;

    static unsigned numDigitalInputs();

    // Writes numDigitalInputs() values, each 0 or 1, to values.
    void values(int* values) const;

    // Event, called from within Com::processEvents() when a value changes.
    virtual void valuesChangedEvent(const int* values, unsigned size);
};

} // namespace api2
} // namespace kestro
} // namespace zor
