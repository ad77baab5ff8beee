/*
 * Tracks failed logins per address and turns too many of them into a timed lock-out. Callers pass
 * in the current time; recordFailure updates the table that isLockedOut reads, both under one
 * mutex. A lock-out ends by time passing alone.
 */
#include "loginthrottle.h"

namespace {

// Addresses remembered at most; beyond it the ones without recent failures
// are forgotten, so that a client cannot grow the table without bound.
constexpr int maxAddresses = 4096;

} // namespace

LoginThrottle::LoginThrottle(int maxFailures, qint64 windowMs, qint64 lockoutMs)
    : maxFailures(maxFailures)
    , windowMs(windowMs)
    , lockoutMs(lockoutMs)
{
}

bool LoginThrottle::isLockedOut(const QString& address, qint64 nowMs) const
{
    std::lock_guard<std::mutex> locker(mutex);
    const auto found = entries.constFind(address);
    return found != entries.constEnd() && found->lockedUntil > nowMs;
}

bool LoginThrottle::recordFailure(const QString& address, qint64 nowMs)
{
    std::lock_guard<std::mutex> locker(mutex);
    if (maxFailures <= 0) {
        return false;
    }
    if (!entries.contains(address) && entries.size() >= maxAddresses) {
        forgetOld(nowMs);
    }
    Entry& entry = entries[address];
    // Failures during a lock-out are not counted, so they do not prolong it.
    if (entry.lockedUntil > nowMs) {
        return false;
    }
    entry.failures.push_back(nowMs);
    // A failure exactly windowMs old is dropped: with a window of 1000, one from 5000 is gone at
    // 6000.
    while (!entry.failures.empty() && entry.failures.front() <= nowMs - windowMs) {
        entry.failures.pop_front();
    }
    if (int(entry.failures.size()) < maxFailures) {
        return false;
    }
    entry.failures.clear();
    entry.lockedUntil = nowMs + lockoutMs;
    return true;
}

// The caller must already hold the mutex, which cannot be locked twice by one thread.
void LoginThrottle::forgetOld(qint64 nowMs)
{
    for (auto it = entries.begin(); it != entries.end();) {
        const bool recent = it->lockedUntil > nowMs || (!it->failures.empty() && it->failures.back() > nowMs - windowMs);
        it = recent ? std::next(it) : entries.erase(it);
    }
    if (entries.size() >= maxAddresses) {
        entries.clear();
    }
}
