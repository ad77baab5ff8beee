#pragma once

#include <QByteArray>
#include <QString>

// Speed limits of the drive, read once from the settings.
struct DriveLimits
{
    float vxmax = 2.0f;
    float vymax = 2.0f;
    float omegamax = 3.0f;

    // Omnidrive/vxmax, Omnidrive/vymax, Omnidrive/omegamax (defaults 2, 2, 3);
    // a value that is not a number gives 0.
    static DriveLimits fromSettings();
    // One limit from its settings text: 0 when it is no number (NaN included,
    // since a NaN limit would let every speed through).
    static float limitFromText(const QString& text);
};

// A drive request body [vx, vy, omega] checked against the limits.
struct DriveCommand
{
    enum Outcome { Accepted, InvalidJson, OutOfBounds };

    Outcome outcome = InvalidJson;
    float vx = 0.0f;
    float vy = 0.0f;
    float omega = 0.0f;
    // For a refusal: the log message without the "Error: MyOmniDrive::setData - " head.
    QString error;

    // Missing elements and elements that are not numbers count as 0; a
    // document that is not an array counts as an empty one. The speeds are
    // checked in the order vx, vy, omega by absolute value; the first one
    // above its limit refuses the command.
    static DriveCommand parse(const QByteArray& body, const DriveLimits& limits);
};
