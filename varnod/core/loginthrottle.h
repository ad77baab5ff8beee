#pragma once

#include <QHash>
#include <QString>

#include <deque>
#include <mutex>

// Slows down password guessing from one client address: after maxFailures
// failed logins within window, further logins from that address fail at once
// for lockout, without a password check.
class LoginThrottle
{
public:
    // Times in milliseconds.
    LoginThrottle(int maxFailures, qint64 windowMs, qint64 lockoutMs);

    bool isLockedOut(const QString& address, qint64 nowMs) const;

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
