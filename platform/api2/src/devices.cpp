/*
 * Implements the devices an application creates, as thin views on a connection that keep almost no
 * data themselves. A getter finds the device's connection through the Registry and copies values
 * from the newest state; without a connection it gives zeros or empty values. A setter encodes a
 * message and sends it from the calling thread, and a failure to send is not reported. The event
 * handlers are empty defaults, called from Com::processEvents() when a subclass overrides them.
 * Actor ties a device to the Registry from construction to destruction.
 */
#include "zor/kestro/api2/all.h"

#include "connection.h"
#include "registry.h"

#include <QCborMap>

#include <algorithm>
#include <chrono>

namespace zor {
namespace kestro {
namespace api2 {

using detail::ActorKind;
using detail::Registry;
using detail::Sensors;

namespace proto = zor::rpc::protocol;
namespace codec = zor::kestro::rpc::codec;

namespace {

// Reads from the device's connection, or gives the fallback without one.
template <typename F, typename R>
R readSensors(const Actor* actor, R fallback, F f)
{
    // The local pointer keeps the connection alive while f reads from it, even if the Com is
    // destroyed meanwhile. The functions given as f return copies, so nothing points into the
    // stored values afterwards.
    const auto connection = Registry::instance().connectionOf(actor->actorData());
    if (!connection) {
        return fallback;
    }
    return connection->withSensors(f);
}

bool sendTo(const Actor* actor, const QCborMap& message)
{
    const auto connection = Registry::instance().connectionOf(actor->actorData());
    // False both without a connection and when the connection can't take the message. The setters
    // ignore the result, which is how a command comes to be dropped.
    return connection && connection->send(message);
}

} // namespace

// ---- Actor

Actor::Actor(ActorKind kind) : d_(Registry::instance().addActor(this, kind, true, 0)) {}

Actor::Actor(ActorKind kind, ComId id)
    : d_(Registry::instance().addActor(this, kind, false, id.value()))
{
}

Actor::~Actor()
{
    // Ends the device's entry in the registry. Com::processEvents() looks a device up there before
    // calling it, which is why a handler may delete devices.
    Registry::instance().removeActor(d_);
}

void Actor::setComId(ComId id)
{
    // Moves the device to another connection. Getters and setters look the connection up on each
    // call, so they follow without further steps.
    Registry::instance().bind(d_, id.value());
}

ComId Actor::comId() const
{
    return ComId(Registry::instance().resolvedId(d_));
}

// ---- LaserRangeFinder

LaserRangeFinder::LaserRangeFinder() : Actor(ActorKind::LaserRangeFinder) {}
LaserRangeFinder::LaserRangeFinder(ComId id) : Actor(ActorKind::LaserRangeFinder, id) {}
LaserRangeFinder::~LaserRangeFinder() = default;

LaserRangeFinderReadings LaserRangeFinder::readings() const
{
    const auto connection = Registry::instance().connectionOf(actorData());
    if (!connection) {
        return LaserRangeFinderReadings();
    }
    const auto scan = connection->latestScan();
    // The shared pointer keeps the scan alive during the copy, even if a newer one replaces it.
    // Before the first scan the result is the same empty readings as without a connection.
    return scan ? *scan : LaserRangeFinderReadings();
}

void LaserRangeFinder::scanEvent(const LaserRangeFinderReadings&) {}

// ---- Odometry

Odometry::Odometry() : Actor(ActorKind::Odometry) {}
Odometry::Odometry(ComId id) : Actor(ActorKind::Odometry, id) {}
Odometry::~Odometry() = default;

void Odometry::readings(double* x, double* y, double* phi, float* vx, float* vy, float* omega,
                        unsigned* sequence) const
{
    // The values are taken in one read, so position, velocity and sequence belong to the same
    // state. Only these fields are copied, which spares the strings and arrays that the full
    // Sensors also holds.
    const Sensors s = readSensors(this, Sensors(), [](const Sensors& s) {
        Sensors copy;
        copy.x = s.x, copy.y = s.y, copy.phi = s.phi;
        copy.vx = s.vx, copy.vy = s.vy, copy.omega = s.omega;
        copy.seq = s.seq;
        return copy;
    });
    // A caller passes null for the values it does not need.
    if (x) *x = s.x;
    if (y) *y = s.y;
    if (phi) *phi = s.phi;
    if (vx) *vx = s.vx;
    if (vy) *vy = s.vy;
    if (omega) *omega = s.omega;
    if (sequence) *sequence = unsigned(s.seq);
}

void Odometry::readingsEvent(double, double, double, float, float, float, int) {}
void Odometry::mapFrameCoordinatesEvent(double, double, double) {}
void Odometry::mapImagePixelCoordinatesEvent(int, int, double) {}

// ---- OmniDrive

OmniDrive::OmniDrive() : Actor(ActorKind::OmniDrive) {}
OmniDrive::OmniDrive(ComId id) : Actor(ActorKind::OmniDrive, id) {}
OmniDrive::~OmniDrive() = default;

void OmniDrive::setVelocity(float vx, float vy, float omega)
{
    // Nanoseconds of the steady clock, which never runs backwards and ignores changes of the wall
    // clock; 1.5 s after its epoch gives 1500000000. Stamps can be compared with each other but
    // are no time of day.
    const qint64 stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
    const QCborMap message = codec::encodeVelocity({vx, vy, omega, stamp});
    // The velocity is not stored or repeated here, so a caller must keep calling to keep the robot
    // moving.
    sendTo(this, message);
}

void OmniDrive::driveLayoutChangedEvent(double, double, double) {}

// ---- Bumper

Bumper::Bumper() : Actor(ActorKind::Bumper) {}
Bumper::Bumper(ComId id) : Actor(ActorKind::Bumper, id) {}
Bumper::~Bumper() = default;

bool Bumper::value() const
{
    return readSensors(this, false, [](const Sensors& s) { return s.bumper; });
}

void Bumper::bumperEvent(bool) {}

// ---- AnalogInputArray

AnalogInputArray::AnalogInputArray() : Actor(ActorKind::AnalogInputArray) {}
AnalogInputArray::AnalogInputArray(ComId id) : Actor(ActorKind::AnalogInputArray, id) {}
AnalogInputArray::~AnalogInputArray() = default;

unsigned AnalogInputArray::numAnalogInputs()
{
    return detail::NumAnalogInputs;
}

// The caller's array must have room for numAnalogInputs() values. That many are written in every
// case, zeros when there is no connection.
void AnalogInputArray::values(float* values) const
{
    const auto ain = readSensors(this, std::array<float, detail::NumAnalogInputs>{},
                                 [](const Sensors& s) { return s.ain; });
    std::copy(ain.begin(), ain.end(), values);
}

void AnalogInputArray::valuesChangedEvent(const float*, unsigned) {}

// ---- DigitalInputArray

DigitalInputArray::DigitalInputArray() : Actor(ActorKind::DigitalInputArray) {}
DigitalInputArray::DigitalInputArray(ComId id) : Actor(ActorKind::DigitalInputArray, id) {}
DigitalInputArray::~DigitalInputArray() = default;

unsigned DigitalInputArray::numDigitalInputs()
{
    return detail::NumDigitalInputs;
}

// Fills numDigitalInputs() elements, so the array must be at least that long; without a connection
// they become 0, which looks the same as inputs that are off.
void DigitalInputArray::values(int* values) const
{
    const auto din = readSensors(this, std::array<int, detail::NumDigitalInputs>{},
                                 [](const Sensors& s) { return s.din; });
    std::copy(din.begin(), din.end(), values);
}

void DigitalInputArray::valuesChangedEvent(const int*, unsigned) {}

// ---- DistanceSensorArray

DistanceSensorArray::DistanceSensorArray() : Actor(ActorKind::DistanceSensorArray) {}
DistanceSensorArray::DistanceSensorArray(ComId id) : Actor(ActorKind::DistanceSensorArray, id) {}
DistanceSensorArray::~DistanceSensorArray() = default;

unsigned DistanceSensorArray::numDistanceSensors()
{
    return detail::NumDistanceSensors;
}

// Writes numDistanceSensors() values. Calling this and voltages() makes two separate reads,
// between which a new state may arrive; the two events in Com::processEvents() are served from one
// state.
void DistanceSensorArray::distances(float* distances) const
{
    const auto d = readSensors(this, std::array<float, detail::NumDistanceSensors>{},
                               [](const Sensors& s) { return s.dist; });
    std::copy(d.begin(), d.end(), distances);
}

void DistanceSensorArray::voltages(float* voltages) const
{
    const auto v = readSensors(this, std::array<float, detail::NumDistanceSensors>{},
                               [](const Sensors& s) { return s.distv; });
    std::copy(v.begin(), v.end(), voltages);
}

void DistanceSensorArray::voltagesChangedEvent(const float*, unsigned) {}
void DistanceSensorArray::distancesChangedEvent(const float*, unsigned) {}

// ---- DigitalOutputArray and RelayArray

namespace {

// Shared by outputs and relays, which differ in the message type and the limit. A count above max
// is cut, so 20 values with a max of 8 send the first 8 and the rest are never read.
void sendValues(const Actor* actor, const char* type, const int* values, unsigned count,
                unsigned max)
{
    const QCborMap message = codec::encodeSwitches(type, values, std::min(count, max));
    sendTo(actor, message);
}

} // namespace

DigitalOutputArray::DigitalOutputArray() : Actor(ActorKind::DigitalOutputArray) {}
DigitalOutputArray::DigitalOutputArray(ComId id) : Actor(ActorKind::DigitalOutputArray, id) {}
DigitalOutputArray::~DigitalOutputArray() = default;

unsigned DigitalOutputArray::numDigitalOutputs()
{
    return detail::NumDigitalOutputs;
}

void DigitalOutputArray::setValues(const int* values, unsigned count)
{
    // A null array sends nothing, whatever count says.
    if (values) {
        sendValues(this, proto::type::DigitalOutputs, values, count, detail::NumDigitalOutputs);
    }
}

void DigitalOutputArray::setValue(unsigned index, bool on)
{
    // The outputs are set as a whole; start from what the robot last reported.
    if (index >= detail::NumDigitalOutputs) {
        // Checked before the array is indexed. As index is unsigned, a -1 passed by mistake
        // becomes a huge number and is turned away here too.
        return;
    }
    auto values = readSensors(this, std::array<int, detail::NumDigitalOutputs>{},
                              [](const Sensors& s) { return s.dout; });
    // Only this element changes; the others are sent back as reported. If the robot reported 1, 0,
    // 1 in its first three outputs, setValue(1, true) sends 1, 1, 1 for them.
    values[index] = on ? 1 : 0;
    setValues(values.data(), unsigned(values.size()));
}

RelayArray::RelayArray() : Actor(ActorKind::RelayArray) {}
RelayArray::RelayArray(ComId id) : Actor(ActorKind::RelayArray, id) {}
RelayArray::~RelayArray() = default;

unsigned RelayArray::numRelays()
{
    return detail::NumRelays;
}

// Takes the same path as the digital outputs, with the relay message type and numRelays() as the
// limit.
void RelayArray::setValues(const int* values, unsigned count)
{
    if (values) {
        sendValues(this, proto::type::Relays, values, count, detail::NumRelays);
    }
}

void RelayArray::setValue(unsigned index, bool on)
{
    if (index >= detail::NumRelays) {
        return;
    }
    // Like the outputs, the relays are sent as a whole, so the last reported states fill in the
    // ones not named. Without a connection the array is all zeros, but then the message is not
    // sent either.
    auto values = readSensors(this, std::array<int, detail::NumRelays>{},
                              [](const Sensors& s) { return s.relays; });
    values[index] = on ? 1 : 0;
    setValues(values.data(), unsigned(values.size()));
}

// ---- PowerManagement

PowerManagement::PowerManagement() : Actor(ActorKind::PowerManagement) {}
PowerManagement::PowerManagement(ComId id) : Actor(ActorKind::PowerManagement, id) {}
PowerManagement::~PowerManagement() = default;

// Like the getters below, a separate read of the newest state: two calls in a row may see
// different states. Values that must belong together come from readingsEvent(). A result of 0 can
// also mean that there is no connection.
float PowerManagement::voltage() const
{
    return readSensors(this, 0.0f, [](const Sensors& s) { return s.voltage; });
}

float PowerManagement::current() const
{
    return readSensors(this, 0.0f, [](const Sensors& s) { return s.current; });
}

bool PowerManagement::ext_power() const
{
    return readSensors(this, false, [](const Sensors& s) { return s.extPower; });
}

int PowerManagement::num_chargers() const
{
    return readSensors(this, 0, [](const Sensors& s) { return s.numChargers; });
}

// Returns its own copy of the text, so it stays valid when a new state arrives.
std::string PowerManagement::batteryType() const
{
    return readSensors(this, std::string(), [](const Sensors& s) { return s.batteryType; });
}

bool PowerManagement::batteryLow() const
{
    return readSensors(this, false, [](const Sensors& s) { return s.batteryLow; });
}

int PowerManagement::batteryLowShutdownCounter() const
{
    return readSensors(this, 0, [](const Sensors& s) { return s.batteryLowShutdownCounter; });
}

void PowerManagement::readingsEvent(float, float, bool, int, const char*, bool, int) {}

// ---- Charger

Charger::Charger() : Actor(ActorKind::Charger) {}
Charger::Charger(ComId id) : Actor(ActorKind::Charger, id) {}
Charger::~Charger() = default;

void Charger::setChargerNumber(int number)
{
    // Kept as given, without a range check. The getters and the event dispatch test it when they
    // use it, so a bad number gives empty values and no chargerInfoChanged() rather than an error.
    actorData()->chargerNumber = number;
}

int Charger::chargerNumber() const
{
    return actorData()->chargerNumber;
}

namespace {

template <typename F, typename R>
R readCharger(const Charger* charger, R fallback, F f)
{
    // Read once into a local, so the number that is tested is also the one used as index, even if
    // setChargerNumber() is called in between. A number of -1 returns the fallback without looking
    // at the connection.
    const int number = charger->chargerNumber();
    if (number < 0 || number >= detail::NumChargers) {
        return fallback;
    }
    // f picks one field of the chosen charger. The lambda captures by reference, which is fine
    // because it runs before readSensors() returns.
    return readSensors(charger, fallback,
                       [&](const Sensors& s) { return f(s.chargers[size_t(number)]); });
}

} // namespace

unsigned Charger::time() const
{
    return readCharger(this, 0u, [](const Sensors::Charger& c) { return c.time; });
}

float Charger::batteryVoltage() const
{
    return readCharger(this, 0.0f, [](const Sensors::Charger& c) { return c.voltage; });
}

float Charger::chargingCurrent() const
{
    return readCharger(this, 0.0f, [](const Sensors::Charger& c) { return c.current; });
}

float Charger::bat1temp() const
{
    return readCharger(this, 0.0f, [](const Sensors::Charger& c) { return c.temp1; });
}

float Charger::bat2temp() const
{
    return readCharger(this, 0.0f, [](const Sensors::Charger& c) { return c.temp2; });
}

int Charger::state_number() const
{
    return readCharger(this, 0, [](const Sensors::Charger& c) { return c.stateNumber; });
}

// Reads the state as text, while state_number() reads it as a number; two calls may see different
// states, whereas chargerInfoChanged() gets both from one.
std::string Charger::state() const
{
    return readCharger(this, std::string(), [](const Sensors::Charger& c) { return c.state; });
}

// Com::processEvents() also calls this to fill chargerVersionChanged(). The numbers come from the
// robot's layout message, so they are 0, 0, 0 until it has arrived, and also for a charger number
// out of range.
void Charger::version(int* major, int* minor, int* patch) const
{
    const std::array<int, 3> v =
        readCharger(this, std::array<int, 3>{}, [](const Sensors::Charger& c) {
            // A plain array can't be returned from a function, so the three numbers travel in a
            // std::array.
            return std::array<int, 3>{c.version[0], c.version[1], c.version[2]};
        });
    if (major) *major = v[0];
    if (minor) *minor = v[1];
    if (patch) *patch = v[2];
}

void Charger::chargerInfoChanged(unsigned, float, float, float, float, int, const char*) {}
void Charger::chargerErrorChanged(unsigned, const char*) {}
void Charger::chargerVersionChanged(int, int, int) {}

// ---- ControllerInfo and ToolCharger

ControllerInfo::ControllerInfo() : Actor(ActorKind::ControllerInfo) {}
ControllerInfo::ControllerInfo(ComId id) : Actor(ActorKind::ControllerInfo, id) {}
ControllerInfo::~ControllerInfo() = default;
void ControllerInfo::infoChangedEvent(const char*, int) {}

ToolCharger::ToolCharger() : Actor(ActorKind::ToolCharger) {}
ToolCharger::ToolCharger(ComId id) : Actor(ActorKind::ToolCharger, id) {}
ToolCharger::~ToolCharger() = default;
// The base class ignores the text, and this class stores none, so a subclass has to copy what it
// needs during the call.
void ToolCharger::infoChangedEvent(const char*, int) {}

} // namespace api2
} // namespace kestro
} // namespace zor
