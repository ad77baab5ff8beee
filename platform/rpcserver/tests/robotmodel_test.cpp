/*
 * Checks the robot model and the camera renderer through their public calls, without a server. The
 * model keeps no clock of its own: a test passes the time to setVelocity() and step(), so
 * simulated seconds need no waiting. Most motion checks go through run(), which issues a command
 * and then a step for each 20 ms slice, and read pose(), velocity() and bumper() afterwards. The
 * sensor and renderer checks place the robot with setPose() and look at what it would measure or
 * see from there.
 */
#include "zor/kestro/rpc/camerarenderer.h"
#include "zor/kestro/rpc/robotmodel.h"

#include <gtest/gtest.h>

#include <cmath>

using zor::kestro::rpc::CameraRenderer;
using zor::kestro::rpc::RobotModel;

namespace {

constexpr double Pi = 3.14159265358979323846;

// Drives with a constant command for a time, in 20 ms steps, commanding
// again every step so that the watchdog stays quiet.
void run(RobotModel& model, float vx, float vy, float omega, double seconds, double* clock)
{
    // Rounding rather than truncating keeps the step count right when the quotient lands just
    // below a whole number: 1.0 s gives 50 steps, 0.2 s gives 10.
    for (int i = 0; i < int(std::lround(seconds / 0.02)); ++i) {
        model.setVelocity(vx, vy, omega, *clock);
        *clock += 0.02;
        // The step is told the time at its end, 20 ms after the command it follows.
        model.step(0.02, *clock);
    }
}

} // namespace

TEST(RobotModel, IntegratesRobotFrameVelocityIntoTheWorldFrame)
{
    // The expected dx, dy and dphi are the change after one second, in the world frame, with
    // positive angles turning left.
    struct Case {
        const char* name;
        double phi;
        float vx, vy, omega;
        double dx, dy, dphi;
    } cases[] = {
        {"forward at heading 0", 0.0, 0.5f, 0, 0, 0.5, 0.0, 0.0},
        {"forward at heading 90", Pi / 2, 0.5f, 0, 0, 0.0, 0.5, 0.0},
        {"left at heading 0", 0.0, 0, 0.5f, 0, 0.0, 0.5, 0.0},
        {"left at heading 180", Pi, 0, 0.5f, 0, 0.0, -0.5, 0.0},
        {"forward at heading -45", -Pi / 4, 0.5f, 0, 0, 0.5 / std::sqrt(2.0), -0.5 / std::sqrt(2.0), 0.0},
        {"turn on the spot", 0.0, 0, 0, 1.0f, 0.0, 0.0, 1.0},
        // A full quarter circle of radius 0.5 / (pi/2): forward while turning.
        {"arc", 0.0, float(0.5), 0, float(Pi / 2), 1 / Pi, 1 / Pi, Pi / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RobotModel model;
        model.setPose({0.0, 0.0, c.phi});
        double clock = 0;
        run(model, c.vx, c.vy, c.omega, 1.0, &clock);
        EXPECT_NEAR(model.pose().x, c.dx, 1e-3);
        EXPECT_NEAR(model.pose().y, c.dy, 1e-3);
        // The remainder drops whole turns, so the check holds whether or not the model wraps its
        // heading.
        EXPECT_NEAR(std::remainder(model.pose().phi - c.phi - c.dphi, 2 * Pi), 0.0, 1e-6);
        EXPECT_NEAR(model.velocity()[0], c.vx, 1e-4);
        EXPECT_NEAR(model.velocity()[1], c.vy, 1e-4);
        EXPECT_FALSE(model.bumper());
    }
}

TEST(RobotModel, WallClosesTheBumperAndStopsTheDriveButNotTheSlide)
{
    RobotModel model;  // 6 m x 4 m, radius 0.2
    double clock = 0;
    // Five seconds at 1 m/s would cover 5 m, but the wall at x = 3 stops the centre one radius
    // short, at 2.8.
    run(model, 1.0f, 0, 0, 5.0, &clock);
    EXPECT_DOUBLE_EQ(model.pose().x, 2.8);
    EXPECT_TRUE(model.bumper());
    EXPECT_NEAR(model.velocity()[0], 0.0f, 1e-6) << "no progress into the wall";

    // Pushing into the wall while moving along it: only the slide happens.
    run(model, 0.5f, 0.5f, 0, 1.0, &clock);
    EXPECT_DOUBLE_EQ(model.pose().x, 2.8);
    EXPECT_NEAR(model.pose().y, 0.5, 1e-6);
    EXPECT_TRUE(model.bumper());

    // Backing off for 0.2 s at 0.5 m/s covers 0.1 m, from 2.8 to 2.7, which is enough to open the
    // bumper.
    run(model, -0.5f, 0, 0, 0.2, &clock);
    EXPECT_NEAR(model.pose().x, 2.7, 1e-6);
    EXPECT_FALSE(model.bumper());
}

TEST(RobotModel, DriveStopsOneSecondAfterTheLastCommand)
{
    RobotModel model;
    model.setVelocity(0.5f, 0, 0, 0.0);
    double clock = 0;
    for (; clock < 0.98; clock += 0.02) {
        model.step(0.02, clock + 0.02);
    }
    EXPECT_NEAR(model.velocity()[0], 0.5f, 1e-6);
    // This step begins within the second and ends beyond it. At 0.5 m/s its 40 ms are worth at
    // most 0.02 m, hence the tolerance of 0.021 below.
    model.step(0.04, 1.02);
    EXPECT_EQ(model.velocity()[0], 0.0f);
    const double x = model.pose().x;
    model.step(0.5, 1.52);
    EXPECT_EQ(model.pose().x, x);
    EXPECT_NEAR(x, 0.5, 0.021);
}

TEST(RobotModel, SensorsMeasureTheRoomByRayCasting)
{
    RobotModel model;
    model.setPose({2.5, 0.0, 0.0});
    const auto d = model.distances();
    EXPECT_NEAR(d[0], 0.3f, 1e-6) << "ahead: wall at 3, sensor on the rim at 2.7";
    EXPECT_NEAR(d[2], 0.8f, 1e-6) << "80 degrees: nothing within range";
    EXPECT_GT(RobotModel::distanceToVoltage(0.1f), RobotModel::distanceToVoltage(0.3f));

    model.setPose({0.0, 0.0, Pi / 2});
    const RobotModel::Scan scan = model.scan();
    // Beams are half a degree apart from -120 to 120 degrees, both ends included: 240 / 0.5 + 1 =
    // 481. Index 240 looks ahead, and 180 indices to either side make 90 degrees.
    ASSERT_EQ(scan.ranges.size(), 481u);
    EXPECT_NEAR(scan.ranges[240], 2.0f, 1e-5) << "straight ahead, facing +y";
    EXPECT_NEAR(scan.ranges[60], 3.0f, 1e-5) << "90 degrees right, towards +x";
    EXPECT_NEAR(scan.ranges[420], 3.0f, 1e-5) << "90 degrees left, towards -x";
    EXPECT_FLOAT_EQ(scan.angleMin, float(-120 * Pi / 180));
    EXPECT_FLOAT_EQ(scan.angleMax, float(120 * Pi / 180));

    // From a corner, the far corner is out of range: no echo there.
    model.setPose({-2.8, -1.8, 0.0});
    const RobotModel::Scan far = model.scan();
    // The far corner is 5.8 m along x and 3.8 m along y away, about 33.2 degrees to the left, so
    // this is beam 240 + 66 = 306. Its distance of about 6.9 m exceeds the 5.6 m limit checked
    // below.
    const int towardsFarCorner = 240 + int(std::lround(std::atan2(3.8, 5.8) * 180 / Pi / 0.5));
    EXPECT_EQ(far.ranges[size_t(towardsFarCorner)], 0.0f);
    EXPECT_EQ(far.intensities[size_t(towardsFarCorner)], 0.0f);
    for (float r : far.ranges) {
        EXPECT_TRUE(r == 0.0f || (r >= 0.05f && r <= 5.6f)) << r;
    }
}

TEST(RobotModel, InputsOutputsAndPower)
{
    RobotModel model;
    // The 2 and the -1 show how other values are read: 2 counts as on, -1 as off. The digital
    // inputs then mirror the outputs.
    const int outputs[8] = {1, 0, 2, -1, 0, 0, 1, 1};
    model.setDigitalOutputs(outputs, 8);
    const std::array<int, 8> expected = {1, 0, 1, 0, 0, 0, 1, 1};
    EXPECT_EQ(model.digitalInputs(), expected);
    const int relays[2] = {0, 1};
    model.setRelays(relays, 2);
    EXPECT_EQ(model.relays()[1], 1);

    for (double t : {0.0, 100.0, 3600.0}) {
        for (float v : model.analogInputs(t)) {
            EXPECT_GE(v, 0.5f);
            EXPECT_LE(v, 9.5f);
        }
    }
    EXPECT_NE(model.analogInputs(0)[0], model.analogInputs(5)[0]);
    EXPECT_FLOAT_EQ(model.batteryVoltage(0), 25.6f);
    EXPECT_LT(model.batteryVoltage(3600), model.batteryVoltage(0));
    EXPECT_FALSE(model.batteryLow(0));
    EXPECT_TRUE(model.batteryLow(4 * 3600));
    // Low from 3 h on (22 V), with 300 s left then.
    EXPECT_EQ(model.batteryLowShutdownCounter(3 * 3600 - 10), 0);
    EXPECT_NEAR(model.batteryLowShutdownCounter(3 * 3600 + 10), 290, 1);
    // After 100 hours the voltage rests at a floor instead of falling further.
    EXPECT_FLOAT_EQ(model.batteryVoltage(100 * 3600), 21.0f);
}

TEST(CameraRenderer, JpegOfTheViewChangesWithThePose)
{
    RobotModel model;
    CameraRenderer renderer(640, 480, 80);
    const QByteArray a = renderer.renderJpeg(model);
    ASSERT_GT(a.size(), 1000);
    // A JPEG stream starts with the marker FF D8 and ends with FF D9.
    EXPECT_EQ(a.left(2), QByteArray("\xFF\xD8"));
    EXPECT_EQ(a.right(2), QByteArray("\xFF\xD9"));
    // An unchanged pose must give the same bytes, otherwise the differences below would prove
    // nothing about the pose.
    EXPECT_EQ(renderer.renderJpeg(model), a);

    model.setPose({0.0, 0.0, 0.3});
    EXPECT_NE(renderer.renderJpeg(model), a);
    model.setPose({1.0, 0.0, 0.0});
    EXPECT_NE(renderer.renderJpeg(model), a);
}
