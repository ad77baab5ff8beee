#pragma once

#include "zor/kestro/api2/actor.h"

#include <string>

namespace zor {
namespace kestro {
namespace api2 {

// One of the battery chargers, chosen by its number (0 at start).
class Charger : public Actor
{
public:
    Charger();
    explicit Charger(ComId id);
    ~Charger() override;

    void setChargerNumber(int number);
    int chargerNumber() const;

    unsigned time() const;          // seconds the charger has been running
    float batteryVoltage() const;   // V
    float chargingCurrent() const;  // A
    float bat1temp() const;         // degrees Celsius
    float bat2temp() const;         // degrees Celsius
    int state_number() const;
    std::string state() const;      // UTF-8
    // Firmware version; every pointer may be null.
    void version(int* major, int* minor, int* patch) const;

    // Events, called from within Com::processEvents().
    virtual void chargerInfoChanged(unsigned time, float batteryVoltage, float chargingCurrent,
                                    float bat1temp, float bat2temp, int state_number,
                                    const char* state);
    virtual void chargerErrorChanged(unsigned time, const char* message);
    virtual void chargerVersionChanged(int major, int minor, int patch);
};

} // namespace api2
} // namespace kestro
} // namespace zor
