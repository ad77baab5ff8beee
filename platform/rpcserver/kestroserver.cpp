/*
 * Connects a simulated robot to the generic RPC server. Client messages change the model through
 * handleMessage(), while the step timer advances it and sends states and scans; a second timer
 * sends camera images while somebody subscribes. Both timers, the messages and the model share the
 * server's thread and the clock behind now(). init() must run before anything moves, since it
 * reads the parameters, rebuilds the model and starts the stepping. stepSeq_ and lastStep_ tie
 * each state and scan to the step it came from.
 */
#include "zor/kestro/rpc/server.h"

#include "zor/kestro/rpc/camerarenderer.h"
#include "zor/kestro/rpc/codec.h"
#include "zor/kestro/rpc/ratetimer.h"
#include "zor/rpc/protocol.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

namespace zor {
namespace kestro {
namespace rpc {

namespace proto = zor::rpc::protocol;

namespace {

// Version of each simulated charger's firmware.
constexpr int ChargerVersions[RobotModel::NumChargers][3] = {{2, 3, 1}, {2, 3, 4}};
// Only reported to clients in clientReady(); nothing in the simulation reads these two.
constexpr double WheelRadius = 0.04;
constexpr double GearRatio = 16.0;

} // namespace

// The model exists from here on with default settings, so robot() is valid before init(). The
// timers are children of the server and are only connected here: init() starts the stepping, a
// camera subscription the images.
Server::Server(QObject* parent)
    : zor::rpc::Server(parent),
      model_(std::make_unique<RobotModel>()),
      stepTimer_(new RateTimer(this)),
      cameraTimer_(new RateTimer(this))
{
    clock_.start();
    connect(stepTimer_, &RateTimer::tick, this, &Server::step);
    connect(cameraTimer_, &RateTimer::tick, this, &Server::sendCameraImage);

    QJsonObject controller{{QStringLiteral("controller"), QStringLiteral("simulated")},
                           {QStringLiteral("firmware"), QStringLiteral("1.4.2")},
                           {QStringLiteral("serial"), QStringLiteral("SIM-0001")},
                           {QStringLiteral("chargers"), RobotModel::NumChargers}};
    controllerInfo_ = QJsonDocument(controller).toJson(QJsonDocument::Compact);
    QJsonObject toolCharger{{QStringLiteral("present"), true},
                            {QStringLiteral("state"), QStringLiteral("idle")},
                            {QStringLiteral("voltage"), 12.6},
                            {QStringLiteral("firmware"), QStringLiteral("0.9.1")}};
    toolChargerInfo_ = QJsonDocument(toolCharger).toJson(QJsonDocument::Compact);
}

// Defined here because the header only forward-declares CameraRenderer, and unique_ptr needs the
// complete type to delete it.
Server::~Server() = default;

bool Server::init()
{
    bool ok = zor::rpc::Server::init();
    // Reads one numeric parameter. An absent one quietly gives the fallback; a malformed or
    // out-of-range one is logged, gives the fallback and makes init() return false, though the
    // setup still runs to its end.
    auto number = [this, &ok](const char* name, double fallback, double minimum, double maximum) {
        const QVariant value = getParameter(QLatin1String(name));
        if (!value.isValid()) {
            return fallback;
        }
        bool isNumber = false;
        const double n = value.toString().trimmed().toDouble(&isNumber);
        // Written as a negated range test so that NaN, which fails every comparison, is rejected
        // too.
        if (!isNumber || !(n >= minimum && n <= maximum)) {
            emit log(QStringLiteral("Error: zor::kestro::rpc::Server::init - %1 = \"%2\" is not "
                                    "a number from %3 to %4; using %5")
                         .arg(QLatin1String(name), value.toString())
                         .arg(minimum)
                         .arg(maximum)
                         .arg(fallback),
                     0);
            ok = false;
            return fallback;
        }
        return n;
    };

    RobotModel::Config config;
    config.roomWidth = number("~/Room/width", config.roomWidth, 1.0, 1000.0);
    config.roomDepth = number("~/Room/depth", config.roomDepth, 1.0, 1000.0);
    // The largest radius, 0.45, stays below half of the smallest room side, 0.5, so the robot fits
    // into any accepted room.
    config.robotRadius = number("~/Robot/radius", config.robotRadius, 0.05, 0.45);
    // The parameter is in milliseconds, the model counts in seconds: 1000 becomes 1.0.
    config.driveTimeout = number("~/Drive/timeout", 1000.0, 10.0, 60000.0) / 1000.0;
    // The new model takes over only the pose; outputs, relays and the commanded velocity start
    // afresh.
    const RobotModel::Pose pose = model_->pose();
    model_ = std::make_unique<RobotModel>(config);
    model_->setPose(pose);

    stepTimer_->setRate(number("~/Simulation/rate", 50.0, 1.0, 1000.0));
    // The scanner scans at steps: at most one scan a step.
    scanRate_ = std::min(number("~/Scanner/rate", 10.0, 0.1, 100.0), stepTimer_->rate());
    cameraFps_ = number("~/Camera/fps", 15.0, 0.1, 240.0);
    cameraTimer_->setRate(cameraFps_);
    cameraWidth_ = int(number("~/Camera/width", 640, 16, 4096));
    cameraHeight_ = int(number("~/Camera/height", 480, 16, 4096));
    cameraQuality_ = int(number("~/Camera/quality", 80, 1, 100));
    // Dropped so that the next image creates a renderer with the new size and quality.
    camera_.reset();

    // Without this the first step would integrate over all the time since the constructor started
    // the clock.
    lastStep_ = now();
    stepTimer_->start();
    emit log(QStringLiteral("Simulated robot: %1 Hz, room %2 m x %3 m, camera %4x%5 at %6 fps, "
                            "scanner at %7 Hz")
                 .arg(stepTimer_->rate())
                 .arg(config.roomWidth)
                 .arg(config.roomDepth)
                 .arg(cameraWidth_)
                 .arg(cameraHeight_)
                 .arg(cameraFps_)
                 .arg(scanRate_),
             1);
    return ok;
}

void Server::set_zor_kestro_rpc_set_log_level_enabled(bool enabled)
{
    logLevelEnabled_ = enabled;
}

void Server::setVelocityCommandObserver(std::function<void(const VelocityCommand&)> observer)
{
    velocityObserver_ = std::move(observer);
}

// Seconds since construction. Commands, steps and stamps must all use this time base, because the
// model compares the time of a command with the time of a step for its watchdog.
double Server::now() const
{
    return double(clock_.nsecsElapsed()) / 1e9;
}

void Server::handleMessage(quint64 clientId, const QString& type, const QCborMap& message)
{
    // Decodes a list of switch values, at most max of them. On failure it logs and returns false,
    // and the caller leaves the current outputs or relays as they are.
    auto switchValues = [this, &type, &message](unsigned max, std::vector<int>* values) {
        QString error;
        if (codec::decodeSwitches(message, max, values, &error)) {
            return true;
        }
        emit log(QStringLiteral("Error: zor::kestro::rpc::Server::handleMessage - ignoring a "
                                "malformed \"%1\" message: %2")
                     .arg(type, error),
                 0);
        return false;
    };

    if (type == QLatin1String(proto::type::Velocity)) {
        codec::Velocity velocity;
        QString error;
        if (!codec::decodeVelocity(message, &velocity, &error)) {
            emit log(QStringLiteral("Error: zor::kestro::rpc::Server::handleMessage - malformed "
                                    "velocity command (%1); drive stopped")
                         .arg(error),
                     0);
            // A bad velocity command stops the robot, whereas other malformed messages are just
            // ignored: carrying on with the previous velocity would be the riskier reading.
            model_->stop();
            return;
        }
        VelocityCommand command;
        command.vx = velocity.vx;
        command.vy = velocity.vy;
        command.omega = velocity.omega;
        command.clientStamp = velocity.stamp;
        // Infinity or NaN would be integrated into the pose and spoil every later step, so these
        // values must not reach setVelocity().
        if (!std::isfinite(command.vx) || !std::isfinite(command.vy)
            || !std::isfinite(command.omega)) {
            emit log(QStringLiteral("Error: zor::kestro::rpc::Server::handleMessage - velocity "
                                    "that is not a number; drive stopped"),
                     0);
            model_->stop();
            return;
        }
        model_->setVelocity(command.vx, command.vy, command.omega, now());
        // The latest sender becomes the owner, even if it sent zero velocity; clientGone() relies
        // on this.
        driveOwner_ = clientId;
        if (velocityObserver_) {
            velocityObserver_(command);
        }
    } else if (type == QLatin1String(proto::type::DigitalOutputs)) {
        std::vector<int> values;
        if (switchValues(RobotModel::NumDigitalOutputs, &values)) {
            model_->setDigitalOutputs(values.data(), int(values.size()));
        }
    } else if (type == QLatin1String(proto::type::Relays)) {
        std::vector<int> values;
        if (switchValues(RobotModel::NumRelays, &values)) {
            model_->setRelays(values.data(), int(values.size()));
        }
    } else if (type == QLatin1String(proto::type::StateInterval)) {
        int interval = 0;
        QString error;
        if (!codec::decodeStateInterval(message, &interval, &error)) {
            emit log(QStringLiteral("Error: zor::kestro::rpc::Server::handleMessage - ignoring a "
                                    "malformed \"%1\" message: %2")
                         .arg(type, error),
                     0);
            return;
        }
        // Only clients that clientReady() entered can set an interval. Using find() instead of
        // operator[] avoids adding an entry for an unknown id, which step() would then try to
        // serve.
        const auto client = stateIntervals_.find(clientId);
        if (client != stateIntervals_.end()) {
            client->second = interval;
            emit log(QStringLiteral("Client %1 wants the state every %2 ms").arg(clientId).arg(interval), 2);
        }
    } else if (type == QLatin1String(proto::type::LogLevel)) {
        // A missing or non-numeric level reads as -1.
        const int level = int(message.value(QStringLiteral("level")).toInteger(-1));
        if (!logLevelEnabled_) {
            emit log(QStringLiteral("Client %1 may not set the log level").arg(clientId), 1);
            return;
        }
        emit log(QStringLiteral("Client %1 sets the log level to %2").arg(clientId).arg(level), 1);
        emit logLevelChanged(level);
    } else {
        zor::rpc::Server::handleMessage(clientId, type, message);
    }
}

// Sends the fixed descriptions first, then one state, so that the client has a full picture
// without waiting for a step. None of these frames is droppable. The interval entry comes last and
// makes step() include the client from then on, at every step until it asks for fewer.
void Server::clientReady(quint64 clientId)
{
    codec::Robot robot;
    robot.rb = model_->config().robotRadius;
    robot.rw = WheelRadius;
    robot.gear = GearRatio;
    for (size_t i = 0; i < robot.chargerVersions.size(); ++i) {
        std::copy(std::begin(ChargerVersions[i]), std::end(ChargerVersions[i]),
                  robot.chargerVersions[i].begin());
    }
    sendTo(clientId, proto::encodeFrame(codec::encodeRobot(robot)));
    sendTo(clientId, proto::encodeFrame(
                         codec::encodeInfo({codec::Info::Controller, controllerInfo_})));
    sendTo(clientId, proto::encodeFrame(
                         codec::encodeInfo({codec::Info::ToolCharger, toolChargerInfo_})));
    sendTo(clientId, stateFrame());
    stateIntervals_[clientId] = 0;
}

void Server::clientGone(quint64 clientId)
{
    stateIntervals_.erase(clientId);
    // Only the departure of the last commander matters. If client 3 drove and client 5 took over,
    // the robot keeps going when 3 leaves and stops when 5 does. Ids start at 1, so 0 can mean
    // that there is no owner.
    if (clientId == driveOwner_) {
        // Nobody is left to stop a robot that this client set moving.
        model_->stop();
        driveOwner_ = 0;
        emit log(QStringLiteral("Drive stopped: its client %1 disconnected").arg(clientId), 1);
    }
}

void Server::subscriptionsChanged(const QString& topic)
{
    if (topic == QLatin1String(proto::topic::Camera)) {
        const bool wanted = subscriberCount(topic) > 0;
        // The isActive() checks keep a second subscriber from restarting the timer and disturbing
        // its schedule.
        if (wanted && !cameraTimer_->isActive()) {
            cameraTimer_->start();
        } else if (!wanted && cameraTimer_->isActive()) {
            cameraTimer_->stop();
            // Frees the encoder and the pixel buffer, 921600 bytes at 640x480, until somebody
            // subscribes again.
            camera_.reset();
        }
    } else if (topic == QLatin1String(proto::topic::Scan)) {
        // Scans have no timer of their own; step() looks at this flag.
        scanning_ = subscriberCount(topic) > 0;
    }
}

void Server::step()
{
    const double t = now();
    // Uses the measured time, not the nominal period, so a late tick moves the robot
    // correspondingly further. lastStep_ and stepSeq_ must be updated before anything is sent, as
    // the frames below read them.
    model_->step(t - lastStep_, t);
    lastStep_ = t;
    ++stepSeq_;
    // Scans and the states of clients that want fewer go out at steps
    // counted from the first, so that where their rates meet (10 scans and
    // a state every 100 ms at 50 Hz) they leave together and such a client
    // wakes once for both.
    if (scanning_ && scanDue(stepSeq_)) {
        sendScan();
    }
    QByteArray frame;  // made once, when the first client is due
    for (const auto& [clientId, intervalMs] : stateIntervals_) {
        if (stepSeq_ % stepsPerState(intervalMs) != 0) {
            continue;
        }
        if (frame.isNull()) {
            frame = stateFrame();
        }
        // Droppable: a slow client misses states instead of piling up old ones.
        sendTo(clientId, frame, true);
    }
}

// Spreads the scans evenly over the steps even if the rates don't divide. At 15 scans and 50 steps
// a second perStep is 0.3, so steps 4, 7 and 10 are due: three in ten. The step must be at least
// 1, because step - 1 is unsigned.
bool Server::scanDue(quint64 step) const
{
    // Whether the count of scans due so far grows at this step.
    const double perStep = scanRate_ / stepTimer_->rate();
    // The small addend keeps a product that rounding leaves just under a whole number from
    // delaying its scan by a step.
    const auto scansBy = [perStep](quint64 s) { return std::floor(double(s) * perStep + 1e-9); };
    return scansBy(step) > scansBy(step - 1);
}

quint64 Server::stepsPerState(int intervalMs) const
{
    // At 50 Hz, 100 ms gives 5 steps and 30 ms gives 1.5, rounded to 2. An interval of 0 gives 1,
    // which also protects the modulo in step() from a zero divisor.
    return quint64(std::max<qint64>(1, qRound64(intervalMs * stepTimer_->rate() / 1000.0)));
}

QByteArray Server::stateFrame() const
{
    // The time of the last step, not now(), so that the stamp and the time-dependent readings
    // belong to the same moment as the pose.
    const double t = lastStep_;
    codec::Sensors s;
    s.seq = stepSeq_;
    s.stamp = quint64(t * 1000);
    const RobotModel::Pose pose = model_->pose();
    const auto v = model_->velocity();
    s.x = pose.x, s.y = pose.y, s.phi = pose.phi;
    s.vx = v[0], s.vy = v[1], s.omega = v[2];
    s.bumper = model_->bumper();
    s.ain = model_->analogInputs(t);
    s.din = model_->digitalInputs();
    s.dout = model_->digitalOutputs();
    s.relays = model_->relays();
    s.dist = model_->distances();
    // Converted from the distances already stored, so both arrays describe the same measurement.
    for (size_t i = 0; i < s.dist.size(); ++i) {
        s.distv[i] = RobotModel::distanceToVoltage(s.dist[i]);
    }
    s.voltage = model_->batteryVoltage(t);
    s.current = model_->current();
    s.extPower = false;
    s.numChargers = RobotModel::NumChargers;
    s.batteryType = "Li-Ion 24 V";
    s.batteryLow = model_->batteryLow(t);
    s.batteryLowShutdownCounter = model_->batteryLowShutdownCounter(t);
    for (int i = 0; i < RobotModel::NumChargers; ++i) {
        const RobotModel::ChargerReading c = model_->charger(i, t);
        codec::Sensors::Charger& charger = s.chargers[size_t(i)];
        charger.time = c.time;
        charger.voltage = c.batteryVoltage;
        charger.current = c.chargingCurrent;
        charger.temp1 = c.bat1temp;
        charger.temp2 = c.bat2temp;
        charger.stateNumber = c.stateNumber;
        charger.state = c.state;
    }
    return proto::encodeFrame(codec::encodeState(s));
}

void Server::sendCameraImage()
{
    // Created with the first image after a subscription or after init(), using the current
    // settings.
    if (!camera_) {
        camera_ = std::make_unique<CameraRenderer>(cameraWidth_, cameraHeight_, cameraQuality_);
    }
    const QByteArray jpeg = camera_->renderJpeg(*model_);
    // A failed image uses up no sequence number, and the next tick tries again with the same
    // renderer.
    if (jpeg.isEmpty()) {
        emit log(QStringLiteral("Error: zor::kestro::rpc::Server::sendCameraImage - %1")
                     .arg(camera_->errorString()),
                 0);
        return;
    }
    const codec::Image image{++imageSeq_,          quint64(now() * 1000), unsigned(camera_->width()),
                             unsigned(camera_->height()), cameraFps_,           jpeg};
    // Counts deliveries, not pictures: one image reaching two subscribers adds 2, while imageSeq_
    // grows by 1.
    imagesSent_ += quint64(publish(QString::fromLatin1(proto::topic::Camera),
                                   proto::encodeFrame(codec::encodeImage(image))));
}

void Server::sendScan()
{
    const RobotModel::Scan scan = model_->scan();
    const double scanTime = 1.0 / scanRate_;
    codec::Scan message;
    message.seq = unsigned(++scanSeq_);
    message.stamp = unsigned(quint64(lastStep_ * 1000));  // the step's; wraps like the client's 32 bits
    message.angle_min = scan.angleMin;
    message.angle_max = scan.angleMax;
    message.angle_increment = scan.angleIncrement;
    // Time between neighbouring ranges, as if the beam turned a full circle per scan. For 240
    // degrees, 481 ranges and 10 Hz this is 0.1 s * 2/3 / 480, about 0.14 ms. The lower bound of 1
    // avoids a division by zero for a single range.
    message.time_increment = float(scanTime * (scan.angleMax - scan.angleMin) / (2 * M_PI)
                                   / std::max<size_t>(1, scan.ranges.size() - 1));
    message.scan_time = float(scanTime);
    message.range_min = scan.rangeMin;
    message.range_max = scan.rangeMax;
    message.ranges = scan.ranges;
    message.intensities = scan.intensities;
    // As with images, this adds one for each subscriber reached.
    scansSent_ += quint64(publish(QString::fromLatin1(proto::topic::Scan),
                                  proto::encodeFrame(codec::encodeScan(message))));
}

} // namespace rpc
} // namespace kestro
} // namespace zor
