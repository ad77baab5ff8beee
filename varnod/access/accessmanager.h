#pragma once

#include "loginthrottle.h"
#include "options.h"
#include "passwordchecker.h"
#include "querymap.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <mutex>

// Roles of web clients: 0 guest, 1 operator, 2 admin. A client names itself
// with the query parameter sid; a sid that has not logged in has the default
// role, which follows from the configured passwords (Login/administrator,
// Login/operator): no admin password makes everyone admin, only an admin
// password makes everyone operator, both make everyone guest. A configured
// password is a plain text or an argon2id hash from varnod-passwd.
//
// Logins are answered through a callback: a hashed password is checked on
// the password checker's thread, one at a time, at most one per client
// address group (clientAddressGroup()). Of several logins of one sid, the
// one that arrived last decides its role, whatever order the checks end in.
// A sid that sends no request for Login/sessiontimeout seconds loses its
// role (0: never).
class AccessManager : public QObject
{
    Q_OBJECT
public:
    enum Role { Guest = 0, Operator = 1, Admin = 2 };

    // Milliseconds of a steady clock.
    using Clock = std::function<qint64()>;

    // clock: the time for session expiry and the login throttle (empty: the
    // steady clock of the system).
    explicit AccessManager(const VarnodOptions::Login& options, Clock clock = Clock());
    ~AccessManager() override;

    // The one instance while it exists, else null.
    static AccessManager* instance();

    // "guest", "operator" or "admin" (an unknown value reads as guest).
    static QString roleName(int role);

    int defaultRole() const;

    // The role held for sid, or the default role. Counts as activity of
    // sid: it restarts the idle time after which its role ends.
    int role(const QString& sid) const;

    // The role of the request's sid (the empty text when there is none).
    int role(const QueryMap& query) const;

    struct LoginRequest
    {
        QString sid;
        int requestedRole = Guest;
        QString password;
        QString peerAddress; // the client's address; empty: no throttling
    };

    struct LoginResult
    {
        enum Refusal {
            None,      // checked (or not above the default): reported is the outcome
            LockedOut, // too many failed logins from the address group; nothing checked
            Busy,      // no room in the checker's queue for the group; nothing checked
        };
        int reported = Guest;     // the role to report: the default one unless the login raised it
        Refusal refusal = None;
        int retryAfterSeconds = 0; // LockedOut: until logins are checked again
    };

    // Asks for requestedRole with password; done gets the result, on this
    // thread or on the checker's. A role above the default needs its
    // password; asking for no more than the default (guest included) removes
    // sid's entry, which is the logout. A login that cannot be checked now
    // fails at once: its address group is locked out after too many failures
    // (LockedOut, not counted as a failure), or the checker's queue is full or
    // holds a check of that group already (Busy, counted as a failure).
    void login(const LoginRequest& request, std::function<void(const LoginResult& result)> done);

    // The same, waiting for the answer.
    int login(const QString& sid, int requestedRole, const QString& password);

    // Write of /data/login: body {"role": ..., "password": ...}. done gets
    // {"message": ..., "success": ...}: "Logged in as ROLE" and true once the
    // password was checked (also when it was wrong: ROLE is then the default
    // role); a refused login answers false with its own message ("Too many
    // failed logins, try again in N s", or the busy checker's).
    void setData(const QByteArray& body, const QueryMap& query, const QString& peerAddress,
                 std::function<void(const QByteArray& reply)> done);

    // The same, waiting for the answer; returns true.
    bool setData(const QByteArray& body, const QueryMap& query, QByteArray& reply);

    // Read of /data/userrole: {"role": name of the request's role}.
    QByteArray userRoleData(const QueryMap& query) const;

    // Logins that failed since the start: wrong passwords, and logins
    // refused unchecked (locked out, checker busy).
    quint64 loginFailures() const { return failures.load(std::memory_order_relaxed); }

private:
    // Applies the outcome of the login with the given ticket, ends its
    // claim on the sid and reports.
    void finish(const LoginRequest& request, quint64 ticket, bool matches,
                const std::function<void(const LoginResult&)>& done);
    // Counts a failed login of the client address group (none: nothing).
    void recordFailure(const QString& client);
    qint64 now() const;
    // Under the mutex: whether the session has been idle too long.
    bool expired(qint64 lastUsedMs, qint64 nowMs) const;
    // Under the mutex: drops every session idle too long.
    void dropExpired(qint64 nowMs);
    // Under the mutex: the sid's role was decided by the request with ticket.
    void markDecided(const QString& sid, quint64 ticket);
    // Under the mutex: one login of the sid is settled.
    void releaseCheck(const QString& sid);

    const VarnodOptions::Login options;
    const Clock clock;
    int defaultRole_ = Admin;
    mutable std::mutex mutex;
    struct Session
    {
        int role = Guest;
        qint64 lastUsedMs = 0;
    };
    // A lookup refreshes the time of last use, so the table is mutable.
    mutable QMap<QString, Session> roles;
    // Per sid with logins not yet settled: the ticket of the newest request
    // that decided its role (a logout or a successful login), and the logins
    // left. Requests are numbered in the order they arrive.
    struct Pending
    {
        quint64 decided = 0;
        int checks = 0;
    };
    QMap<QString, Pending> pending;
    quint64 nextTicket = 0;
    LoginThrottle throttle;
    PasswordChecker checker;
    std::atomic<quint64> failures{0};
};
