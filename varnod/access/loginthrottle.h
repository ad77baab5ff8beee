#pragma once

#include <QHash>
#include <QString>

#include <deque>
#include <mutex>

// Slows down password guessing from one client address: after maxFailures
// failed logins within window, further logins from that address fail at once
// for lockout, without a password check. Logins refused during the lock-out
// are not counted, so that it ends on time whatever others send meanwhile.
// Addresses are given as clientAddressGroup() makes them.
class LoginThrottle
{
public:
    // Times in milliseconds.
    LoginThrottle(int maxFailures, qint64 windowMs, qint64 lockoutMs);

    bool isLockedOut(const QString& address, qint64 nowMs) const;

    // Milliseconds until the address's lock-out ends; 0 when it has none.
    qint64 lockedOutFor(const QString& address, qint64 nowMs) const;

    // Counts a failed login; true when it starts a lock-out.
    bool recordFailure(const QString& address, qint64 nowMs);

private:
    struct Entry
    {
        std::deque<qint64> failures; // within the window, oldest first
        qint64 lockedUntil = 0;
    };

    void forgetOld(qint64 nowMs);

    const int maxFailures;
    const qint64 windowMs;
    const qint64 lockoutMs;
    mutable std::mutex mutex;
    QHash<QString, Entry> entries;
};

// The group a client address counts in for logins: an IPv4 address itself
// (also one written as an IPv4-mapped IPv6 address), an IPv6 address its /64
// network ("2001:db8:1:2::/64"), since whoever has one address of a /64
// usually has all of them. Brackets and a zone ("%eth0") are ignored; a text
// that is no address is its own group.
QString clientAddressGroup(const QString& address);
