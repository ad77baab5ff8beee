// Bodies of the login, configuration and robot writes.

#include "accessmanager.h"
#include "configfile.h"
#include "configwriter.h"
#include "drivecommand.h"
#include "restartdaemons.h"
#include "settings.h"
#include "switchvalues.h"
#include "targets.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace fuzz {


// Input: the sid, a zero byte, then the body of "/data/login"; without a
// zero byte the whole input is the body and the sid is "fuzz". The input's
// length chooses which passwords are configured.
QString jsonLogin(Environment&, const QByteArray& input)
{
    const char* target = "json_login";
    // Only the first zero byte splits the input; later ones stay in the body. A zero byte at index
    // 0 gives an empty sid, for which no role above the default is expected below.
    const int zero = input.indexOf('\0');
    const QString sid = zero < 0 ? QStringLiteral("fuzz") : QString::fromUtf8(input.left(zero));
    const QByteArray body = zero < 0 ? input : input.mid(zero + 1);
    if (detail::refusedByDispatcher(body)) {
        return QString();
    }

    const QString adminPassword = QStringLiteral("adm-Secret1");
    const QString operatorPassword = QStringLiteral("op-Secret2");
    // The length counts the sid and the zero byte too. A remainder of 0 (say 6 bytes) configures
    // neither password, 1 (7 bytes) the administrator's alone, and 2 (8 bytes) both.
    const int variant = input.size() % 3;
    // Both keys are written on each run, since settings outlives the call and would otherwise
    // carry over the previous input's choice. This has to precede the AccessManager, which is
    // built from these values.
    settings.values.insert("Login/administrator", variant == 0 ? QString() : adminPassword);
    settings.values.insert("Login/operator", variant == 2 ? operatorPassword : QString());

    AccessManager access(VarnodOptions::fromSettings(settings.values).login);
    const int defaultRole = access.defaultRole();
    QueryMap query;
    query.insert(QStringLiteral("sid"), sid);
    QByteArray reply;
    if (!access.setData(body, query, reply)) {
        return detail::failure(target, "setData answered false");
    }
    const QJsonObject answer = QJsonDocument::fromJson(reply).object();
    const bool valid = detail::isJson(body);
    // The default passed to toBool() is the opposite of what is due, so a missing or non-boolean
    // success fails like a wrong one: for valid JSON it reads as false and differs from true.
    if (!answer.value("message").isString() || answer.value("success").toBool(!valid) != valid) {
        return detail::failure(target, "the reply is no message object with the right success");
    }

    // A role above the default needs its exact password and a sid.
    int expected = defaultRole;
    // The compared passwords are the constants, even in runs where the setting is empty. For those
    // runs the expectation relies on defaultRole already being at least the role concerned, which
    // skips the branch and leaves the default due.
    if (valid && !sid.isEmpty()) {
        const QJsonObject request = QJsonDocument::fromJson(body).object();
        const QString role = request.value("role").toString();
        const QString password = request.value("password").toString();
        if (role == "admin" && defaultRole < AccessManager::Admin && password == adminPassword) {
            expected = AccessManager::Admin;
        } else if (role == "operator" && defaultRole < AccessManager::Operator
                   && password == operatorPassword) {
            expected = AccessManager::Operator;
        }
    }
    if (access.role(sid) != expected) {
        return detail::failure(target, QString("role %1 where %2 was due").arg(access.role(sid)).arg(expected));
    }
    // The appended character makes a sid that differs from the one used, even when that is empty,
    // so a login must stay bound to its own sid.
    if (access.role(sid + QLatin1Char('x')) != defaultRole) {
        return detail::failure(target, "another sid's role changed");
    }
    return QString();
}

namespace {

// The restart name has to match the daemon check in jsonConfig. limit is separated by a space, and
// port has no web line above it.
const QByteArray driveConf =
    "#@restart command begin\n"
    "#@name drived\n"
    "#@cmd systemctl restart drived\n"
    "\n"
    "[drive]\n"
    "#@web selection slow fast\n"
    "speed=slow\n"
    "#@web int\n"
    "limit 2\n"
    "port=80\n";

// top stands before the first section header and so has an empty group. By the grammar in
// classifyReference(), "image = none" splits at the first space, giving the key image and the
// value "= none".
const QByteArray cameraConf =
    "; camera settings\n"
    "#@restart command begin\n"
    "#@name camerad\n"
    "top=1\n"
    "[camera]\n"
    "#@web selection 320 640\n"
    "width=320\n"
    "#@web fileselection /usr/share *.jpg\n"
    "image = none\n";

} // namespace

// Input: the body of a write of "/data/config" (and of "/data/restartdaemons",
// which finds no reload command configured). The folder holds drive.conf and
// camera.conf; beside it lie files of the same names that must not change.
QString jsonConfig(Environment& environment, const QByteArray& input)
{
    const char* target = "json_config";
    if (detail::refusedByDispatcher(input)) {
        return QString();
    }

    QDir dir(environment.configDir);
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        dir.remove(name);
    }
    if (!environment.writeFile("conf/drive.conf", driveConf)
        || !environment.writeFile("conf/camera.conf", cameraConf)
        || !environment.writeFile("outside.conf", "speed=slow\n")
        || !environment.writeFile("other/drive.conf", driveConf)) {
        return detail::failure(target, "cannot prepare the configuration folder");
    }
    // The snapshot has to follow the preparation and precede the writes; otherwise the prepared
    // files themselves would count as changes.
    const QMap<QString, QByteArray> before = detail::filesOutside(environment.root, environment.configDir);
    ConfigFile drive, camera;
    drive.read(environment.path("conf/drive.conf"));
    camera.read(environment.path("conf/camera.conf"));

    // "@CONF@" stands for the configuration folder, whose name changes from
    // run to run.
    const QByteArray body = QByteArray(input).replace("@CONF@", environment.configDir.toUtf8());
    QByteArray reply;
    const bool valid = detail::isJson(body);
    // The return value has to tell only whether the body parses. Valid JSON that is refused or
    // changes nothing still has to give true, with the details in the reply.
    if (writeConfigData(body, reply, VarnodOptions::fromSettings(settings.values).general.configPath) != valid) {
        return detail::failure(target, "writeConfigData does not answer by the validity of the JSON");
    }
    if (!reply.isEmpty()) {
        const QJsonObject answer = QJsonDocument::fromJson(reply).object();
        const QJsonArray daemons = answer.value("daemons").toArray();
        // A file left alone (a key that is not offered, ...) is named in
        // "message", beside the daemons of the files that did change.
        const bool refusal = answer.value("success") == QJsonValue(false)
                             && answer.value("message").toString().startsWith("Error: writeConfigData - ");
        // A refusal has three members, two of them success and message, and may carry an empty
        // daemon list. Other replies must have one member, and as the list must not be empty, that
        // member is daemons.
        if (answer.size() != (refusal ? 3 : 1) || (!refusal && daemons.isEmpty())) {
            return detail::failure(target, "the reply is no daemon list");
        }
        for (const QJsonValue& daemon : daemons) {
            if (daemon.toString() != "drived" && daemon.toString() != "camerad") {
                return detail::failure(target, "the reply names an unknown daemon");
            }
        }
    }
    if (restartDaemons(body, VarnodOptions::fromSettings(settings.values).general.reloadConfig)) {
        return detail::failure(target, "restartDaemons succeeded without a reload command");
    }

    // Files keep their keys and restart names; nothing but backups appears.
    for (const auto& [name, original] : {std::pair<QString, const ConfigFile*>{"drive.conf", &drive},
                                         std::pair<QString, const ConfigFile*>{"camera.conf", &camera}}) {
        // The file is parsed again from disk and compared with the state read before the write.
        // Values are left out, because changing them is what the request is for.
        ConfigFile now;
        if (!now.read(environment.configDir + QLatin1Char('/') + name)) {
            return detail::failure(target, name + " is gone");
        }
        if (now.keys() != original->keys() || now.name != original->name) {
            return detail::failure(target, name + " changed its keys or its name");
        }
    }
    const QStringList allowed = {"camera.conf", "camera.conf.bak", "drive.conf", "drive.conf.bak"};
    for (const QString& name : dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (!allowed.contains(name)) {
            return detail::failure(target, "a file was left in the configuration folder: " + name);
        }
    }
    if (detail::filesOutside(environment.root, environment.configDir) != before) {
        return detail::failure(target, "a file outside the configuration folder changed");
    }
    return QString();
}

// Input: the body of a write of "/data/omnidrive", "/data/digitaloutputarray"
// or "/data/relayarray".
QString jsonRobot(Environment&, const QByteArray& input)
{
    const char* target = "json_robot";
    if (detail::refusedByDispatcher(input)) {
        return QString();
    }
    const bool valid = detail::isJson(input);

    const DriveLimits limits;
    const DriveCommand command = DriveCommand::parse(input, limits);
    // Equality is the failing case: valid JSON reported as InvalidJson compares true with true,
    // and invalid JSON with another outcome false with false.
    if ((command.outcome == DriveCommand::InvalidJson) == valid) {
        return detail::failure(target, "the drive command does not answer by the validity of the JSON");
    }
    // The bounds are tested as a negated <= rather than as >, because a NaN fails either
    // comparison; this way it counts as beyond the limits instead of slipping through.
    if (command.outcome == DriveCommand::Accepted
        && !(std::fabs(command.vx) <= limits.vxmax && std::fabs(command.vy) <= limits.vymax
             && std::fabs(command.omega) <= limits.omegamax)) {
        return detail::failure(target, "a drive command beyond the limits is accepted");
    }
    if (command.outcome != DriveCommand::Accepted && command.error.isEmpty()) {
        return detail::failure(target, "a refused drive command has no message");
    }

    for (int count : {8, 2}) {
        const SwitchValues values = SwitchValues::parse(input, count);
        if ((values.outcome == SwitchValues::InvalidJson) == valid) {
            return detail::failure(target, "the switch values do not answer by the validity of the JSON");
        }
        // Accepted values number exactly count and are 0 or 1; with another outcome the list has
        // to be empty, so a partly parsed body leaves nothing behind.
        if (values.outcome == SwitchValues::Accepted) {
            if (int(values.values.size()) != count) {
                return detail::failure(target, "accepted switch values of the wrong count");
            }
            for (int value : values.values) {
                if (value != 0 && value != 1) {
                    return detail::failure(target, "a switch value other than 0 or 1");
                }
            }
        } else if (!values.values.empty()) {
            return detail::failure(target, "refused switch values carry values");
        }
    }
    return QString();
}

} // namespace fuzz
