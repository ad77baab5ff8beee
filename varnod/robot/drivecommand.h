#pragma once

#include "options.h"

#include <QByteArray>
#include <QString>

// Speed limits of the drive (Omnidrive/vxmax, vymax, omegamax).
using DriveLimits = VarnodOptions::Drive;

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
