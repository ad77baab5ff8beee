/*
 * Turns a drive request body into three checked speeds or a refusal with its message. Parsing
 * comes first, then the elements are read, then the limits are checked, and outcome becomes
 * Accepted only after all three speeds pass. The speeds are already stored when a limit refuses
 * them, so callers must look at outcome before using them.
 */
#include "drivecommand.h"


#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>

namespace {

QString speedText(float value)
{
    // Six significant digits: 0.1f is written as 0.1, without the float's rounding tail.
    return QString::number(double(value), 'g', 6);
}

} // namespace

DriveCommand DriveCommand::parse(const QByteArray& body, const DriveLimits& limits)
{
    DriveCommand command;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        command.outcome = InvalidJson;
        command.error = QString("Invalid JSON: %1").arg(parseError.errorString());
        return command;
    }

    const QJsonArray speeds = document.array();
    command.vx = float(speeds.at(0).toDouble(0.0));
    command.vy = float(speeds.at(1).toDouble(0.0));
    command.omega = float(speeds.at(2).toDouble(0.0));

    const struct
    {
        const char* name;
        float value;
        float limit;
    } checks[] = {
        {"vx", command.vx, limits.vxmax},
        {"vy", command.vy, limits.vymax},
        {"omega", command.omega, limits.omegamax},
    };
    // With vxmax 1, the body [-1.5, 0, 0] ends here as "vx out of bounds : vx = -1.5 | limit = 1".
    for (const auto& check : checks) {
        // Written so that a speed that is no number (an overflow) is refused too.
        if (!(std::fabs(check.value) <= check.limit)) {
            command.outcome = OutOfBounds;
            command.error = QString("%1 out of bounds : %1 = %2 | limit = %3")
                                .arg(check.name, speedText(check.value), speedText(check.limit));
            return command;
        }
    }
    command.outcome = Accepted;
    return command;
}
