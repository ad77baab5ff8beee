#pragma once

#include "zor/kestro/api2/actor.h"

#include <QtGlobal>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace zor {
namespace kestro {
namespace api2 {
namespace detail {

class Connection;

enum class ActorKind : int {
    Camera,
    LaserRangeFinder,
    Odometry,
    OmniDrive,
    Bumper,
    AnalogInputArray,
    DigitalInputArray,
    DistanceSensorArray,
    DigitalOutputArray,
    RelayArray,
    PowerManagement,
    Charger,
    ControllerInfo,
    ToolCharger,
};

// The library's record of one device object.
struct ActorData
{
    quint64 serial = 0;
    ActorKind kind = ActorKind::Bumper;
    Actor* actor = nullptr;
    // Binding, guarded by the registry's mutex.
    bool followsDefault = true;
    int boundId = 0;

    std::atomic<int> chargerNumber{0};
    std::atomic<bool> jpgDecoding{true};

    // Camera hand-out: the local sequence number of the last image handed
    // out (or current when the camera was bound).
    std::mutex cameraMutex;
    quint64 handedImageSeq = 0;
};

// Process-wide table of the connections and the device objects. Lock order:
// the registry's mutex may be held while a connection's mutexes are taken,
// never the other way round.
class Registry
{
public:
    static Registry& instance();

    int addConnection(const std::shared_ptr<Connection>& connection);
    void removeConnection(int id);
    std::shared_ptr<Connection> connection(int id) const;

    ActorData* addActor(Actor* actor, ActorKind kind, bool followsDefault, int id);
    void removeActor(ActorData* data);
    void bind(ActorData* data, int id);
    int resolvedId(const ActorData* data) const;
    std::shared_ptr<Connection> connectionOf(const ActorData* data) const;

    struct Target
    {
        quint64 serial;
        ActorKind kind;
    };
    // The devices bound to a connection, at this moment.
    std::vector<Target> targets(int connectionId) const;
    // The device with this serial if it still exists.
    Actor* lookup(quint64 serial) const;

    // Stops every connection and forgets them.
    void shutdown();

private:
    Registry() = default;
    int resolvedIdLocked(const ActorData* data) const;
    void bindCameraLocked(ActorData* data);
    void updateSubscriptionsLocked();

    mutable std::mutex mutex_;
    std::map<int, std::shared_ptr<Connection>> connections_;
    std::map<quint64, ActorData*> actors_;
    int nextConnectionId_ = 1;
    quint64 nextSerial_ = 1;
};

} // namespace detail
} // namespace api2
} // namespace kestro
} // namespace zor
