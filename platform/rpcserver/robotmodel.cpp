/*
 * Simulates a round robot driving in a rectangular room centred on the origin, and derives sensor
 * and battery readings from that state. setVelocity() just stores a command; step() integrates it
 * into the pose, the bumper state and the actual velocity. Distance and scan readings are computed
 * on demand from the current pose, while battery, charger and analog values follow from the time
 * passed in. Callers therefore have to use one clock, in seconds, for the `now` arguments.
 */
#include "zor/kestro/rpc/robotmodel.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zor {
namespace kestro {
namespace rpc {

namespace {

constexpr double Pi = 3.14159265358979323846;
constexpr double DegToRad = Pi / 180.0;
// Contact is kept while the robot is this close to a wall.
constexpr double ContactTolerance = 1e-6;

// Battery: a charged 24 V pack that loses 1.2 V per hour down to 21 V.
constexpr double BatteryFull = 25.6;
constexpr double BatteryEmpty = 21.0;
constexpr double BatteryDischargePerSecond = 1.2 / 3600.0;
constexpr double BatteryLowThreshold = 22.0;
constexpr int BatteryLowShutdownSeconds = 300;

} // namespace

RobotModel::RobotModel() = default;

RobotModel::RobotModel(const Config& config) : config_(config) {}

void RobotModel::setVelocity(float vx, float vy, float omega, double now)
{
    commanded_ = {vx, vy, omega};
    lastCommandTime_ = now;
}

void RobotModel::stop()
{
    commanded_ = {0.0f, 0.0f, 0.0f};
}

// The pose is taken without a wall check. The next step() with a positive dt clamps it into the
// room, and that jump then also shows up in the actual velocity.
void RobotModel::setPose(const Pose& pose)
{
    pose_ = pose;
}

void RobotModel::step(double dt, double now)
{
    // The timeout is tested before dt, so even a step of zero length can cancel an old command.
    if (now - lastCommandTime_ > config_.driveTimeout) {
        stop();
    }
    // The displacement is divided by dt further down, so dt must be positive from here on.
    if (dt <= 0.0) {
        return;
    }
    const double vx = commanded_[0];
    const double vy = commanded_[1];
    const double omega = commanded_[2];

    // Translate with the heading in the middle of the step.
    const double heading = pose_.phi + 0.5 * omega * dt;
    const double c = std::cos(heading);
    const double s = std::sin(heading);
    // Rotates the velocity from the robot frame into the room frame: with a heading of 90 degrees,
    // vx = 1 moves the robot along +y.
    double x = pose_.x + (c * vx - s * vy) * dt;
    double y = pose_.y + (s * vx + c * vy) * dt;

    // The walls stop the robot; it may still slide along them.
    const double xLimit = config_.roomWidth / 2 - config_.robotRadius;
    const double yLimit = config_.roomDepth / 2 - config_.robotRadius;
    // std::clamp needs a lower bound that is not above the upper one, so the room must be at least
    // as wide and as deep as the robot.
    x = std::clamp(x, -xLimit, xLimit);
    y = std::clamp(y, -yLimit, yLimit);
    bumper_ = std::abs(x) >= xLimit - ContactTolerance || std::abs(y) >= yLimit - ContactTolerance;

    // Taken after the clamping, so a robot driving head-on into a wall reports a speed of zero.
    const double dx = x - pose_.x;
    const double dy = y - pose_.y;
    pose_.x = x;
    pose_.y = y;
    // Wraps the heading into -Pi to Pi; 190 degrees becomes -170.
    pose_.phi = std::remainder(pose_.phi + omega * dt, 2 * Pi);

    // Report what the robot really did, in its own frame.
    actualVelocity_ = {float((c * dx + s * dy) / dt), float((-s * dx + c * dy) / dt),
                       float(omega)};
}

double RobotModel::rayToWall(double x, double y, double angle) const
{
    const double dx = std::cos(angle);
    const double dy = std::sin(angle);
    const double halfW = config_.roomWidth / 2;
    const double halfD = config_.roomDepth / 2;
    double t = std::numeric_limits<double>::infinity();
    // A ray almost parallel to an axis never reaches the walls across that axis, and skipping it
    // avoids dividing by nearly zero. Sine and cosine cannot both be that small, so t ends up
    // finite.
    if (dx > 1e-12) {
        t = std::min(t, (halfW - x) / dx);
    } else if (dx < -1e-12) {
        t = std::min(t, (-halfW - x) / dx);
    }
    if (dy > 1e-12) {
        t = std::min(t, (halfD - y) / dy);
    } else if (dy < -1e-12) {
        t = std::min(t, (-halfD - y) / dy);
    }
    // A start point beyond the wall it faces gives a negative t, which counts as touching.
    return std::max(0.0, t);
}

std::array<float, RobotModel::NumDistanceSensors> RobotModel::distances() const
{
    std::array<float, NumDistanceSensors> out{};
    for (int i = 0; i < NumDistanceSensors; ++i) {
        const double angle = pose_.phi + i * 40.0 * DegToRad;
        // The sensors sit on the rim of the robot.
        const double sx = pose_.x + config_.robotRadius * std::cos(angle);
        const double sy = pose_.y + config_.robotRadius * std::sin(angle);
        const double d = rayToWall(sx, sy, angle);
        out[size_t(i)] =
            float(std::clamp(d, config_.distanceSensorMin, config_.distanceSensorMax));
    }
    return out;
}

// At 0.1 m this gives 0.3 + 0.1 / 0.112, about 1.19 V; at 0 m the formula yields over 8 V and is
// cut to 2.55 V.
float RobotModel::distanceToVoltage(float distance)
{
    // Infrared triangulation sensor: the voltage falls with the distance.
    return std::clamp(0.3f + 0.1f / (distance + 0.012f), 0.3f, 2.55f);
}

RobotModel::Scan RobotModel::scan() const
{
    Scan scan;
    const double half = config_.scanAngleRange / 2;
    // Both ends of the range get a ray, hence the extra one: 240 degrees in steps of 0.5 make 481.
    // Rounding keeps a quotient such as 479.9999 from losing a ray.
    const int count = int(std::lround(config_.scanAngleRange / config_.scanAngleStep)) + 1;
    scan.angleMin = float(-half * DegToRad);
    scan.angleMax = float(half * DegToRad);
    scan.angleIncrement = float(config_.scanAngleStep * DegToRad);
    scan.rangeMin = float(config_.scanRangeMin);
    scan.rangeMax = float(config_.scanRangeMax);
    scan.ranges.resize(size_t(count));
    scan.intensities.resize(size_t(count));
    for (int i = 0; i < count; ++i) {
        const double angle = pose_.phi + (-half + i * config_.scanAngleStep) * DegToRad;
        // Scan rays start at the centre of the robot, unlike those of distances(), which start at
        // its rim.
        const double d = rayToWall(pose_.x, pose_.y, angle);
        const bool inRange = d >= config_.scanRangeMin && d <= config_.scanRangeMax;
        // Zero marks a reading outside the valid range, in contrast to distances(), which clamps.
        scan.ranges[size_t(i)] = inRange ? float(d) : 0.0f;
        scan.intensities[size_t(i)] = inRange ? float(4000.0 / (1.0 + d * d)) : 0.0f;
    }
    return scan;
}

std::array<float, RobotModel::NumAnalogInputs> RobotModel::analogInputs(double now) const
{
    std::array<float, NumAnalogInputs> out{};
    for (int i = 0; i < NumAnalogInputs; ++i) {
        // Slow waves between 0.5 and 9.5 V, periods from 20 s upwards.
        const double period = 20.0 + 7.0 * i;
        // The added i shifts the phase, so the inputs differ even at now = 0: input 0 reads 5.0 V,
        // input 1 about 8.79 V.
        out[size_t(i)] = float(5.0 + 4.5 * std::sin(2 * Pi * now / period + i));
    }
    return out;
}

void RobotModel::setDigitalOutputs(const int* values, int count)
{
    // Surplus values are ignored, and outputs beyond count keep their state.
    for (int i = 0; i < std::min(count, NumDigitalOutputs); ++i) {
        outputs_[size_t(i)] = values[i] > 0 ? 1 : 0;
    }
}

void RobotModel::setRelays(const int* values, int count)
{
    for (int i = 0; i < std::min(count, NumRelays); ++i) {
        relays_[size_t(i)] = values[i] > 0 ? 1 : 0;
    }
}

float RobotModel::batteryVoltage(double now) const
{
    // Time zero means a full pack; 21.0 V is reached after 13800 s and held from then on.
    return float(std::max(BatteryEmpty, BatteryFull - BatteryDischargePerSecond * now));
}

float RobotModel::current() const
{
    // Electronics plus the drive, which draws with the speed.
    const double speed = std::hypot(actualVelocity_[0], actualVelocity_[1]);
    // Uses the speed after wall contact: at 0.5 m/s without turning this is 3.2 A, held by a wall
    // it is 1.2 A.
    return float(1.2 + 4.0 * speed + 0.8 * std::abs(actualVelocity_[2]));
}

bool RobotModel::batteryLow(double now) const
{
    return batteryVoltage(now) < BatteryLowThreshold;
}

int RobotModel::batteryLowShutdownCounter(double now) const
{
    if (!batteryLow(now)) {
        return 0;
    }
    const double lowSince = (BatteryFull - BatteryLowThreshold) / BatteryDischargePerSecond;
    // The threshold is crossed at 3.6 V / 1.2 V per hour = 10800 s, so at 10900 s about 200 s
    // remain. Zero is returned both before the battery is low and after the countdown;
    // batteryLow() tells the two apart.
    return std::max(0, BatteryLowShutdownSeconds - int(now - lowSince));
}

RobotModel::ChargerReading RobotModel::charger(int number, double now) const
{
    ChargerReading reading;
    reading.time = unsigned(now);
    // Each charger watches one half of the pack.
    reading.batteryVoltage = batteryVoltage(now) / 2 + (number == 0 ? 0.02f : -0.01f);
    reading.chargingCurrent = 0.0f;  // no external power
    // The charger number shifts the phase, so that the chargers do not report identical
    // temperatures.
    reading.bat1temp = float(24.5 + 0.4 * std::sin(now / 120.0 + number));
    reading.bat2temp = float(24.8 + 0.4 * std::cos(now / 150.0 + number));
    reading.stateNumber = 1;
    reading.state = "Discharging";
    return reading;
}

} // namespace rpc
} // namespace kestro
} // namespace zor
