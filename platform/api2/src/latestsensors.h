#pragma once

#include "robotdata.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <mutex>

namespace zor {
namespace kestro {
namespace api2 {
namespace detail {

// The robot's sensor values from the newest "state" message. The server sends
// these far more often than their values are read, so each is kept as it was
// received and only the newest is decoded, when values are asked for. Safe
// from any thread; the lock is held for one decode at most.
class LatestSensors
{
public:
    // Told why a state message was refused (in the thread that decoded it);
    // the values then stay as decoded before.
    using Refused = std::function<void(const QString& error)>;

    explicit LatestSensors(Refused refused);

    // Forgets everything (a new connection).
    void clear();

    // The payload of the newest "state" message; replaces an older one that
    // was not decoded yet.
    void setState(QByteArray payload);

    // Calls f with the values of the newest state message.
    template <typename F>
    auto with(F f) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        decodeNewest();
        return f(static_cast<const Sensors&>(sensors_));
    }

    // Changes the values outside the state messages (the chargers' versions);
    // later state messages leave such values alone.
    template <typename F>
    void change(F f)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        decodeNewest();
        f(sensors_);
    }

private:
    void decodeNewest() const; // with mutex_ held

    const Refused refused_;
    mutable std::mutex mutex_;  // guards the members below
    mutable QByteArray newest_; // not decoded yet; empty when none
    mutable Sensors sensors_;
};

} // namespace detail
} // namespace api2
} // namespace kestro
} // namespace zor
