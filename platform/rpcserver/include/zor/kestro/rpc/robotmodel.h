#pragma once

#include <array>
#include <vector>

namespace zor {
namespace kestro {
namespace rpc {

// The simulated robot: an omnidirectional drive in a rectangular room with
// its sensors. Pure computation, stepped by its owner; times in seconds.
//
// World frame: origin in the middle of the room, x along its width, y along
// its depth, phi counterclockwise from the x axis. Robot frame: x forward,
// y to the left.
class RobotModel
{
public:
    static constexpr int NumDistanceSensors = 9;
    static constexpr int NumAnalogInputs = 8;
    static constexpr int NumDigitalInputs = 8;
    static constexpr int NumDigitalOutputs = 8;
    static constexpr int NumRelays = 2;
    static constexpr int NumChargers = 2;

    struct Config
    {
        double roomWidth = 6.0;       // m, along x
        double roomDepth = 4.0;       // m, along y
        double robotRadius = 0.2;     // m
        double driveTimeout = 1.0;    // s without a velocity command until the drive stops
        double distanceSensorMin = 0.04;   // m
        double distanceSensorMax = 0.8;    // m
        double scanAngleRange = 240.0;     // degrees, centred straight ahead
        double scanAngleStep = 0.5;        // degrees
        double scanRangeMin = 0.05;        // m
        double scanRangeMax = 5.6;         // m
    };

    struct Pose
    {
        double x = 0.0;
        double y = 0.0;
        double phi = 0.0;
    };

    struct Scan
    {
        float angleMin = 0.0f;
        float angleMax = 0.0f;
        float angleIncrement = 0.0f;
        float rangeMin = 0.0f;
        float rangeMax = 0.0f;
        std::vector<float> ranges;       // 0 where nothing is in range
        std::vector<float> intensities;
    };

    struct ChargerReading
    {
        unsigned time = 0;
        float batteryVoltage = 0.0f;
        float chargingCurrent = 0.0f;
        float bat1temp = 0.0f;
        float bat2temp = 0.0f;
        int stateNumber = 0;
        const char* state = "";
    };

    RobotModel();
    explicit RobotModel(const Config& config);

    const Config& config() const { return config_; }

    // Drive command in the robot frame, given at time now.
    void setVelocity(float vx, float vy, float omega, double now);
    void stop();

    // Advances the robot by dt to time now: applies the watchdog, integrates
    // the commanded velocity into the pose and keeps the robot in the room.
    void step(double dt, double now);

    Pose pose() const { return pose_; }
    void setPose(const Pose& pose);
    // Velocity actually driven during the last step, robot frame.
    std::array<float, 3> velocity() const { return actualVelocity_; }
    std::array<float, 3> commandedVelocity() const { return commanded_; }
    bool bumper() const { return bumper_; }

    // Distance from a point inside the room along a world-frame direction to
    // the wall it hits.
    double rayToWall(double x, double y, double angle) const;

    std::array<float, NumDistanceSensors> distances() const;
    static float distanceToVoltage(float distance);

    Scan scan() const;

    std::array<float, NumAnalogInputs> analogInputs(double now) const;
    void setDigitalOutputs(const int* values, int count);
    void setRelays(const int* values, int count);
    // The digital inputs are wired to the digital outputs.
    std::array<int, NumDigitalInputs> digitalInputs() const { return outputs_; }
    std::array<int, NumDigitalOutputs> digitalOutputs() const { return outputs_; }
    std::array<int, NumRelays> relays() const { return relays_; }

    float batteryVoltage(double now) const;
    float current() const;
    bool batteryLow(double now) const;
    int batteryLowShutdownCounter(double now) const;
    ChargerReading charger(int number, double now) const;

private:
    Config config_;
    Pose pose_;
    std::array<float, 3> commanded_{};
    std::array<float, 3> actualVelocity_{};
    double lastCommandTime_ = 0.0;
    bool bumper_ = false;
    std::array<int, NumDigitalOutputs> outputs_{};
    std::array<int, NumRelays> relays_{};
};

} // namespace rpc
} // namespace kestro
} // namespace zor
