#pragma once

#include "zor/kestro/api2/actor.h"

namespace zor {
namespace kestro {
namespace api2 {

class DigitalOutputArray : public Actor
{
public:
    DigitalOutputArray();
    explicit DigitalOutputArray(ComId id);
    ~DigitalOutputArray() override;

    static unsigned numDigitalOutputs();

    // Sets the first count outputs (at most numDigitalOutputs()); a value
    // greater than 0 switches an output on. Dropped while not connected.
    void setValues(const int* values, unsigned count);
    void setValue(unsigned index, bool on);
};

} // namespace api2
} // namespace kestro
} // namespace zor
