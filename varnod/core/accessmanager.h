#pragma once

#include "loginthrottle.h"
#include "options.h"
#include "passwordchecker.h"
#include "querymap.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>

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
// the password checker's thread, one at a time. Of several logins of one
// sid, the one that arrived last decides its role, whatever order the checks
// end in.
class AccessManager : public QObject
{
    Q_OBJECT
public:
    enum Role { Guest = 0, Operator = 1, Admin = 2 };

    explicit AccessManager(const VarnodOptions::Login& options);
    ~AccessManager() override;

    // The one instance while it exists, else null.
    static AccessManager* instance();

    // "guest", "operator" or "admin" (an unknown value reads as guest).
    static QString roleName(int role);

    int defaultRole() const;

    // The role held for sid, or the default role.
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

    // Asks for requestedRole with password; done gets the role to report, on
    // this thread or on the checker's. A role above the default needs its
    // password; asking for no more than the default (guest included) removes
    // sid's entry, which is the logout. A login that cannot be checked now
    // (the checker's queue is full, the address is locked out after too many
    // failures) fails at once.
    void login(const LoginRequest& request, std::function<void(int reported)> done);

    // The same, waiting for the answer.
    int login(const QString& sid, int requestedRole, const QString& password);

    // Write of /data/login: body {"role": ..., "password": ...}. done gets
    // {"message": ..., "success": ...}.
    void setData(const QByteArray& body, const QueryMap& query, const QString& peerAddress,
                 std::function<void(const QByteArray& reply)> done);

    // The same, waiting for the answer; returns true.
    bool setData(const QByteArray& body, const QueryMap& query, QByteArray& reply);

    // Read of /data/userrole: {"role": name of the request's role}.
    QByteArray userRoleData(const QueryMap& query) const;

private:
    // Applies the outcome of the login with the given ticket, ends its
    // claim on the sid and reports.
    void finish(const LoginRequest& request, quint64 ticket, bool matches, const std::function<void(int)>& done);
    // Under the mutex: the sid's role was decided by the request with ticket.
    void markDecided(const QString& sid, quint64 ticket);
    // Under the mutex: one login of the sid is settled.
    void releaseCheck(const QString& sid);

    const VarnodOptions::Login options;
    int defaultRole_ = Admin;
    mutable std::mutex mutex;
    QMap<QString, int> roles;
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
};
