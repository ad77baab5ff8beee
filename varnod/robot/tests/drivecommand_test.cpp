/*
 * Feeds request bodies to DriveCommand::parse and checks the outcome together with the speeds or
 * the exact error text. One test takes bodies that are valid JSON and ends in acceptance or a
 * limit refusal; the other takes bodies the parser itself rejects. Both use the default limits.
 */
#include "drivecommand.h"
#include "qt_print.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(DriveCommand, SpeedsAndLimitChecks)
{
    // [2, -2, 3] lies exactly on these limits and passes, while 2.0001 does not: a limit is itself
    // allowed and applies to both directions.
    const DriveLimits defaults; // 2, 2, 3
    const struct
    {
        const char* body;
        DriveCommand::Outcome outcome;
        // Elements that are missing or not numbers count as 0, and those after the third are
        // ignored, so [0.5] drives at 0.5, 0, 0.
        float vx, vy, omega; // checked when accepted
        // The speeds are checked in the order vx, vy, omega and the first failure is reported: [0,
        // 3, 9] breaks two limits but names only vy. Numbers appear with six significant digits,
        // so 9.87654321 reads 9.87654.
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
        // Ends the test on a mismatch, since the outcome decides which of the fields below mean
        // anything.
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
    // A bare 0.5 is among them because the parser expects an array or an object at the top level.
    for (const char* body : {"", "0.5", "[0.5", "vx=1"}) {
        const DriveCommand command = DriveCommand::parse(body, DriveLimits());
        EXPECT_EQ(command.outcome, DriveCommand::InvalidJson) << body;
        EXPECT_TRUE(command.error.startsWith("Invalid JSON: ")) << command.error.toStdString();
        // Longer than the prefix alone, so the parser's own message must follow it.
        EXPECT_GT(command.error.size(), QString("Invalid JSON: ").size());
    }
}

} // namespace
