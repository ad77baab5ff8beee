#pragma once

#include "zor/kestro/api2/actor.h"

namespace zor {
namespace kestro {
namespace api2 {

class RelayArray : public Actor
{
public:
    RelayArray();
    explicit RelayArray(ComId id);
    ~RelayArray() override;

    static unsigned numRelays();

    // Sets the first count relays (at most numRelays()); a value greater
    // than 0 closes a relay. Dropped while not connected.
    void setValues(const int* values, unsigned count);
    void setValue(unsigned index, bool on);
};

} // namespace api2
} // namespace kestro
} // namespace zor
