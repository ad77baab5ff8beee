#include "accessmanager.h"

#include "log.h"
#include "passwordhash.h"
#include "settings.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <atomic>

using zor::kestro::daemons::logMessage;

namespace {

std::atomic<AccessManager*> currentInstance{nullptr};

} // namespace

AccessManager::AccessManager()
{
    const bool administratorSet = !settingValue("Login/administrator").isEmpty();
    const bool operatorSet = !settingValue("Login/operator").isEmpty();
    if (!initPasswordHashing()
        && (isPasswordHash(settingValue("Login/administrator"))
            || isPasswordHash(settingValue("Login/operator")))) {
        logMessage(QStringLiteral("Error: AccessManager - libsodium cannot be initialised; "
                                  "hashed passwords will not match"),
                   0);
    }
    if (!administratorSet) {
        defaultRole_ = Admin;
    } else if (!operatorSet) {
        defaultRole_ = Operator;
    } else {
        defaultRole_ = Guest;
    }
    currentInstance.store(this);
}

AccessManager::~AccessManager()
{
    AccessManager* self = this;
    currentInstance.compare_exchange_strong(self, nullptr);
}

AccessManager* AccessManager::instance()
{
    return currentInstance.load();
}

QString AccessManager::roleName(int role)
{
    switch (role) {
    case Admin: return QStringLiteral("admin");
    case Operator: return QStringLiteral("operator");
    default: return QStringLiteral("guest");
    }
}

int AccessManager::defaultRole() const
{
    std::lock_guard<std::mutex> locker(mutex);
    return defaultRole_;
}

int AccessManager::role(const QString& sid) const
{
    std::lock_guard<std::mutex> locker(mutex);
    return roles.value(sid, defaultRole_);
}

int AccessManager::role(const QueryMap& query) const
{
    return role(query.value(QStringLiteral("sid")));
}

int AccessManager::login(const QString& sid, int requestedRole, const QString& password)
{
    // Read before the lock: the settings map is read-only after start-up.
    const QString key = requestedRole == Admin ? QStringLiteral("Login/administrator")
                                                : QStringLiteral("Login/operator");
    const QString configured = settingValue(key);

    // A hashed password takes tens of milliseconds to check, so the check runs
    // without the lock; the default role never changes after construction.
    // A client without sid shares its entry with every other request without
    // sid, so such a login never raises a role.
    const int fallback = defaultRole();
    const bool above = fallback < requestedRole;
    const bool matches = above && (requestedRole == Operator || requestedRole == Admin) && !sid.isEmpty()
                         && passwordMatches(password, configured);

    std::lock_guard<std::mutex> locker(mutex);
    if (!above) {
        roles.remove(sid);
        return fallback;
    }
    if (matches) {
        roles[sid] = requestedRole;
        return requestedRole;
    }
    return fallback;
}

bool AccessManager::setData(const QByteArray& body, const QueryMap& query, QByteArray& reply)
{
    QString message;
    bool success = false;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError) {
        message = QString("Error: AccessManager::setData - Invalid JSON: %1").arg(error.errorString());
        logMessage(message, 0);
    } else {
        const QJsonObject object = document.object();
        const QString roleText = object.value("role").toString();
        const QString password = object.value("password").toString();
        const int requested = roleText == "admin" ? Admin : roleText == "operator" ? Operator : Guest;
        const int reported = login(query.value(QStringLiteral("sid")), requested, password);
        message = QString("Logged in as %1").arg(roleName(reported));
        logMessage(message, 0);
        success = true;
    }
    QJsonObject object;
    object.insert("message", message);
    object.insert("success", success);
    reply = QJsonDocument(object).toJson(QJsonDocument::Indented);
    return true;
}

QByteArray AccessManager::userRoleData(const QueryMap& query) const
{
    QJsonObject object;
    object.insert("role", roleName(role(query)));
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}
