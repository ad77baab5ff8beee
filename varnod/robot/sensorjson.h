#pragma once
// Reply bodies of the sensor reads, built from plain values. Qt's JSON writer
// in its indented form (the arrays of measurements and the scan are written
// directly, in the same bytes); single-precision values are widened to
// double.

#include <QByteArray>
#include <QString>

#include <zor/kestro/api2/laserrangefinderreadings.h>

// The distance array always has this many entries.
constexpr unsigned distanceSensorCount = 9;
// The input buffers hold at least this many entries.
constexpr unsigned inputBufferSize = 10;

QByteArray odometryJson(double x, double y, double phi, float vx, float vy, float omega,
                        int sequence);
QByteArray bumperJson(bool value);
QByteArray analogInputJson(const float* values, unsigned count);
// Each value is true when greater than 0.
QByteArray digitalInputJson(const int* values, unsigned count);
// The first distanceSensorCount values.
QByteArray distanceSensorJson(const float* distances);

struct PowerManagementValues
{
    float voltage = 0.0f;
    bool extPower = false;
    int numChargers = 0;
    QString batteryType;
    bool batteryLow = false;
    int batteryLowShutdownCounter = 0;
};
QByteArray powerManagementJson(const PowerManagementValues& values);

struct ChargerValues
{
    int chargerNumber = 0;
    unsigned time = 0;
    float batteryVoltage = 0.0f;
    float chargingCurrent = 0.0f;
    float bat1temp = 0.0f;
    float bat2temp = 0.0f;
    int stateNumber = 0;
    QString state;
    int versionMajor = 0;
    int versionMinor = 0;
    int versionPatch = 0;
};
QByteArray chargerJson(const ChargerValues& values);

// Indented: the scan read's body (Qt's indented document); Compact: the same
// value as Qt's compact document writes it (the reading stream's event).
enum class JsonLayout { Indented, Compact };
QByteArray scanJson(const zor::kestro::api2::LaserRangeFinderReadings& readings,
                    JsonLayout layout = JsonLayout::Indented);
