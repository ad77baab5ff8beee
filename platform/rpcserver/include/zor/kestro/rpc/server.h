#pragma once

#include "zor/kestro/rpc/robotmodel.h"
#include "zor/rpc/server.h"

#include <QElapsedTimer>

#include <functional>
#include <map>
#include <memory>

class QTimer;

namespace zor {
namespace kestro {
namespace rpc {

class CameraRenderer;
class RateTimer;

// The robot's RPC server: the generic server with the robot's functions, here
// served by a simulated robot stepped on the server's thread.
//
// Parameters (besides those of zor::rpc::Server), with their defaults:
//   ~/Simulation/rate 50 (Hz)     ~/Drive/timeout 1000 (ms)
//   ~/Room/width 6, ~/Room/depth 4, ~/Robot/radius 0.2 (m)
//   ~/Camera/width 640, ~/Camera/height 480, ~/Camera/fps 15, ~/Camera/quality 80
//   ~/Scanner/rate 10 (Hz; the scans are taken at steps, so at most the
//   simulation rate)
class Server : public zor::rpc::Server
{
    Q_OBJECT
public:
    struct VelocityCommand
    {
        float vx = 0.0f;
        float vy = 0.0f;
        float omega = 0.0f;
        qint64 clientStamp = -1;  // the client's monotonic clock in ns, -1 when not sent
    };

    explicit Server(QObject* parent = nullptr);
    ~Server() override;

    bool init() override;

    // Lets clients change the server's log level (signal logLevelChanged).
    void set_zor_kestro_rpc_set_log_level_enabled(bool enabled);
    bool is_zor_kestro_rpc_set_log_level_enabled() const { return logLevelEnabled_; }

    const RobotModel& robot() const { return *model_; }

    // Measuring hook: called on the server's thread for every velocity command
    // right after the simulated drive took it.
    void setVelocityCommandObserver(std::function<void(const VelocityCommand&)> observer);

    // Numbers of camera images and scans sent so far (for measuring).
    quint64 imagesSent() const { return imagesSent_; }
    quint64 scansSent() const { return scansSent_; }

protected:
    void handleMessage(quint64 clientId, const QString& type, const QCborMap& message) override;
    void clientReady(quint64 clientId) override;
    void clientGone(quint64 clientId) override;
    void subscriptionsChanged(const QString& topic) override;

private:
    double now() const;
    void step();
    void sendCameraImage();
    void sendScan();
    QByteArray stateFrame() const;
    // Steps between two states for a client that asked for them every
    // intervalMs (at least 1: every step).
    quint64 stepsPerState(int intervalMs) const;
    // Whether the scanner scans at this step.
    bool scanDue(quint64 step) const;

    std::unique_ptr<RobotModel> model_;
    std::unique_ptr<CameraRenderer> camera_;
    QElapsedTimer clock_;
    double lastStep_ = 0.0;
    quint64 stepSeq_ = 0;
    quint64 imageSeq_ = 0;
    quint64 scanSeq_ = 0;
    quint64 imagesSent_ = 0;
    quint64 scansSent_ = 0;
    quint64 driveOwner_ = 0;  // client that sent the last velocity command
    // Per ready client: how often it wants the state ("stateinterval", ms;
    // 0: every step).
    std::map<quint64, int> stateIntervals_;
    bool logLevelEnabled_ = false;
    RateTimer* stepTimer_;
    RateTimer* cameraTimer_;
    double scanRate_ = 10.0;  // scans a second, at most one a step
    bool scanning_ = false;   // some client subscribes to scans
    int cameraWidth_ = 640;
    int cameraHeight_ = 480;
    int cameraQuality_ = 80;
    double cameraFps_ = 15.0;
    QByteArray controllerInfo_;
    QByteArray toolChargerInfo_;
    std::function<void(const VelocityCommand&)> velocityObserver_;
};

} // namespace rpc
} // namespace kestro
} // namespace zor
