/*
 * Counts failed logins per client group in a sliding window and turns too many into a timed
 * lock-out. Callers pass in the time, and one mutex guards the table. clientAddressGroup() builds
 * the keys, so different spellings of one address count together.
 */
#include "loginthrottle.h"

#include <arpa/inet.h>

#include <cstring>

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
    return lockedOutFor(address, nowMs) > 0;
}

qint64 LoginThrottle::lockedOutFor(const QString& address, qint64 nowMs) const
{
    std::lock_guard<std::mutex> locker(mutex);
    const auto found = entries.constFind(address);
    return found != entries.constEnd() && found->lockedUntil > nowMs ? found->lockedUntil - nowMs : 0;
}

bool LoginThrottle::recordFailure(const QString& address, qint64 nowMs)
{
    std::lock_guard<std::mutex> locker(mutex);
    // A limit of zero or less turns the throttle off.
    if (maxFailures <= 0) {
        return false;
    }
    if (!entries.contains(address) && entries.size() >= maxAddresses) {
        forgetOld(nowMs);
    }
    Entry& entry = entries[address];
    if (entry.lockedUntil > nowMs) {
        return false;
    }
    entry.failures.push_back(nowMs);
    // With a window of 60000 ms and now at 100000, failures at 40000 or earlier are dropped.
    while (!entry.failures.empty() && entry.failures.front() <= nowMs - windowMs) {
        entry.failures.pop_front();
    }
    if (int(entry.failures.size()) < maxFailures) {
        return false;
    }
    // Cleared so that counting starts afresh once the lock-out ends.
    entry.failures.clear();
    entry.lockedUntil = nowMs + lockoutMs;
    return true;
}

void LoginThrottle::forgetOld(qint64 nowMs)
{
    for (auto it = entries.begin(); it != entries.end();) {
        // Failures are stored oldest first, so the last one alone tells whether any is recent.
        const bool recent = it->lockedUntil > nowMs || (!it->failures.empty() && it->failures.back() > nowMs - windowMs);
        it = recent ? std::next(it) : entries.erase(it);
    }
    // Reached when every entry was recent; emptying the table keeps its size bounded.
    if (entries.size() >= maxAddresses) {
        entries.clear();
    }
}

QString clientAddressGroup(const QString& address)
{
    QString text = address.trimmed();
    if (text.startsWith(QLatin1Char('[')) && text.endsWith(QLatin1Char(']'))) {
        text = text.mid(1, text.size() - 2);
    }
    const int zone = text.indexOf(QLatin1Char('%'));
    if (zone >= 0) {
        text.truncate(zone);
    }
    const QByteArray latin = text.toLatin1();
    in_addr v4{};
    if (inet_pton(AF_INET, latin.constData(), &v4) == 1) {
        return text;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, latin.constData(), &v6) != 1) {
        return address;
    }
    char buffer[INET6_ADDRSTRLEN] = {};
    static const unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4-mapped address carries the IPv4 one in its last 4 of 16 bytes.
    if (std::memcmp(v6.s6_addr, mappedPrefix, sizeof mappedPrefix) == 0) {
        std::memcpy(&v4, v6.s6_addr + 12, 4);
        inet_ntop(AF_INET, &v4, buffer, sizeof buffer);
        return QString::fromLatin1(buffer);
    }
    // Zeroes the lower 64 bits, the part that varies within a /64; writing the text anew from the
    // bytes evens out case and zero compression.
    std::memset(v6.s6_addr + 8, 0, 8);
    inet_ntop(AF_INET6, &v6, buffer, sizeof buffer);
    return QString::fromLatin1(buffer) + QStringLiteral("/64");
}
