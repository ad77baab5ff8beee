#include "zor/kestro/rpc/server.h"

#include "zor/kestro/rpc/camerarenderer.h"
#include "zor/kestro/rpc/ratetimer.h"
#include "zor/rpc/protocol.h"

#include <QCborArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace zor {
namespace kestro {
namespace rpc {

namespace proto = zor::rpc::protocol;

namespace {

const QString T = QStringLiteral("t");

QCborMap typed(const char* type)
{
    QCborMap map;
    map.insert(T, QString::fromLatin1(type));
    return map;
}

template <typename Array>
QCborArray toCbor(const Array& values)
{
    QCborArray array;
    for (const auto& v : values) {
        array.append(v);
    }
    return array;
}

// Version of each simulated charger's firmware.
constexpr int ChargerVersions[RobotModel::NumChargers][3] = {{2, 3, 1}, {2, 3, 4}};
constexpr double WheelRadius = 0.04;
constexpr double GearRatio = 16.0;

} // namespace

Server::Server(QObject* parent)
    : zor::rpc::Server(parent),
      model_(std::make_unique<RobotModel>()),
      stepTimer_(new RateTimer(this)),
      cameraTimer_(new RateTimer(this)),
      scanTimer_(new RateTimer(this))
{
    clock_.start();
    connect(stepTimer_, &RateTimer::tick, this, &Server::step);
    connect(cameraTimer_, &RateTimer::tick, this, &Server::sendCameraImage);
    connect(scanTimer_, &RateTimer::tick, this, &Server::sendScan);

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

Server::~Server() = default;

bool Server::init()
{
    bool ok = zor::rpc::Server::init();
    auto number = [this, &ok](const char* name, double fallback, double minimum, double maximum) {
        const QVariant value = getParameter(QLatin1String(name));
        if (!value.isValid()) {
            return fallback;
        }
        bool isNumber = false;
        const double n = value.toString().trimmed().toDouble(&isNumber);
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
    config.robotRadius = number("~/Robot/radius", config.robotRadius, 0.05, 0.45);
    config.driveTimeout = number("~/Drive/timeout", 1000.0, 10.0, 60000.0) / 1000.0;
    const RobotModel::Pose pose = model_->pose();
    model_ = std::make_unique<RobotModel>(config);
    model_->setPose(pose);

    stepTimer_->setRate(number("~/Simulation/rate", 50.0, 1.0, 1000.0));
    scanTimer_->setRate(number("~/Scanner/rate", 10.0, 0.1, 100.0));
    cameraFps_ = number("~/Camera/fps", 15.0, 0.1, 240.0);
    cameraTimer_->setRate(cameraFps_);
    cameraWidth_ = int(number("~/Camera/width", 640, 16, 4096));
    cameraHeight_ = int(number("~/Camera/height", 480, 16, 4096));
    cameraQuality_ = int(number("~/Camera/quality", 80, 1, 100));
    camera_.reset();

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
                 .arg(scanTimer_->rate()),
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

double Server::now() const
{
    return double(clock_.nsecsElapsed()) / 1e9;
}

void Server::handleMessage(quint64 clientId, const QString& type, const QCborMap& message)
{
    auto intValues = [&message](int max, int* out) {
        const QCborArray array = message.value(QStringLiteral("values")).toArray();
        const int count = std::min(int(array.size()), max);
        for (int i = 0; i < count; ++i) {
            out[i] = array.at(i).isBool() ? int(array.at(i).toBool())
                                          : int(array.at(i).toInteger(0));
        }
        return count;
    };

    if (type == QLatin1String(proto::type::Velocity)) {
        VelocityCommand command;
        command.vx = float(message.value(QStringLiteral("vx")).toDouble());
        command.vy = float(message.value(QStringLiteral("vy")).toDouble());
        command.omega = float(message.value(QStringLiteral("omega")).toDouble());
        const QCborValue stamp = message.value(QStringLiteral("ts"));
        command.clientStamp = stamp.isInteger() ? stamp.toInteger() : -1;
        if (!std::isfinite(command.vx) || !std::isfinite(command.vy)
            || !std::isfinite(command.omega)) {
            emit log(QStringLiteral("Error: zor::kestro::rpc::Server::handleMessage - velocity "
                                    "that is not a number; drive stopped"),
                     0);
            model_->stop();
            return;
        }
        model_->setVelocity(command.vx, command.vy, command.omega, now());
        driveOwner_ = clientId;
        if (velocityObserver_) {
            velocityObserver_(command);
        }
    } else if (type == QLatin1String(proto::type::DigitalOutputs)) {
        int values[RobotModel::NumDigitalOutputs];
        model_->setDigitalOutputs(values, intValues(RobotModel::NumDigitalOutputs, values));
    } else if (type == QLatin1String(proto::type::Relays)) {
        int values[RobotModel::NumRelays];
        model_->setRelays(values, intValues(RobotModel::NumRelays, values));
    } else if (type == QLatin1String(proto::type::LogLevel)) {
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

void Server::clientReady(quint64 clientId)
{
    QCborMap robot = typed(proto::type::Robot);
    robot.insert(QStringLiteral("rb"), model_->config().robotRadius);
    robot.insert(QStringLiteral("rw"), WheelRadius);
    robot.insert(QStringLiteral("gear"), GearRatio);
    QCborArray versions;
    for (const auto& v : ChargerVersions) {
        versions.append(QCborArray{v[0], v[1], v[2]});
    }
    robot.insert(QStringLiteral("chargerversions"), versions);
    sendTo(clientId, proto::encodeFrame(robot));

    for (const auto& [which, text] : {std::make_pair("controller", &controllerInfo_),
                                      std::make_pair("toolcharger", &toolChargerInfo_)}) {
        QCborMap info = typed(proto::type::Info);
        info.insert(QStringLiteral("which"), QString::fromLatin1(which));
        info.insert(QStringLiteral("json"), *text);
        sendTo(clientId, proto::encodeFrame(info));
    }
    sendTo(clientId, stateFrame());
}

void Server::clientGone(quint64 clientId)
{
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
        if (wanted && !cameraTimer_->isActive()) {
            cameraTimer_->start();
        } else if (!wanted && cameraTimer_->isActive()) {
            cameraTimer_->stop();
            camera_.reset();
        }
    } else if (topic == QLatin1String(proto::topic::Scan)) {
        const bool wanted = subscriberCount(topic) > 0;
        if (wanted && !scanTimer_->isActive()) {
            scanTimer_->start();
        } else if (!wanted && scanTimer_->isActive()) {
            scanTimer_->stop();
        }
    }
}

void Server::step()
{
    const double t = now();
    model_->step(t - lastStep_, t);
    lastStep_ = t;
    ++stepSeq_;
    publish(QString(), stateFrame());
}

QByteArray Server::stateFrame() const
{
    const double t = lastStep_;
    QCborMap state = typed(proto::type::State);
    state.insert(QStringLiteral("seq"), qint64(stepSeq_));
    state.insert(QStringLiteral("stamp"), qint64(t * 1000));
    const RobotModel::Pose pose = model_->pose();
    const auto v = model_->velocity();
    state.insert(QStringLiteral("odo"), QCborArray{pose.x, pose.y, pose.phi, double(v[0]),
                                                   double(v[1]), double(v[2])});
    state.insert(QStringLiteral("bumper"), model_->bumper());
    state.insert(QStringLiteral("ain"), toCbor(model_->analogInputs(t)));
    state.insert(QStringLiteral("din"), toCbor(model_->digitalInputs()));
    state.insert(QStringLiteral("dout"), toCbor(model_->digitalOutputs()));
    state.insert(QStringLiteral("relays"), toCbor(model_->relays()));
    const auto distances = model_->distances();
    state.insert(QStringLiteral("dist"), toCbor(distances));
    QCborArray voltages;
    for (float d : distances) {
        voltages.append(RobotModel::distanceToVoltage(d));
    }
    state.insert(QStringLiteral("distv"), voltages);

    QCborMap power;
    power.insert(QStringLiteral("voltage"), model_->batteryVoltage(t));
    power.insert(QStringLiteral("current"), model_->current());
    power.insert(QStringLiteral("ext"), false);
    power.insert(QStringLiteral("chargers"), RobotModel::NumChargers);
    power.insert(QStringLiteral("type"), QStringLiteral("Li-Ion 24 V"));
    power.insert(QStringLiteral("low"), model_->batteryLow(t));
    power.insert(QStringLiteral("lowcounter"), model_->batteryLowShutdownCounter(t));
    state.insert(QStringLiteral("power"), power);

    QCborArray chargers;
    for (int i = 0; i < RobotModel::NumChargers; ++i) {
        const RobotModel::ChargerReading c = model_->charger(i, t);
        QCborMap charger;
        charger.insert(QStringLiteral("time"), qint64(c.time));
        charger.insert(QStringLiteral("voltage"), c.batteryVoltage);
        charger.insert(QStringLiteral("current"), c.chargingCurrent);
        charger.insert(QStringLiteral("t1"), c.bat1temp);
        charger.insert(QStringLiteral("t2"), c.bat2temp);
        charger.insert(QStringLiteral("state_number"), c.stateNumber);
        charger.insert(QStringLiteral("state"), QString::fromLatin1(c.state));
        chargers.append(charger);
    }
    state.insert(QStringLiteral("chargers"), chargers);
    return proto::encodeFrame(state);
}

void Server::sendCameraImage()
{
    if (!camera_) {
        camera_ = std::make_unique<CameraRenderer>(cameraWidth_, cameraHeight_, cameraQuality_);
    }
    const QByteArray jpeg = camera_->renderJpeg(*model_);
    if (jpeg.isEmpty()) {
        emit log(QStringLiteral("Error: zor::kestro::rpc::Server::sendCameraImage - %1")
                     .arg(camera_->errorString()),
                 0);
        return;
    }
    QCborMap image = typed(proto::type::Image);
    image.insert(QStringLiteral("seq"), qint64(++imageSeq_));
    image.insert(QStringLiteral("stamp"), qint64(now() * 1000));
    image.insert(QStringLiteral("width"), camera_->width());
    image.insert(QStringLiteral("height"), camera_->height());
    image.insert(QStringLiteral("fps"), cameraFps_);
    image.insert(QStringLiteral("format"), QStringLiteral("jpeg"));
    image.insert(QStringLiteral("data"), jpeg);
    imagesSent_ += quint64(publish(QString::fromLatin1(proto::topic::Camera),
                                   proto::encodeFrame(image)));
}

void Server::sendScan()
{
    const RobotModel::Scan scan = model_->scan();
    const double scanTime = 1.0 / scanTimer_->rate();
    QCborMap message = typed(proto::type::Scan);
    message.insert(QStringLiteral("seq"), qint64(++scanSeq_));
    message.insert(QStringLiteral("stamp"), qint64(now() * 1000));
    message.insert(QStringLiteral("angle_min"), scan.angleMin);
    message.insert(QStringLiteral("angle_max"), scan.angleMax);
    message.insert(QStringLiteral("angle_increment"), scan.angleIncrement);
    message.insert(QStringLiteral("time_increment"),
                   scanTime * (scan.angleMax - scan.angleMin) / (2 * M_PI)
                       / std::max<size_t>(1, scan.ranges.size() - 1));
    message.insert(QStringLiteral("scan_time"), scanTime);
    message.insert(QStringLiteral("range_min"), scan.rangeMin);
    message.insert(QStringLiteral("range_max"), scan.rangeMax);
    message.insert(QStringLiteral("ranges"),
                   proto::packFloats(scan.ranges.data(), int(scan.ranges.size())));
    message.insert(QStringLiteral("intensities"),
                   proto::packFloats(scan.intensities.data(), int(scan.intensities.size())));
    scansSent_ += quint64(publish(QString::fromLatin1(proto::topic::Scan),
                                  proto::encodeFrame(message)));
}

} // namespace rpc
} // namespace kestro
} // namespace zor
