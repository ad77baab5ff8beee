#pragma once

#include "querymap.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>

#include <mutex>

// Roles of web clients: 0 guest, 1 operator, 2 admin. A client names itself
// with the query parameter sid; a sid that has not logged in has the default
// role, which follows from the configured passwords (Login/administrator,
// Login/operator): no admin password makes everyone admin, only an admin
// password makes everyone operator, both make everyone guest. A configured
// password is a plain text or an argon2id hash from varnod-passwd.
class AccessManager : public QObject
{
    Q_OBJECT
public:
    enum Role { Guest = 0, Operator = 1, Admin = 2 };

    // Reads the two password settings to fix the default role.
    AccessManager();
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

    // Asks for requestedRole with password; returns the role to report. A
    // role above the default needs its password; asking for no more than the
    // default (guest included) removes sid's entry, which is the logout.
    int login(const QString& sid, int requestedRole, const QString& password);

    // Write of /data/login: body {"role": ..., "password": ...}. Fills reply
    // with {"message": ..., "success": ...} and returns true.
    bool setData(const QByteArray& body, const QueryMap& query, QByteArray& reply);

    // Read of /data/userrole: {"role": name of the request's role}.
    QByteArray userRoleData(const QueryMap& query) const;

private:
    mutable std::mutex mutex;
    QMap<QString, int> roles;
    int defaultRole_ = Admin;
};
