#pragma once

#include "zor/kestro/api2/actor.h"

#include <string>

namespace zor {
namespace kestro {
namespace api2 {

class PowerManagement : public Actor
{
public:
    PowerManagement();
    explicit PowerManagement(ComId id);
    ~PowerManagement() override;

    float voltage() const;                 // battery voltage (V)
    float current() const;                 // current drawn (A)
    bool ext_power() const;                // external power present
    int num_chargers() const;
    std::string batteryType() const;       // UTF-8, empty when unknown
    bool batteryLow() const;
    int batteryLowShutdownCounter() const; // seconds left before shut-down, 0 when not low

    // Event, called from within Com::processEvents() with the newest values.
    virtual void readingsEvent(float battery_voltage, float current, bool ext_power,
                               int num_chargers, const char* batteryType,
                               bool batteryLow, int batteryLowShutdownCounter);
};

} // namespace api2
} // namespace kestro
} // namespace zor
