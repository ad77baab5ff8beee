#pragma once

#include "zor/kestro/api2/laserrangefinderreadings.h"

#include <QByteArray>
#include <QCborMap>
#include <QString>

#include <array>
#include <string>
#include <vector>

// The robot's messages and the data types they carry (platform/PROTOCOL.md):
// what the robot client library and the robot's RPC server put into a payload
// map and take out of it. Pure functions: no sockets, no threads, no state.
//
// Every decoder checks the whole message before it writes anything: a member
// that is missing or of another type, or an array shorter than the robot's
// count, makes it refuse the message, say why in *error and leave *out as it
// was. Members it does not know are ignored.

namespace zor {
namespace kestro {
namespace rpc {
namespace codec {

constexpr int NumAnalogInputs = 8;
constexpr int NumDigitalInputs = 8;
constexpr int NumDigitalOutputs = 8;
constexpr int NumRelays = 2;
constexpr int NumDistanceSensors = 9;
constexpr int NumChargers = 2;

// The robot's values: message "state", and the charger versions of "robot".
struct Sensors
{
    quint64 seq = 0;
    quint64 stamp = 0;  // ms since the server started
    double x = 0.0, y = 0.0, phi = 0.0;
    float vx = 0.0f, vy = 0.0f, omega = 0.0f;
    bool bumper = false;
    std::array<float, NumAnalogInputs> ain{};
    std::array<int, NumDigitalInputs> din{};
    std::array<int, NumDigitalOutputs> dout{};
    std::array<int, NumRelays> relays{};
    std::array<float, NumDistanceSensors> dist{};
    std::array<float, NumDistanceSensors> distv{};
    float voltage = 0.0f;
    float current = 0.0f;
    bool extPower = false;
    int numChargers = 0;
    std::string batteryType;
    bool batteryLow = false;
    int batteryLowShutdownCounter = 0;
    struct Charger
    {
        unsigned time = 0;
        float voltage = 0.0f;
        float current = 0.0f;
        float temp1 = 0.0f;
        float temp2 = 0.0f;
        int stateNumber = 0;
        std::string state;
        // From the message "robot"; a "state" leaves it alone.
        int version[3] = {0, 0, 0};
    };
    std::array<Charger, NumChargers> chargers;
};

using ChargerVersions = std::array<std::array<int, 3>, NumChargers>;

// Message "robot": the drive layout and the chargers' firmware versions.
struct Robot
{
    double rb = 0.0, rw = 0.0, gear = 0.0;
    ChargerVersions chargerVersions{};
};

// Message "image": one camera image as a JPEG file.
struct Image
{
    quint64 seq = 0;
    quint64 stamp = 0;
    unsigned width = 0;
    unsigned height = 0;
    double fps = 0.0;
    QByteArray jpeg;
};

// Message "info": the JSON text describing the controller or the tool charger.
struct Info
{
    enum Which { Controller, ToolCharger };
    Which which = Controller;
    QByteArray json;
};

// Message "vel": a drive command in the robot frame.
struct Velocity
{
    float vx = 0.0f, vy = 0.0f, omega = 0.0f;
    qint64 stamp = -1;  // the client's monotonic clock in ns; -1 when not sent
};

using Scan = zor::kestro::api2::LaserRangeFinderReadings;

// Server to client.
QCborMap encodeState(const Sensors& sensors);
bool decodeState(const QCborMap& message, Sensors* out, QString* error);

QCborMap encodeRobot(const Robot& robot);
bool decodeRobot(const QCborMap& message, Robot* out, QString* error);

QCborMap encodeScan(const Scan& scan);
bool decodeScan(const QCborMap& message, Scan* out, QString* error);

QCborMap encodeImage(const Image& image);
bool decodeImage(const QCborMap& message, Image* out, QString* error);

QCborMap encodeInfo(const Info& info);
bool decodeInfo(const QCborMap& message, Info* out, QString* error);

// Client to server. Switch values ("dout", "relay") travel as 0 or 1; a
// value above 0 is on. Decoding takes at most max values.
QCborMap encodeVelocity(const Velocity& velocity);
bool decodeVelocity(const QCborMap& message, Velocity* out, QString* error);

QCborMap encodeSwitches(const char* type, const int* values, unsigned count);
bool decodeSwitches(const QCborMap& message, unsigned max, std::vector<int>* out, QString* error);

// Message "stateinterval": the client wants "state" at most about every
// milliseconds (0: at every step, as without the message), from 0 to
// MaxStateIntervalMs.
constexpr int MaxStateIntervalMs = 60000;
QCborMap encodeStateInterval(int milliseconds);
bool decodeStateInterval(const QCborMap& message, int* milliseconds, QString* error);

} // namespace codec
} // namespace rpc
} // namespace kestro
} // namespace zor
