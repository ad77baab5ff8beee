#include "sensorjson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

QByteArray write(const QJsonArray& array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Indented);
}

QByteArray write(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

QJsonArray floatArray(const float* values, size_t count)
{
    QJsonArray array;
    for (size_t i = 0; i < count; ++i) {
        array.append(double(values[i]));
    }
    return array;
}

} // namespace

QByteArray odometryJson(double x, double y, double phi, float vx, float vy, float omega,
                        int sequence)
{
    return write(QJsonArray{x, y, phi, double(vx), double(vy), double(omega), sequence});
}

QByteArray bumperJson(bool value)
{
    return write(QJsonObject{{"value", value}});
}

QByteArray analogInputJson(const float* values, unsigned count)
{
    return write(floatArray(values, count));
}

QByteArray digitalInputJson(const int* values, unsigned count)
{
    QJsonArray array;
    for (unsigned i = 0; i < count; ++i) {
        array.append(values[i] > 0);
    }
    return write(array);
}

QByteArray distanceSensorJson(const float* distances)
{
    return write(floatArray(distances, distanceSensorCount));
}

QByteArray powerManagementJson(const PowerManagementValues& values)
{
    return write(QJsonObject{
        {"voltage", double(values.voltage)},
        {"ext_power", values.extPower},
        {"num_chargers", values.numChargers},
        {"batteryType", values.batteryType},
        {"batteryLow", values.batteryLow},
        {"batteryLowShutdownCounter", values.batteryLowShutdownCounter},
    });
}

QByteArray chargerJson(const ChargerValues& values)
{
    return write(QJsonObject{
        {"chargerNumber", values.chargerNumber},
        // The charger's running time travels as a signed 32-bit number.
        {"time", static_cast<qint32>(values.time)},
        {"batteryVoltage", double(values.batteryVoltage)},
        {"chargingCurrent", double(values.chargingCurrent)},
        {"bat1temp", double(values.bat1temp)},
        {"bat2temp", double(values.bat2temp)},
        {"state_number", values.stateNumber},
        {"state", values.state},
        {"version", QString("%1.%2.%3")
                        .arg(values.versionMajor)
                        .arg(values.versionMinor)
                        .arg(values.versionPatch)},
    });
}

QByteArray scanJson(const zor::kestro::api2::LaserRangeFinderReadings& readings)
{
    return write(QJsonObject{
        {"seq", qint64(readings.seq)},
        {"stamp", qint64(readings.stamp)},
        {"angle_min", double(readings.angle_min)},
        {"angle_max", double(readings.angle_max)},
        {"angle_increment", double(readings.angle_increment)},
        {"time_increment", double(readings.time_increment)},
        {"scan_time", double(readings.scan_time)},
        {"range_min", double(readings.range_min)},
        {"range_max", double(readings.range_max)},
        {"ranges", floatArray(readings.ranges.data(), readings.ranges.size())},
        {"intensities", floatArray(readings.intensities.data(), readings.intensities.size())},
    });
}
