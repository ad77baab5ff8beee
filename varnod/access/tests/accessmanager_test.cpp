/*
 * Exercises role handling for login sessions: which role a sid starts with, what raises or drops
 * it, and how guessing is slowed down. The tests keep two values apart, the role a login reports
 * and the role the sid holds afterwards, because a failed login leaves them different. Plain
 * passwords go through the direct login call, while the tests of queued hash checks collect
 * answers through promises in AsyncLogins. Expiry and lock-out times come from ManualClock, so
 * those tests move time forward instead of sleeping. The throttle, the address grouping and the
 * hash comparison are also tested on their own.
 */
#include "accessmanager.h"
#include "passwordhash.h"
#include "qt_print.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

namespace {

// Fields not set here keep their defaults, and tests that need other limits change them on the
// returned options before building the manager.
VarnodOptions::Login passwords(const QString& administrator, const QString& op)
{
    VarnodOptions::Login options;
    options.administrator = administrator;
    options.operatorPassword = op;
    return options;
}

QJsonObject parse(const QByteArray& bytes)
{
    return QJsonDocument::fromJson(bytes).object();
}

QByteArray loginBody(const QString& role, const QString& password)
{
    return QJsonDocument(QJsonObject{{"role", role}, {"password", password}}).toJson();
}

class AccessManagerTest : public ::testing::Test
{
};

// With no administrator password everyone is admin, even when an operator password is set. With
// only an administrator password everyone starts as operator, and with both as guest. Null and
// empty texts must count alike as "not set", hence the paired rows.
TEST_F(AccessManagerTest, DefaultRoleFollowsConfiguredPasswords)
{
    struct Case
    {
        QString administrator, op;
        int expected;
    } cases[] = {
        {QString(), QString(), AccessManager::Admin},
        {"", "op", AccessManager::Admin},
        {QString(), "op", AccessManager::Admin},
        {"adm", QString(), AccessManager::Operator},
        {"adm", "", AccessManager::Operator},
        {"adm", "op", AccessManager::Guest},
    };
    for (const Case& c : cases) {
        const VarnodOptions::Login options = passwords(c.administrator, c.op);
        AccessManager manager(options);
        EXPECT_EQ(manager.defaultRole(), c.expected) << c.administrator.toStdString() << "/" << c.op.toStdString();
        // A sid that never logged in has no entry of its own, so it must get the default role.
        EXPECT_EQ(manager.role(QString("anyone")), c.expected);
    }
}

// A password opens just the role it belongs to: the administrator password does not give operator,
// nor the reverse. Case and a trailing space count, so "ADM" and "adm " both fail.
TEST_F(AccessManagerTest, LoginRaisesRoleOnlyWithTheRightPassword)
{
    const VarnodOptions::Login options = passwords("adm", "op");
    AccessManager manager(options);
    struct Case
    {
        int requested;
        QString password;
        int reported;
        int held;
    } cases[] = {
        {AccessManager::Operator, "op", AccessManager::Operator, AccessManager::Operator},
        {AccessManager::Admin, "adm", AccessManager::Admin, AccessManager::Admin},
        {AccessManager::Admin, "op", AccessManager::Guest, AccessManager::Guest},
        {AccessManager::Operator, "adm", AccessManager::Guest, AccessManager::Guest},
        {AccessManager::Admin, "ADM", AccessManager::Guest, AccessManager::Guest},
        {AccessManager::Admin, "", AccessManager::Guest, AccessManager::Guest},
        {AccessManager::Admin, "adm ", AccessManager::Guest, AccessManager::Guest},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A new sid for each row keeps a role won in one row from showing up in the next. As n is
        // raised here, a failure message counts rows from 1.
        const QString sid = QString("client%1").arg(n++);
        EXPECT_EQ(manager.login(sid, c.requested, c.password), c.reported) << n;
        EXPECT_EQ(manager.role(sid), c.held) << n;
    }
}

TEST_F(AccessManagerTest, HashedPasswordLogsInOnlyWithTheRightPassword)
{
    const QByteArray hash = hashPassword("s3cret-adm");
    // hashPassword() returns an empty text on failure, which would configure no administrator
    // password at all and make everyone admin. Stopping here keeps the later checks from failing
    // for that unrelated reason.
    ASSERT_TRUE(hash.startsWith("$argon2id$")) << hash.constData();
    // A hashed admin password beside a plain operator password.
    const VarnodOptions::Login options = passwords(QString::fromLatin1(hash), "op");
    AccessManager manager(options);
    ASSERT_EQ(manager.defaultRole(), AccessManager::Guest);
    // The row that offers the hash text itself matters most: a configured text starting with
    // "$argon2" goes to libsodium and is never compared as plain text, so knowing the stored line
    // does not log anyone in.
    struct Case
    {
        int requested;
        QString password;
        int held;
    } cases[] = {
        {AccessManager::Admin, "s3cret-adm", AccessManager::Admin},
        {AccessManager::Admin, "s3cret-ad", AccessManager::Guest},
        {AccessManager::Admin, "", AccessManager::Guest},
        {AccessManager::Admin, QString::fromLatin1(hash), AccessManager::Guest}, // the hash is no password
        {AccessManager::Operator, "op", AccessManager::Operator},
        {AccessManager::Operator, "s3cret-adm", AccessManager::Guest},
    };
    int n = 0;
    for (const Case& c : cases) {
        const QString sid = QString("client%1").arg(n++);
        EXPECT_EQ(manager.login(sid, c.requested, c.password), c.held) << n;
        EXPECT_EQ(manager.role(sid), c.held) << n;
    }
}

// All three texts start with "$argon2", so they are treated as hashes although they cannot be
// verified. Offering each one as its own password shows that there is no fallback to the plain
// comparison, which would find the two equal.
TEST(PasswordHash, MalformedHashNeverMatches)
{
    for (const QString& configured : {QString("$argon2id$"), QString("$argon2id$v=19$m=65536,t=2,p=1$x$y"),
                                      QString("$argon2")}) {
        EXPECT_FALSE(passwordMatches(configured, configured)) << configured.toStdString();
        EXPECT_FALSE(passwordMatches("x", configured)) << configured.toStdString();
    }
    // Plain texts that merely contain a dollar sign stay plain passwords.
    EXPECT_TRUE(passwordMatches("a$argon2", "a$argon2"));
}

// Sid "b" is a bystander here: neither the failed login nor the logout of "a" may touch its role.
TEST_F(AccessManagerTest, FailedLoginKeepsHeldRoleAndGuestLoginLogsOut)
{
    const VarnodOptions::Login options = passwords("adm", "op");
    AccessManager manager(options);
    ASSERT_EQ(manager.login("a", AccessManager::Admin, "adm"), AccessManager::Admin);
    ASSERT_EQ(manager.login("b", AccessManager::Operator, "op"), AccessManager::Operator);

    // Wrong password: reports the default role, keeps the role held.
    EXPECT_EQ(manager.login("a", AccessManager::Admin, "wrong"), AccessManager::Guest);
    // The failed login above was answered with guest, yet the sid is still admin. Callers that
    // need the current role must ask role() and not rely on the reported one.
    EXPECT_EQ(manager.role(QString("a")), AccessManager::Admin);
    EXPECT_EQ(manager.role(QString("b")), AccessManager::Operator);

    // Guest is the logout.
    EXPECT_EQ(manager.login("a", AccessManager::Guest, ""), AccessManager::Guest);
    EXPECT_EQ(manager.role(QString("a")), AccessManager::Guest);
    EXPECT_EQ(manager.role(QString("b")), AccessManager::Operator);
}

// A request for a role no higher than the default needs no password, so "anything" is accepted. It
// also gives up the admin role held before, and the last login shows that admin can be won again
// afterwards.
TEST_F(AccessManagerTest, RequestNotAboveDefaultRemovesEntry)
{
    const VarnodOptions::Login options = passwords("adm", QString()); // default operator
    AccessManager manager(options);
    ASSERT_EQ(manager.login("a", AccessManager::Admin, "adm"), AccessManager::Admin);
    EXPECT_EQ(manager.login("a", AccessManager::Operator, "anything"), AccessManager::Operator);
    EXPECT_EQ(manager.role(QString("a")), AccessManager::Operator);
    EXPECT_EQ(manager.login("a", AccessManager::Admin, "adm"), AccessManager::Admin);
}

// Without a sid there is nothing to attach a role to, so even the right password reports the
// default role. A query with no sid entry is treated like an empty sid.
TEST_F(AccessManagerTest, LoginWithoutSidRaisesNothing)
{
    const VarnodOptions::Login options = passwords("adm", "op");
    AccessManager manager(options);
    EXPECT_EQ(manager.login("", AccessManager::Admin, "adm"), AccessManager::Guest);
    EXPECT_EQ(manager.role(QString()), AccessManager::Guest);
    EXPECT_EQ(manager.role(QueryMap()), AccessManager::Guest);
}

// "success" tells whether the request could be read and handled, not whether the password was
// right: a wrong password gives true with "Logged in as guest". An unknown or absent role, or JSON
// that is no object, counts as a guest request. Only text that is not JSON gives false.
TEST_F(AccessManagerTest, LoginWriteAnswersMessageObject)
{
    const VarnodOptions::Login options = passwords("adm", "op");
    AccessManager manager(options);
    const QueryMap query{{"sid", "s1"}};
    struct Case
    {
        QByteArray body;
        QString message;
        bool success;
    } cases[] = {
        {loginBody("operator", "op"), "Logged in as operator", true},
        {loginBody("admin", "nope"), "Logged in as guest", true},
        {loginBody("Admin", "adm"), "Logged in as guest", true}, // capital letter: guest
        {"{}", "Logged in as guest", true},
        {"[1, 2]", "Logged in as guest", true},
        {"{\"role\": ", "", false},
        {"\xff\xfe", "", false},
    };
    for (const Case& c : cases) {
        QByteArray reply;
        // The return value is true even for invalid JSON, as the error travels in the reply and
        // not in the result.
        EXPECT_TRUE(manager.setData(c.body, query, reply));
        const QJsonObject object = parse(reply);
        EXPECT_EQ(object.value("success").toBool(), c.success) << c.body.toStdString();
        if (c.success) {
            EXPECT_EQ(object.value("message").toString(), c.message);
        } else {
            // Only the start is compared, since the rest of the message describes the particular
            // parse error.
            EXPECT_TRUE(object.value("message").toString().startsWith(
                "Error: AccessManager::setData - Invalid JSON: "))
                << reply.toStdString();
        }
        // QJsonObject::keys() returns the keys sorted, so this list does not depend on the order
        // in which the reply was filled. It also proves that no further key is present.
        EXPECT_EQ(object.keys(), QStringList({"message", "success"}));
    }
}

// With no passwords the default is admin, and operator is not above it. The login therefore
// reports admin rather than the role asked for, and the password "x" plays no part.
TEST_F(AccessManagerTest, LoginWriteWithoutPasswordsReportsAdmin)
{
    const VarnodOptions::Login options = passwords(QString(), QString());
    AccessManager manager(options);
    QByteArray reply;
    manager.setData(loginBody("operator", "x"), QueryMap{{"sid", "s"}}, reply);
    EXPECT_EQ(parse(reply).value("message").toString(), "Logged in as admin");
    EXPECT_EQ(manager.role(QString("s")), AccessManager::Admin);
}

TEST_F(AccessManagerTest, UserRoleNamesTheRequestsRole)
{
    const VarnodOptions::Login options = passwords("adm", "op");
    AccessManager manager(options);
    manager.login("o", AccessManager::Operator, "op");
    EXPECT_EQ(parse(manager.userRoleData(QueryMap{{"sid", "o"}})).value("role").toString(), "operator");
    EXPECT_EQ(parse(manager.userRoleData(QueryMap{{"sid", "x"}})).value("role").toString(), "guest");
    EXPECT_EQ(parse(manager.userRoleData(QueryMap())).value("role").toString(), "guest");
    // The exact bytes are fixed here, with the four-space indent and the final line end, so
    // changing how the JSON is written breaks this test even when the content stays the same.
    EXPECT_EQ(manager.userRoleData(QueryMap()), QByteArray("{\n    \"role\": \"guest\"\n}\n"));
}

// The first check also relies on earlier tests having destroyed their managers. The inner block
// ends the manager's life before the last check, which expects the pointer to be cleared again.
TEST_F(AccessManagerTest, InstanceIsSetWhileTheObjectExists)
{
    EXPECT_EQ(AccessManager::instance(), nullptr);
    {
        AccessManager manager{VarnodOptions::Login()};
        EXPECT_EQ(AccessManager::instance(), &manager);
    }
    EXPECT_EQ(AccessManager::instance(), nullptr);
}

// Logins answered through a callback, as the login route uses them.
class AsyncLogins
{
public:
    explicit AsyncLogins(AccessManager& manager)
        : manager(manager)
    {
    }
    // Starts a login; its answer lands in answers[index].
    int start(const QString& sid, int role, const QString& password, const QString& address = QString())
    {
        const int index = int(answers.size());
        // The promise is held by shared_ptr because a std::function must be copyable and a promise
        // is not. The callback's own copy also keeps the promise alive if an answer comes after
        // this object is gone, as the manager is declared first and so outlives it.
        answers.push_back(std::make_shared<std::promise<AccessManager::LoginResult>>());
        // A shared_future can be read repeatedly, so answer() and result() may both be called for
        // one login. A plain future allows a single get().
        futures.push_back(answers.back()->get_future().share());
        auto answer = answers.back();
        // The callback may run on this thread, for a login decided at once, or on the checker's
        // thread. It must run exactly once: a second set_value() throws, and without any call
        // answer() would wait forever.
        manager.login({sid, role, password, address},
                      [answer](const AccessManager::LoginResult& result) { answer->set_value(result); });
        return index;
    }
    // Polls without waiting. True right after start() means the login was decided without going
    // through a hash check, which takes far longer than the few statements in between.
    bool answeredAtOnce(int index) const
    {
        return futures[size_t(index)].wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    int answer(int index) { return futures[size_t(index)].get().reported; }
    AccessManager::LoginResult result(int index) { return futures[size_t(index)].get(); }

private:
    AccessManager& manager;
    std::vector<std::shared_ptr<std::promise<AccessManager::LoginResult>>> answers;
    std::vector<std::shared_future<AccessManager::LoginResult>> futures;
};

// A hashed check takes a while; a request of the same sid that arrives
// meanwhile must not be undone by the check that ends after it.
TEST_F(AccessManagerTest, TheLaterLoginOfASidWins)
{
    const QByteArray hash = hashPassword("s3cret-adm");
    AccessManager manager(passwords(QString::fromLatin1(hash), "op"));
    AsyncLogins logins(manager);

    // Admin login, then logout while the check runs: the logout stands.
    const int admin = logins.start("s", AccessManager::Admin, "s3cret-adm");
    // Logging out needs no password check, so it is decided while the admin check is still under
    // way. When that check ends with a match, it must notice the newer request and report guest
    // instead of raising the role.
    const int logout = logins.start("s", AccessManager::Guest, "");
    EXPECT_TRUE(logins.answeredAtOnce(logout));
    EXPECT_EQ(logins.answer(logout), AccessManager::Guest);
    EXPECT_EQ(logins.answer(admin), AccessManager::Guest);
    EXPECT_EQ(manager.role(QString("s")), AccessManager::Guest);

    // Admin login, then a failed one: a failure changes nothing, as in order.
    logins.start("t", AccessManager::Admin, "s3cret-adm");
    // Neither login gives an address, so the limit of one check per client does not apply and both
    // are queued. Checks run one after another, so once the wrong one is answered the right one is
    // finished too and the role can be read.
    const int wrong = logins.start("t", AccessManager::Admin, "wrong");
    EXPECT_EQ(logins.answer(wrong), AccessManager::Guest);
    EXPECT_EQ(manager.role(QString("t")), AccessManager::Admin);

    // Admin login, then an operator login (plain, decided at once): operator.
    const int overtaken = logins.start("u", AccessManager::Admin, "s3cret-adm");
    const int op = logins.start("u", AccessManager::Operator, "op");
    EXPECT_EQ(logins.answer(op), AccessManager::Operator);
    // The overtaken login had the right password, yet it reports operator, the role the later
    // login left the sid with, and not admin or the default.
    EXPECT_EQ(logins.answer(overtaken), AccessManager::Operator);
    EXPECT_EQ(manager.role(QString("u")), AccessManager::Operator);
}

// With waitingChecks at 1 the queue takes two checks: c0 runs, c1 waits, and c2 and c3 are
// refused. This needs all four to be started before the first check ends. The sids differ and no
// address is given, so only the length of the queue can cause a refusal.
TEST_F(AccessManagerTest, HashedChecksQueueBoundedAndFailAtOnceBeyond)
{
    const QByteArray hash = hashPassword("s3cret-adm");
    VarnodOptions::Login options = passwords(QString::fromLatin1(hash), "op");
    options.waitingChecks = 1;
    AccessManager manager(options);
    AsyncLogins logins(manager);
    // One check runs, one waits, the rest fail at once with the default role.
    std::vector<int> started;
    for (int i = 0; i < 4; ++i) {
        started.push_back(logins.start(QString("c%1").arg(i), AccessManager::Admin, "s3cret-adm"));
    }
    EXPECT_TRUE(logins.answeredAtOnce(started[2]));
    EXPECT_TRUE(logins.answeredAtOnce(started[3]));
    EXPECT_EQ(logins.answer(started[2]), AccessManager::Guest);
    EXPECT_EQ(logins.answer(started[0]), AccessManager::Admin);
    EXPECT_EQ(logins.answer(started[1]), AccessManager::Admin);
    EXPECT_EQ(manager.role(QString("c3")), AccessManager::Guest);
}

// Times are passed in, so no clock is involved: three failures within 60000 ms lock an address out
// for 30000 ms. Each address is counted by itself, and recordFailure() returns true only for the
// failure that starts a lock-out.
TEST(LoginThrottle, LocksAnAddressOutAfterTooManyFailuresWithinTheWindow)
{
    LoginThrottle throttle(3, 60000, 30000);
    struct Step
    {
        const char* address;
        qint64 at;
        bool startsLockout;
    } failures[] = {
        {"a", 0, false},      {"a", 1000, false},  {"b", 1500, false},
        {"a", 2000, true},    // third within 60 s
        {"a", 3000, false},   // while locked out: not counted
        {"b", 70000, false},  // b's first failure has left the window
        {"b", 80000, false},
        {"b", 81000, true},
    };
    // For "b", the failure at 1500 is 68500 ms old by 70000 and no longer counts. The ones at
    // 70000, 80000 and 81000 are then the three that lock it out.
    for (const Step& step : failures) {
        EXPECT_EQ(throttle.recordFailure(step.address, step.at), step.startsLockout) << step.address << step.at;
    }
    EXPECT_TRUE(throttle.isLockedOut("a", 2001));
    EXPECT_TRUE(throttle.isLockedOut("a", 31999));
    // The lock-out began at 2000 and lasts 30000 ms, so 31999 is still inside and 32000 is already
    // free. The failure at 3000 did not extend it.
    EXPECT_FALSE(throttle.isLockedOut("a", 32000));
    EXPECT_FALSE(throttle.isLockedOut("c", 81001));
    EXPECT_TRUE(throttle.isLockedOut("b", 81001));
}

// Five wrong guesses reach the default limit, as maxFailures is not set here. The lock belongs to
// the address and not to the sid or password, so "y" logs in from the neighbouring address with
// the same password.
TEST_F(AccessManagerTest, AnAddressWithTooManyFailuresIsRefusedWithoutACheck)
{
    AccessManager manager(passwords("adm", "op"));
    AsyncLogins logins(manager);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(logins.answer(logins.start("x", AccessManager::Admin, "guess", "10.0.0.9")), AccessManager::Guest);
    }
    // Locked out: even the right password fails, from that address only.
    EXPECT_EQ(logins.answer(logins.start("x", AccessManager::Admin, "adm", "10.0.0.9")), AccessManager::Guest);
    EXPECT_EQ(manager.role(QString("x")), AccessManager::Guest);
    EXPECT_EQ(logins.answer(logins.start("y", AccessManager::Admin, "adm", "10.0.0.10")), AccessManager::Admin);
}

// A clock the test moves by hand.
struct ManualClock
{
    // Held by shared_ptr so that the function given to the manager reads the same counter that
    // advance() changes. It is atomic because the manager may read the clock from another thread.
    std::shared_ptr<std::atomic<qint64>> ms = std::make_shared<std::atomic<qint64>>(1000000);
    AccessManager::Clock clock() const
    {
        auto now = ms;
        return [now] { return now->load(); };
    }
    void advance(qint64 by) { *ms += by; }
};

// /data/login as the route calls it, waited for.
QJsonObject loginReply(AccessManager& manager, const QString& sid, const QString& role, const QString& password,
                       const QString& address)
{
    // Turns the callback form of setData() into a plain call: get() below blocks until the reply
    // has been handed over, from whichever thread that happens.
    auto answer = std::make_shared<std::promise<QByteArray>>();
    std::future<QByteArray> reply = answer->get_future();
    QueryMap query;
    query.insert("sid", sid);
    manager.setData(loginBody(role, password), query, address,
                    [answer](const QByteArray& text) { answer->set_value(text); });
    return parse(reply.get());
}

// A lookup renews the session. With 59000 ms between lookups the third comes 177000 ms after the
// login, far beyond the 60 s timeout, and still finds admin. An idle time equal to the timeout
// already ends the session, and a timeout of 0 means it never ends.
TEST_F(AccessManagerTest, AnIdleSessionEndsAfterTheTimeout)
{
    const struct
    {
        const char* what;
        int timeoutSeconds;
        // The 100 days of the last row are 8640000000 ms, more than 32 bits hold, hence qint64 and
        // the LL in the product.
        qint64 idleMs;  // between the login and each of three lookups
        bool keeps;
    } cases[] = {
        {"used within the timeout", 60, 59000, true},
        {"idle for the timeout", 60, 60000, false},
        {"idle for long, no timeout", 0, 100LL * 24 * 3600 * 1000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ManualClock time;
        VarnodOptions::Login options = passwords("adm", "op");
        options.sessionTimeoutSeconds = c.timeoutSeconds;
        AccessManager manager(options, time.clock());
        ASSERT_EQ(manager.login("s", AccessManager::Admin, "adm"), AccessManager::Admin);
        // Each lookup is activity: the idle time starts again.
        for (int i = 0; i < 3; ++i) {
            time.advance(c.idleMs);
            EXPECT_EQ(manager.role(QString("s")), c.keeps ? AccessManager::Admin : AccessManager::Guest) << i;
        }
    }
}

// Refused logins say why, with "success" false: they are never answered as
// a wrong password. A lock-out ends on time however many logins others send
// from the shared address meanwhile, and the right password works then.
TEST_F(AccessManagerTest, ALockedOutLoginSaysSoAndEndsOnTime)
{
    ManualClock time;
    AccessManager manager(passwords("adm", "op"), time.clock());
    const QString shared = "10.0.0.9";
    for (int i = 0; i < 5; ++i) {
        const QJsonObject wrong = loginReply(manager, "guesser", "admin", "guess", shared);
        EXPECT_EQ(wrong.value("message").toString(), "Logged in as guest");
        EXPECT_TRUE(wrong.value("success").toBool());
        time.advance(1000);
    }
    // Locked out for 30 s from the fifth failure.
    const QJsonObject locked = loginReply(manager, "admin-tab", "admin", "adm", shared);
    // The fifth failure came at 4 s on the test's clock, counted from its start, so the lock-out
    // ends at 34 s. The clock now stands at 5 s, which leaves 29 s.
    EXPECT_EQ(locked.value("message").toString(), "Too many failed logins, try again in 29 s");
    // Comparing with QJsonValue(false) also fails when the key is absent, whereas toBool() would
    // return false for that as well.
    EXPECT_EQ(locked.value("success"), QJsonValue(false));
    EXPECT_EQ(manager.role(QString("admin-tab")), AccessManager::Guest);
    // Others keep guessing from the same address while it is locked out.
    for (int i = 0; i < 20; ++i) {
        time.advance(1000);
        EXPECT_EQ(loginReply(manager, "guesser", "admin", "guess", shared).value("success"), QJsonValue(false));
    }
    // 5 s, the 20 s of the loop and these 9 s make 34 s, exactly the end of the lock-out. Had any
    // of the 20 refused guesses extended it, the login below would still be refused.
    time.advance(9000);
    const QJsonObject again = loginReply(manager, "admin-tab", "admin", "adm", shared);
    EXPECT_EQ(again.value("message").toString(), "Logged in as admin");
    EXPECT_EQ(again.value("success"), QJsonValue(true));
    EXPECT_EQ(manager.role(QString("admin-tab")), AccessManager::Admin);
}

TEST_F(AccessManagerTest, OneWaitingCheckPerAddressGroupAndBusyRefusalsCountAsFailures)
{
    const QByteArray hash = hashPassword("s3cret-adm");
    VarnodOptions::Login options = passwords(QString::fromLatin1(hash), "op");
    // One running and four waiting checks leave room for five, but only three groups get one in. A
    // Busy answer below therefore comes from the limit per group and not from a full queue.
    options.waitingChecks = 4;
    options.maxFailures = 2;
    AccessManager manager(options);
    AsyncLogins logins(manager);

    // One check per group at a time, wherever in the queue it is; an IPv6
    // /64 is one group.
    const int first = logins.start("a", AccessManager::Admin, "s3cret-adm", "10.0.0.1");
    const int sameAddress = logins.start("b", AccessManager::Admin, "s3cret-adm", "10.0.0.1");
    const int v6 = logins.start("c", AccessManager::Admin, "s3cret-adm", "2001:db8:1:2::10");
    // Brackets are dropped, and "aaaa" lies in the lower 64 bits, so this is the same group as the
    // address above. The next one differs in the fourth block, 3 instead of 2, and is a group of
    // its own.
    const int sameNetwork = logins.start("d", AccessManager::Admin, "s3cret-adm", "[2001:db8:1:2:aaaa::99]");
    const int otherNetwork = logins.start("e", AccessManager::Admin, "s3cret-adm", "2001:db8:1:3::10");
    const int mapped = logins.start("f", AccessManager::Admin, "s3cret-adm", "::ffff:10.0.0.1");
    for (int busy : {sameAddress, sameNetwork, mapped}) {
        SCOPED_TRACE(busy);
        EXPECT_TRUE(logins.answeredAtOnce(busy));
        EXPECT_EQ(logins.result(busy).refusal, AccessManager::LoginResult::Busy);
        EXPECT_EQ(logins.answer(busy), AccessManager::Guest);
    }
    for (int checked : {first, v6, otherNetwork}) {
        SCOPED_TRACE(checked);
        EXPECT_EQ(logins.result(checked).refusal, AccessManager::LoginResult::None);
        EXPECT_EQ(logins.answer(checked), AccessManager::Admin);
    }
    // 10.0.0.1 was refused twice (once as ::ffff:10.0.0.1): two failures,
    // so it is locked out now; 2001:db8:1:2::/64 was refused once.
    const int lockedOut = logins.start("g", AccessManager::Admin, "s3cret-adm", "10.0.0.1");
    EXPECT_EQ(logins.result(lockedOut).refusal, AccessManager::LoginResult::LockedOut);
    // 30 s from the second refusal; the checks above took a while since.
    EXPECT_LE(logins.result(lockedOut).retryAfterSeconds, 30);
    EXPECT_GT(logins.result(lockedOut).retryAfterSeconds, 0);
    const int stillOpen = logins.start("h", AccessManager::Admin, "s3cret-adm", "2001:db8:1:2::77");
    EXPECT_EQ(logins.result(stillOpen).refusal, AccessManager::LoginResult::None);
    EXPECT_EQ(logins.answer(stillOpen), AccessManager::Admin);

    // The reply of a busy login.
    const int running = logins.start("i", AccessManager::Admin, "s3cret-adm", "10.0.0.2");
    const QJsonObject busy = loginReply(manager, "j", "admin", "s3cret-adm", "10.0.0.2");
    EXPECT_EQ(busy.value("message").toString(), "Too many logins at once, try again in a moment");
    EXPECT_EQ(busy.value("success"), QJsonValue(false));
    EXPECT_EQ(logins.answer(running), AccessManager::Admin);
}

// An IPv6 group is the first four blocks in their shortest spelling, so differently written
// addresses of one network become equal texts. An IPv4 address mapped into IPv6 turns into the
// plain IPv4 one, an interface name such as "%eth0" is dropped, and text that is no address is
// returned unchanged.
TEST(ClientAddressGroup, IPv4ItselfIPv6ItsSlash64)
{
    const struct
    {
        const char* address;
        const char* group;
    } cases[] = {
        {"10.0.0.9", "10.0.0.9"},
        {"::ffff:10.0.0.9", "10.0.0.9"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:0db8:0001:0002:ffff::1", "2001:db8:1:2::/64"},
        {"[2001:db8:1:2::1]", "2001:db8:1:2::/64"},
        {"fe80::1%eth0", "fe80::/64"},
        {"::1", "::/64"},
        {"not an address", "not an address"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clientAddressGroup(c.address), QString(c.group)) << c.address;
    }
}

} // namespace
