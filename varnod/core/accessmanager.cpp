/*
 * Keeps the role of each web client by sid and settles logins that may finish on another thread
 * and out of order. A login takes a ticket and a claim in pending under the mutex, has its
 * password compared at once or queued in the checker, and ends in finish(), which applies the
 * result unless a later ticket has decided already. Roles, pending entries and the ticket counter
 * are touched only under the mutex, while the done callbacks run after it is released, so they may
 * call back into the manager. The JSON functions wrap these logins for the web requests.
 */
#include "accessmanager.h"

#include "log.h"
#include "passwordhash.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <atomic>
#include <chrono>
#include <future>

using zor::kestro::daemons::logMessage;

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

AccessManager::AccessManager(const VarnodOptions::Login& options)
    : options(options)
    , throttle(options.maxFailures, qint64(options.failureWindowSeconds) * 1000, qint64(options.lockoutSeconds) * 1000)
    , checker(options.waitingChecks)
{
    // The initialisation stands first in the condition so that it runs whatever is configured; its
    // failure is only worth a message when a password is stored as a hash.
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
    // Published last, so that instance() does not hand out an object whose default role is still
    // unset.
    currentInstance.store(this);
}

AccessManager::~AccessManager()
{
    // Clears the pointer only if it still names this object, so a newer instance stays registered.
    // The exchange overwrites its first argument on a mismatch, hence the local copy of this.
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
    // Fixed at construction.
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

// Every path calls done once, outside the mutex. A request that is no logout adds one claim on its
// sid and gives it back once, either in finish() or in the refusal at the end.
void AccessManager::login(const LoginRequest& request, std::function<void(int)> done)
{
    const int requested = request.requestedRole;
    // With only an admin password the default is Operator (1), so asking for guest (0) or operator
    // (1) is a logout and only admin (2) goes on to a password check.
    const bool logout = requested <= defaultRole_;
    quint64 ticket = 0;
    {
        std::lock_guard<std::mutex> locker(mutex);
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
        done(defaultRole_);
        return;
    }
    // A client without sid shares its entry with every other request without
    // sid, so such a login never raises a role.
    const bool refused = request.sid.isEmpty() || (requested != Operator && requested != Admin)
                         || (!request.peerAddress.isEmpty() && throttle.isLockedOut(request.peerAddress, steadyMs()));
    // A role above the default has a non-empty password configured, since an empty one would have
    // raised the default to that role or beyond. Any other requested value is refused already, so
    // the text picked for it goes unused.
    const QString configured = requested == Admin ? options.administrator : options.operatorPassword;
    if (!refused && !isPasswordHash(configured)) {
        // A plain password is compared at once, in constant time.
        finish(request, ticket, passwordMatches(request.password, configured), done);
        return;
    }
    // If submit() returns false the callback must not be counted on: the login falls through to
    // the refusal below, which releases the claim itself. The request is captured by value because
    // it has to outlive this call.
    if (!refused
        && checker.submit(request.password, configured,
                          [this, request, ticket, done](bool matches) { finish(request, ticket, matches, done); })) {
        return;
    }
    {
        // Neither a refusal nor a full queue goes through finish(), so they do not count as failed
        // passwords towards the lockout.
        std::lock_guard<std::mutex> locker(mutex);
        releaseCheck(request.sid);
    }
    done(defaultRole_);
}

// Without an entry no login of this sid is waiting, so there is nothing the decision could
// overtake and nothing to store. The maximum keeps an older ticket from hiding a newer one.
void AccessManager::markDecided(const QString& sid, quint64 ticket)
{
    const auto found = pending.find(sid);
    if (found != pending.end()) {
        found->decided = qMax(found->decided, ticket);
    }
}

// The entry goes with its last claim, which keeps the map limited to sids with unsettled logins.
void AccessManager::releaseCheck(const QString& sid)
{
    const auto found = pending.find(sid);
    if (found != pending.end() && --found->checks <= 0) {
        pending.erase(found);
    }
}

void AccessManager::finish(const LoginRequest& request, quint64 ticket, bool matches,
                           const std::function<void(int)>& done)
{
    int reported = defaultRole_;
    {
        std::lock_guard<std::mutex> locker(mutex);
        // Example: login 7 waits for its check when logout 8 arrives and sets decided to 8. When 7
        // then matches, 8 > 7, so the role stays removed and the default is reported.
        const auto found = pending.find(request.sid);
        // A logout or a successful login of this sid that arrived later has
        // decided already; a failed one changes nothing, like any failure.
        const bool overtaken = found != pending.end() && found->decided > ticket;
        if (overtaken) {
            reported = roles.value(request.sid, defaultRole_);
        } else if (matches) {
            roles[request.sid] = request.requestedRole;
            reported = request.requestedRole;
            markDecided(request.sid, ticket);
        }
        // Released only after markDecided(), which needs the entry to leave its ticket for older
        // logins of the sid that are still being checked.
        releaseCheck(request.sid);
    }
    // A wrong password counts even when the login was overtaken. The message appears only when
    // recordFailure() returns true.
    if (!matches && !request.peerAddress.isEmpty() && throttle.recordFailure(request.peerAddress, steadyMs())) {
        logMessage(QString("Error: AccessManager::login - %1 failed logins from %2 within %3 s; its logins fail "
                           "for the next %4 s")
                       .arg(options.maxFailures)
                       .arg(request.peerAddress)
                       .arg(options.failureWindowSeconds)
                       .arg(options.lockoutSeconds),
                   0);
    }
    done(reported);
}

int AccessManager::login(const QString& sid, int requestedRole, const QString& password)
{
    // The promise is shared because std::function needs a copyable callable and a promise can only
    // be moved. With a hashed password this must not run on the checker's own thread, which would
    // then wait for a check it has to do itself.
    auto answer = std::make_shared<std::promise<int>>();
    std::future<int> reported = answer->get_future();
    login(LoginRequest{sid, requestedRole, password, QString()}, [answer](int role) { answer->set_value(role); });
    return reported.get();
}

void AccessManager::setData(const QByteArray& body, const QueryMap& query, const QString& peerAddress,
                            std::function<void(const QByteArray&)> done)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError) {
        const QString message = QString("Error: AccessManager::setData - Invalid JSON: %1").arg(error.errorString());
        logMessage(message, 0);
        done(messageObject(message, false));
        return;
    }
    const QJsonObject object = document.object();
    const QString roleText = object.value("role").toString();
    LoginRequest request;
    request.sid = query.value(QStringLiteral("sid"));
    // Any other text, a missing role or a body that is no JSON object ends up as Guest, which
    // login() treats as a logout.
    request.requestedRole = roleText == "admin" ? Admin : roleText == "operator" ? Operator : Guest;
    request.password = object.value("password").toString();
    request.peerAddress = peerAddress;
    login(request, [done](int reported) {
        const QString message = QString("Logged in as %1").arg(roleName(reported));
        logMessage(message, 0);
        // Success here means that the body was readable; whether the password was accepted shows
        // in the role named by the message.
        done(messageObject(message, true));
    });
}

bool AccessManager::setData(const QByteArray& body, const QueryMap& query, QByteArray& reply)
{
    auto answer = std::make_shared<std::promise<QByteArray>>();
    std::future<QByteArray> written = answer->get_future();
    // The empty address switches throttling off for this variant.
    setData(body, query, QString(), [answer](const QByteArray& text) { answer->set_value(text); });
    reply = written.get();
    return true;
}

QByteArray AccessManager::userRoleData(const QueryMap& query) const
{
    QJsonObject object;
    object.insert("role", roleName(role(query)));
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}
