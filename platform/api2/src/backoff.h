#pragma once

#include <algorithm>
#include <chrono>

namespace zor {
namespace kestro {
namespace api2 {
namespace detail {

// The wait before the next connection attempt: from the shortest one, each
// failed attempt doubles it up to the longest.
class Backoff
{
public:
    using Duration = std::chrono::milliseconds;

    Backoff(Duration shortest, Duration longest) : shortest_(shortest), longest_(longest) {}

    // Back to the shortest wait (after a connection that worked).
    void reset() { current_ = shortest_; }
    // The wait now, without counting a failure.
    Duration current() const { return current_; }
    // The wait after a failed attempt; the one after it is twice as long.
    Duration next()
    {
        const Duration wait = current_;
        current_ = std::min(current_ * 2, longest_);
        return wait;
    }

private:
    Duration shortest_;
    Duration longest_;
    Duration current_ = shortest_;
};

} // namespace detail
} // namespace api2
} // namespace kestro
} // namespace zor
