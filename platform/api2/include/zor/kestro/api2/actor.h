#pragma once

#include "zor/kestro/api2/comid.h"

namespace zor {
namespace kestro {
namespace api2 {

namespace detail {
class Registry;
struct ActorData;
enum class ActorKind : int;
} // namespace detail

// Base of every device object. A device is bound to one Com connection:
// built with the default constructor it follows the default connection (the
// first Com that exists); built with a ComId, or after setComId(), it is bound
// to that connection, and ComId::null() binds it to none.
// setComId() and comId() are safe from any thread.
class Actor
{
public:
    virtual ~Actor();

    Actor(const Actor&) = delete;
    Actor& operator=(const Actor&) = delete;

    // Binds the device to the connection; ComId::null() detaches it.
    void setComId(ComId id);

    // The connection the device is bound to (the default connection's
    // identity for a device that follows it; null when there is none).
    ComId comId() const;

    // The library's own record of this device.
    detail::ActorData* actorData() const { return d_; }

protected:
    explicit Actor(detail::ActorKind kind);
    Actor(detail::ActorKind kind, ComId id);

private:
    friend class detail::Registry;
    detail::ActorData* d_;
};

} // namespace api2
} // namespace kestro
} // namespace zor
