#include "drivecommand.h"
#include "qt_print.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(DriveCommand, SpeedsAndLimitChecks)
{
    const DriveLimits defaults; // 2, 2, 3
    const struct
    {
        const char* body;
        DriveCommand::Outcome outcome;
        float vx, vy, omega; // checked when accepted
        const char* error;   // checked when refused
    } cases[] = {
        {"[0.5]", DriveCommand::Accepted, 0.5f, 0, 0, ""},
        {"[]", DriveCommand::Accepted, 0, 0, 0, ""},
        {"{}", DriveCommand::Accepted, 0, 0, 0, ""},
        {R"({"vx": 1})", DriveCommand::Accepted, 0, 0, 0, ""},
        {R"(["1", true, null, 7])", DriveCommand::Accepted, 0, 0, 0, ""},
        {"[0.2, 0, 0.5]", DriveCommand::Accepted, 0.2f, 0, 0.5f, ""},
        {"[2, -2, 3]", DriveCommand::Accepted, 2, -2, 3, ""},
        {"[2.0001, 0, 0]", DriveCommand::OutOfBounds, 0, 0, 0,
         "vx out of bounds : vx = 2.0001 | limit = 2"},
        {"[-2.5, 0, 0]", DriveCommand::OutOfBounds, 0, 0, 0,
         "vx out of bounds : vx = -2.5 | limit = 2"},
        {"[0, 3, 9]", DriveCommand::OutOfBounds, 0, 0, 0,
         "vy out of bounds : vy = 3 | limit = 2"},
        {"[0, 0, -3.25]", DriveCommand::OutOfBounds, 0, 0, 0,
         "omega out of bounds : omega = -3.25 | limit = 3"},
        {"[0.1234567, 0, 9.87654321]", DriveCommand::OutOfBounds, 0, 0, 0,
         "omega out of bounds : omega = 9.87654 | limit = 3"},
        // Too big for a float: infinite, and refused.
        {"[1e39, 0, 0]", DriveCommand::OutOfBounds, 0, 0, 0,
         "vx out of bounds : vx = inf | limit = 2"},
    };
    for (const auto& c : cases) {
        const DriveCommand command = DriveCommand::parse(c.body, defaults);
        ASSERT_EQ(command.outcome, c.outcome) << c.body;
        if (c.outcome == DriveCommand::Accepted) {
            EXPECT_EQ(command.vx, c.vx) << c.body;
            EXPECT_EQ(command.vy, c.vy) << c.body;
            EXPECT_EQ(command.omega, c.omega) << c.body;
        } else {
            EXPECT_EQ(command.error, QString(c.error)) << c.body;
        }
    }
}

TEST(DriveCommand, InvalidJsonIsNotAnOutOfBoundsRefusal)
{
    for (const char* body : {"", "0.5", "[0.5", "vx=1"}) {
        const DriveCommand command = DriveCommand::parse(body, DriveLimits());
        EXPECT_EQ(command.outcome, DriveCommand::InvalidJson) << body;
        EXPECT_TRUE(command.error.startsWith("Invalid JSON: ")) << command.error.toStdString();
        EXPECT_GT(command.error.size(), QString("Invalid JSON: ").size());
    }
}

TEST(DriveLimits, FromSettingsWithDefaultsAndTextsThatAreNoNumbers)
{
    settings.values.clear();
    DriveLimits limits = DriveLimits::fromSettings();
    EXPECT_EQ(limits.vxmax, 2.0f);
    EXPECT_EQ(limits.vymax, 2.0f);
    EXPECT_EQ(limits.omegamax, 3.0f);

    settings.values["Omnidrive/vxmax"] = "fast";
    settings.values["Omnidrive/vymax"] = "0.25";
    settings.values["Omnidrive/omegamax"] = "nan";
    limits = DriveLimits::fromSettings();
    settings.values.clear();
    EXPECT_EQ(limits.vxmax, 0.0f);
    EXPECT_EQ(limits.vymax, 0.25f);
    EXPECT_EQ(limits.omegamax, 0.0f);

    // A zero limit refuses every nonzero speed on its axis but lets 0 through.
    EXPECT_EQ(DriveCommand::parse("[0, 0.25, 0]", limits).outcome, DriveCommand::Accepted);
    EXPECT_EQ(DriveCommand::parse("[0.001, 0, 0]", limits).error,
              QString("vx out of bounds : vx = 0.001 | limit = 0"));
    EXPECT_EQ(DriveCommand::parse("[0, 0, 0.5]", limits).outcome, DriveCommand::OutOfBounds);
}

} // namespace
