/*
 * Grants, keeps and withdraws the roles of web clients. A login runs from the JSON body through
 * setData() to login(), which answers a logout or a refusal at once, compares a plain password on
 * the spot and hands a hashed one to the checker; both kinds of check end in finish(). Callers and
 * the checker's thread share roles, pending and nextTicket under one mutex, which is released
 * before a callback runs, a line is logged or the throttle is asked.
 */
#include "accessmanager.h"

#include "log.h"
#include "logtext.h"
#include "logredaction.h"
#include "passwordhash.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <atomic>
#include <chrono>
#include <future>

using zor::kestro::daemons::logMessage;
using zor::kestro::daemons::logSafe;

namespace {

std::atomic<AccessManager*> currentInstance{nullptr};

qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QByteArray messageObject(const QString& message, bool success)
{
    QJsonObject object;
    object.insert("message", message);
    object.insert("success", success);
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

} // namespace

AccessManager::AccessManager(const VarnodOptions::Login& options, Clock clock)
    : options(options)
    , clock(std::move(clock))
    , throttle(options.maxFailures, qint64(options.failureWindowSeconds) * 1000, qint64(options.lockoutSeconds) * 1000)
    , checker(options.waitingChecks)
{
    // The call stands first in the condition so that it runs whatever the passwords are; its
    // failure is logged only when a configured password is a hash.
    if (!initPasswordHashing()
        && (isPasswordHash(options.administrator) || isPasswordHash(options.operatorPassword))) {
        logMessage(QStringLiteral("Error: AccessManager::AccessManager - libsodium cannot be initialised; "
                                  "hashed passwords will not match"),
                   0);
    }
    if (options.administrator.isEmpty()) {
        defaultRole_ = Admin;
    } else if (options.operatorPassword.isEmpty()) {
        defaultRole_ = Operator;
    } else {
        defaultRole_ = Guest;
    }
    currentInstance.store(this);
}

AccessManager::~AccessManager()
{
    AccessManager* self = this;
    // Clears the pointer only while it still names this object, so a manager constructed later
    // stays registered.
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
    // Fixed at construction.
    return defaultRole_;
}

qint64 AccessManager::now() const
{
    return clock ? clock() : steadyMs();
}

bool AccessManager::expired(qint64 lastUsedMs, qint64 nowMs) const
{
    // Widened before the multiplication, so that a long timeout cannot overflow int. With a
    // timeout of 600, a session last used at 1000 ms ends at 601000 ms, that moment included.
    return options.sessionTimeoutSeconds > 0 && nowMs - lastUsedMs >= qint64(options.sessionTimeoutSeconds) * 1000;
}

void AccessManager::dropExpired(qint64 nowMs)
{
    for (auto it = roles.begin(); it != roles.end();) {
        it = expired(it->lastUsedMs, nowMs) ? roles.erase(it) : std::next(it);
    }
}

int AccessManager::role(const QString& sid) const
{
    const qint64 nowMs = now();
    bool ended = false;
    int held = defaultRole_;
    {
        std::lock_guard<std::mutex> locker(mutex);
        const auto found = roles.find(sid);
        if (found == roles.end()) {
            // An unknown sid is not entered, so requests with made-up sids do not grow the table.
            return defaultRole_;
        }
        if (expired(found->lastUsedMs, nowMs)) {
            roles.erase(found);
            ended = true;
        } else {
            found->lastUsedMs = nowMs;
            held = found->role;
        }
    }
    if (ended) {
        // Logs sidHash(sid) rather than the sid, since whoever knows a sid has its role.
        logMessage(QString("AccessManager::role - session %1 ended after %2 s without a request")
                       .arg(sidHash(sid))
                       .arg(options.sessionTimeoutSeconds),
                   1);
    }
    return held;
}

int AccessManager::role(const QueryMap& query) const
{
    return role(query.value(QStringLiteral("sid")));
}

void AccessManager::login(const LoginRequest& request, std::function<void(const LoginResult&)> done)
{
    const int requested = request.requestedRole;
    // Compared with the default, not with Guest: when only the administrator password is set, the
    // default is Operator (1), so asking for operator is a logout and only admin (2) needs a
    // check.
    const bool logout = requested <= defaultRole_;
    const qint64 nowMs = now();
    quint64 ticket = 0;
    {
        std::lock_guard<std::mutex> locker(mutex);
        // Only logins add sessions, so sweeping here also clears those whose sid never comes back.
        dropExpired(nowMs);
        // Taken under the same lock as the claim below, so that ticket numbers follow the order of
        // arrival finish() relies on.
        ticket = ++nextTicket;
        if (logout) {
            // Asking for no more than the default is the logout.
            roles.remove(request.sid);
            markDecided(request.sid, ticket);
        } else {
            // Claimed until the login is settled, so that a logout arriving
            // meanwhile is seen by finish().
            ++pending[request.sid].checks;
        }
    }
    if (logout) {
        done(LoginResult{defaultRole_, LoginResult::None, 0});
        return;
    }
    // A login that is not checked reports the default role, as a wrong
    // password does; a role sid holds stays.
    const auto refuse = [this, &request](LoginResult::Refusal refusal, int retryAfterSeconds) {
        {
            // The mutex is not recursive, so refuse() must be called without it. It gives back the
            // claim made above, which finish() does for a login that is checked.
            std::lock_guard<std::mutex> locker(mutex);
            releaseCheck(request.sid);
        }
        return LoginResult{defaultRole_, refusal, retryAfterSeconds};
    };
    // A client without sid shares its entry with every other request without
    // sid, so such a login never raises a role.
    if (request.sid.isEmpty() || (requested != Operator && requested != Admin)) {
        done(refuse(LoginResult::None, 0));
        return;
    }
    const QString client = clientAddressGroup(request.peerAddress);
    if (!request.peerAddress.isEmpty()) {
        // Asked before any password work, so a locked-out client costs no hashing.
        const qint64 lockedMs = throttle.lockedOutFor(client, nowMs);
        if (lockedMs > 0) {
            failures.fetch_add(1, std::memory_order_relaxed);
            // Rounded up, so that the client is not told to return too early: 1500 ms gives 2 s, 1
            // ms gives 1 s.
            done(refuse(LoginResult::LockedOut, int((lockedMs + 999) / 1000)));
            return;
        }
    }
    // Not empty here: the constructor leaves a role above the default only when its password is
    // configured.
    const QString configured = requested == Admin ? options.administrator : options.operatorPassword;
    if (!isPasswordHash(configured)) {
        // A plain password is compared at once, in constant time.
        finish(request, ticket, passwordMatches(request.password, configured), done);
        return;
    }
    // The callback holds its own copy of request, because it can run after this call has returned.
    // An empty client name exempts the check from the limit of one per client.
    if (checker.submit(request.peerAddress.isEmpty() ? QString() : client, request.password, configured,
                       [this, request, ticket, done](bool matches) { finish(request, ticket, matches, done); })) {
        return;
    }
    // Refused for a full queue: a failure like a wrong password, so that
    // clients that keep the queue full are throttled as guessers are.
    failures.fetch_add(1, std::memory_order_relaxed);
    recordFailure(request.peerAddress.isEmpty() ? QString() : client);
    done(refuse(LoginResult::Busy, 0));
}

void AccessManager::recordFailure(const QString& client)
{
    // True only for the failure that starts a lock-out, so the line is logged once per lock-out.
    if (!client.isEmpty() && throttle.recordFailure(client, now())) {
        logMessage(QString("Error: AccessManager::login - %1 failed logins from %2 within %3 s; its logins fail "
                           "for the next %4 s")
                       .arg(options.maxFailures)
                       .arg(logSafe(client))
                       .arg(options.failureWindowSeconds)
                       .arg(options.lockoutSeconds),
                   0);
    }
}

void AccessManager::markDecided(const QString& sid, quint64 ticket)
{
    const auto found = pending.find(sid);
    // Without an entry no login of this sid is under way that the decision could overtake, so
    // nothing is recorded.
    if (found != pending.end()) {
        found->decided = qMax(found->decided, ticket);
    }
}

void AccessManager::releaseCheck(const QString& sid)
{
    const auto found = pending.find(sid);
    // The last login settled removes the entry with its decided ticket, which nobody is left to
    // compare with. This keeps pending no larger than the number of logins under way.
    if (found != pending.end() && --found->checks <= 0) {
        pending.erase(found);
    }
}

void AccessManager::finish(const LoginRequest& request, quint64 ticket, bool matches,
                           const std::function<void(const LoginResult&)>& done)
{
    int reported = defaultRole_;
    {
        std::lock_guard<std::mutex> locker(mutex);
        const auto found = pending.find(request.sid);
        // A logout or a successful login of this sid that arrived later has
        // decided already; a failed one changes nothing, like any failure.
        const bool overtaken = found != pending.end() && found->decided > ticket;
        // Say logins 7 and 8 of one sid are being checked. If 8 succeeds first, decided is 8 and 7
        // finds 8 > 7: it leaves the role alone and reports the one 8 set. If 7 succeeds first, 8
        // finds decided at 7, is not overtaken and replaces the role.
        if (overtaken) {
            // After a logout the sid has no session, and the default role is reported.
            reported = roles.value(request.sid, Session{defaultRole_, 0}).role;
        } else if (matches) {
            roles[request.sid] = Session{request.requestedRole, now()};
            reported = request.requestedRole;
            markDecided(request.sid, ticket);
        }
        // Must follow markDecided(), since it may erase the entry that one writes to.
        releaseCheck(request.sid);
    }
    // A wrong password counts even when the login was overtaken.
    if (!matches) {
        failures.fetch_add(1, std::memory_order_relaxed);
        if (!request.peerAddress.isEmpty()) {
            recordFailure(clientAddressGroup(request.peerAddress));
        }
    }
    // The mutex is free again, so the callback may call into this object.
    done(LoginResult{reported, LoginResult::None, 0});
}

int AccessManager::login(const QString& sid, int requestedRole, const QString& password)
{
    // Shared, because std::function needs a copyable callable and a promise can only be moved.
    auto answer = std::make_shared<std::promise<int>>();
    std::future<int> reported = answer->get_future();
    login(LoginRequest{sid, requestedRole, password, QString()},
          [answer](const LoginResult& result) { answer->set_value(result.reported); });
    // Must not run on the checker's thread: with a hashed password it would wait for a check that
    // only this thread can do.
    return reported.get();
}

void AccessManager::setData(const QByteArray& body, const QueryMap& query, const QString& peerAddress,
                            std::function<void(const QByteArray&)> done)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    // Left before login(), so a malformed body neither changes a role nor counts as a failure.
    if (error.error != QJsonParseError::NoError) {
        const QString message = QString("Error: AccessManager::setData - Invalid JSON: %1").arg(error.errorString());
        logMessage(message, 0);
        done(messageObject(message, false));
        return;
    }
    // Valid JSON that is no object reads as an empty one, and a missing or unknown role as Guest.
    // Guest is never above the default, so such a request logs the sid out.
    const QJsonObject object = document.object();
    const QString roleText = object.value("role").toString();
    LoginRequest request;
    request.sid = query.value(QStringLiteral("sid"));
    request.requestedRole = roleText == "admin" ? Admin : roleText == "operator" ? Operator : Guest;
    request.password = object.value("password").toString();
    request.peerAddress = peerAddress;
    login(request, [done](const LoginResult& result) {
        QString message;
        switch (result.refusal) {
        case LoginResult::LockedOut:
            message = QString("Too many failed logins, try again in %1 s").arg(result.retryAfterSeconds);
            break;
        case LoginResult::Busy:
            message = QStringLiteral("Too many logins at once, try again in a moment");
            break;
        case LoginResult::None:
            message = QString("Logged in as %1").arg(roleName(result.reported));
            break;
        }
        logMessage(message, 0);
        done(messageObject(message, result.refusal == LoginResult::None));
    });
}

bool AccessManager::setData(const QByteArray& body, const QueryMap& query, QByteArray& reply)
{
    auto answer = std::make_shared<std::promise<QByteArray>>();
    std::future<QByteArray> written = answer->get_future();
    setData(body, query, QString(), [answer](const QByteArray& text) { answer->set_value(text); });
    reply = written.get();
    return true;
}

QByteArray AccessManager::userRoleData(const QueryMap& query) const
{
    QJsonObject object;
    // The lookup counts as activity, so a client that polls this answer keeps its session alive.
    object.insert("role", roleName(role(query)));
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}
