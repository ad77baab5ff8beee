#pragma once

#include <atomic>

// Idle countdown shared by a listener thread, which restarts it, and a timer
// on the main thread, which counts it down. Returns true exactly when this
// tick took the countdown from 1 to 0, so the owner acts once per expiry.
// A restart that lands between the read and the decrement wins: the
// compare-and-swap fails and the restarted value is counted down instead.
inline bool countDownReachedZero(std::atomic<int>& countdown)
{
    int current = countdown.load();
    while (current > 0) {
        if (countdown.compare_exchange_weak(current, current - 1)) {
            return current == 1;
        }
    }
    return false;
}
