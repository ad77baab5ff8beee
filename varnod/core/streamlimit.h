#pragma once

#include <atomic>

// Counts the open live streams of every kind against one bound
// (Network/maxstreams), so that viewers cannot take the daemon's memory and
// bandwidth without end.
class StreamLimit
{
public:
    explicit StreamLimit(int maxStreams)
        : maxStreams(maxStreams)
    {
    }

    // One more stream; false when maxStreams are open.
    bool take()
    {
        int now = open.load();
        do {
            if (now >= maxStreams) {
                return false;
            }
        } while (!open.compare_exchange_weak(now, now + 1));
        return true;
    }

    void release() { open.fetch_sub(1); }

    int count() const { return open.load(); }

private:
    const int maxStreams;
    std::atomic<int> open{0};
};
