/*
 * Each toJson() gathers the library's getter results in a plain struct and passes it to a JSON
 * writer, which therefore needs no access to the device object.
 */
#include "mypowermanagement.h"

#include "sensorjson.h"

MyPowerManagement::MyPowerManagement() = default;

MyPowerManagement::~MyPowerManagement() = default;

QByteArray MyPowerManagement::toJson() const
{
    PowerManagementValues values;
    values.voltage = voltage();
    values.extPower = ext_power();
    values.numChargers = num_chargers();
    // The library returns a std::string, which fromStdString() reads as UTF-8.
    values.batteryType = QString::fromStdString(batteryType());
    values.batteryLow = batteryLow();
    values.batteryLowShutdownCounter = batteryLowShutdownCounter();
    return powerManagementJson(values);
}

MyCharger::MyCharger() = default;

MyCharger::~MyCharger() = default;

QByteArray MyCharger::toJson() const
{
    ChargerValues values;
    values.chargerNumber = chargerNumber();
    values.time = time();
    values.batteryVoltage = batteryVoltage();
    values.chargingCurrent = chargingCurrent();
    values.bat1temp = bat1temp();
    values.bat2temp = bat2temp();
    values.stateNumber = state_number();
    values.state = QString::fromStdString(state());
    // version() returns its three numbers through pointers, so it fills the struct directly and
    // must run before chargerJson().
    version(&values.versionMajor, &values.versionMinor, &values.versionPatch);
    return chargerJson(values);
}
