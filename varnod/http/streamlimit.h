#pragma once

#include <atomic>
#include <cstdint>

// Counts the open live streams of every kind against one bound
// (Network/maxstreams), so that viewers cannot take the daemon's memory and
// bandwidth without end. Guests together hold at most half of the slots, so
// that unauthenticated viewers never keep an operator or admin from opening
// a stream while any slot remains.
class StreamLimit
{
public:
    // Seconds after which a refused viewer may try again (its Retry-After).
    static constexpr int retryAfterSeconds = 5;

    explicit StreamLimit(int maxStreams)
        : maxStreams(maxStreams)
        , maxGuestStreams(maxStreams / 2)
    {
    }

    // One more stream; false when maxStreams are open, or, for a guest, when
    // guests hold half of them.
    bool take(bool guest)
    {
        std::uint64_t now = counts.load();
        std::uint64_t next;
        do {
            if (total(now) >= maxStreams || (guest && guests(now) >= maxGuestStreams)) {
                return false;
            }
            next = now + 1 + (guest ? guestUnit : 0);
        } while (!counts.compare_exchange_weak(now, next));
        return true;
    }

    // Gives back a stream taken with the same guest flag.
    void release(bool guest) { counts.fetch_sub(1 + (guest ? guestUnit : 0)); }

    int guestCount() const { return guests(counts.load()); }

private:
    // Both counts in one word, so that a take checks and changes them at once:
    // all streams in the low half, the guests' in the high half.
    static constexpr std::uint64_t guestUnit = std::uint64_t(1) << 32;
    static int total(std::uint64_t counts) { return int(counts & 0xffffffffu); }
    static int guests(std::uint64_t counts) { return int(counts >> 32); }

    const int maxStreams;
    const int maxGuestStreams;
    std::atomic<std::uint64_t> counts{0};
};
