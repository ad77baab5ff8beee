/*
 * Keeps two tables, connections by id and device records by serial, and works out which connection
 * a device belongs to. A device either names an id itself or follows the default, which is looked
 * up on each use and not stored. The add, remove and bind functions finish their change, under the
 * same lock, by recomputing which topics each connection should ask for. Public member functions
 * take the mutex themselves; those ending in Locked expect the caller to hold it, since the mutex
 * is not recursive.
 */
#include "registry.h"

#include "connection.h"

namespace zor {
namespace kestro {
namespace api2 {
namespace detail {

Registry& Registry::instance()
{
    static Registry registry;
    return registry;
}

int Registry::addConnection(const std::shared_ptr<Connection>& connection)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const int id = nextConnectionId_++;
    // The id is set before the connection enters the map, so nobody can look up a connection that
    // still lacks its id.
    connection->setId(id);
    connections_[id] = connection;
    // Devices that follow the default connection may have found one now.
    for (auto& entry : actors_) {
        if (entry.second->followsDefault) {
            bindCameraLocked(entry.second);
        }
    }
    updateSubscriptionsLocked();
    return id;
}

void Registry::removeConnection(int id)
{
    // Declared outside the inner block so that it outlives the lock; a join under the lock would
    // stall every other registry call until the thread ended.
    std::shared_ptr<Connection> removed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = connections_.find(id);
        if (it == connections_.end()) {
            return;
        }
        removed = it->second;
        connections_.erase(it);
        updateSubscriptionsLocked();
    }
    // The I/O thread is joined when the last owner lets go, outside the lock.
}

std::shared_ptr<Connection> Registry::connection(int id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = connections_.find(id);
    return it == connections_.end() ? nullptr : it->second;
}

ActorData* Registry::addActor(Actor* actor, ActorKind kind, bool followsDefault, int id)
{
    auto* data = new ActorData;
    data->actor = actor;
    data->kind = kind;
    data->followsDefault = followsDefault;
    data->boundId = id;
    // The record can be filled without the lock because no other thread reaches it until it is in
    // actors_.
    std::lock_guard<std::mutex> lock(mutex_);
    data->serial = nextSerial_++;
    actors_[data->serial] = data;
    bindCameraLocked(data);
    updateSubscriptionsLocked();
    return data;
}

void Registry::removeActor(ActorData* data)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        actors_.erase(data->serial);
        updateSubscriptionsLocked();
    }
    delete data;
}

void Registry::bind(ActorData* data, int id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    data->followsDefault = false;
    data->boundId = id;
    bindCameraLocked(data);
    updateSubscriptionsLocked();
}

int Registry::resolvedId(const ActorData* data) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return resolvedIdLocked(data);
}

int Registry::resolvedIdLocked(const ActorData* data) const
{
    if (!data->followsDefault) {
        return data->boundId;
    }
    // Ids count up from 1, so the first key is the oldest connection left: with 1 and 2 present
    // followers get 1, and once 1 is removed they get 2. 0 stands for no connection.
    return connections_.empty() ? 0 : connections_.begin()->first;
}

std::shared_ptr<Connection> Registry::connectionOf(const ActorData* data) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = connections_.find(resolvedIdLocked(data));
    return it == connections_.end() ? nullptr : it->second;
}

std::vector<Registry::Target> Registry::targets(int connectionId) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Target> targets;
    targets.reserve(actors_.size());
    for (const auto& entry : actors_) {
        if (resolvedIdLocked(entry.second) == connectionId) {
            // Serials are handed out instead of pointers: they are not reused, so lookup() gives
            // null for a device removed since this snapshot.
            targets.push_back({entry.first, entry.second->kind});
        }
    }
    return targets;
}

Actor* Registry::lookup(quint64 serial) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = actors_.find(serial);
    return it == actors_.end() ? nullptr : it->second->actor;
}

void Registry::shutdown()
{
    std::map<int, std::shared_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connections.swap(connections_);
    }
    connections.clear();  // joins the I/O threads of connections nobody else holds
}

void Registry::bindCameraLocked(ActorData* data)
{
    if (data->kind != ActorKind::Camera) {
        return;
    }
    // Only images that arrive after binding count as new for this camera.
    const auto it = connections_.find(resolvedIdLocked(data));
    std::lock_guard<std::mutex> lock(data->cameraMutex);
    // If the connection's latest image is number 41, the camera starts at 41 and image 42 is its
    // first new one.
    data->handedImageSeq = it == connections_.end() ? 0 : it->second->latestImageSeq();
}

void Registry::updateSubscriptionsLocked()
{
    for (auto& [id, connection] : connections_) {
        bool camera = false;
        bool scan = false;
        for (const auto& entry : actors_) {
            if (resolvedIdLocked(entry.second) != id) {
                continue;
            }
            // Worked out afresh from all devices, so no counts can drift: when one of two cameras
            // on a connection goes, the other still keeps the topic wanted.
            camera = camera || entry.second->kind == ActorKind::Camera;
            scan = scan || entry.second->kind == ActorKind::LaserRangeFinder;
        }
        connection->setWanted(Topic::Camera, camera);
        connection->setWanted(Topic::Scan, scan);
    }
}

} // namespace detail
} // namespace api2
} // namespace kestro
} // namespace zor
