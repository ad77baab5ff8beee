/*
 * Checks which role a client ends up with, given the passwords in the settings, its session id and
 * its login attempts. Each test writes the global settings first, then builds its own
 * AccessManager on the stack and asks it either directly with role() and login() or through the
 * JSON calls setData() and userRoleData(). Roles are kept per sid, so tests use separate sids
 * where one attempt must not affect the next. The fixture clears the settings afterwards, because
 * they outlive the manager.
 */
#include "accessmanager.h"
#include "passwordhash.h"
#include "qt_print.h"
#include "settings.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace {

// A null QString leaves the key out of the settings, while an empty one is stored as an empty
// value, so callers can test a missing and an empty password separately.
void setPasswords(const QString& administrator, const QString& op)
{
    // Without this, a password from the previous case would still count when the new one is null.
    settings.values.clear();
    if (!administrator.isNull()) {
        settings.values["Login/administrator"] = administrator;
    }
    if (!op.isNull()) {
        settings.values["Login/operator"] = op;
    }
}

// Bytes that do not hold a JSON object give an empty object, so later lookups yield "" or false
// and the expectation fails instead of the test crashing.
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
protected:
    void TearDown() override { settings.values.clear(); }
};

// A client without a login gets the highest role that no password protects. Without an
// administrator password that is Admin, even when an operator password is set; with only the
// administrator password it is Operator; with both it is Guest.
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
        setPasswords(c.administrator, c.op);
        AccessManager manager;
        EXPECT_EQ(manager.defaultRole(), c.expected) << c.administrator.toStdString() << "/" << c.op.toStdString();
        EXPECT_EQ(manager.role(QString("anyone")), c.expected);
    }
}

// The operator password does not open the admin role, nor the administrator password the operator
// role. Case and trailing blanks count: "ADM" and "adm " both fail against "adm".
TEST_F(AccessManagerTest, LoginRaisesRoleOnlyWithTheRightPassword)
{
    setPasswords("adm", "op");
    AccessManager manager;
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
        // A failed login keeps the role already held, so a shared sid would still be Admin from
        // the second row when the third expects Guest.
        const QString sid = QString("client%1").arg(n++);
        // n is already incremented here, so a failure in the first row prints 1.
        EXPECT_EQ(manager.login(sid, c.requested, c.password), c.reported) << n;
        EXPECT_EQ(manager.role(sid), c.held) << n;
    }
}

TEST_F(AccessManagerTest, HashedPasswordLogsInOnlyWithTheRightPassword)
{
    const QByteArray hash = hashPassword("s3cret-adm");
    // Stop here if no hash came back, as the rows below would then exercise something other than a
    // hashed password.
    ASSERT_TRUE(hash.startsWith("$argon2id$")) << hash.constData();
    // A hashed admin password beside a plain operator password.
    setPasswords(QString::fromLatin1(hash), "op");
    AccessManager manager;
    // A hash counts as a configured password just as plain text does: with both roles protected
    // the default is Guest.
    ASSERT_EQ(manager.defaultRole(), AccessManager::Guest);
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
        // One expected value serves for both checks because each sid is new: a refused login
        // reports Guest and also leaves the client at Guest.
        EXPECT_EQ(manager.login(sid, c.requested, c.password), c.held) << n;
        EXPECT_EQ(manager.role(sid), c.held) << n;
    }
}

TEST(PasswordHash, MalformedHashNeverMatches)
{
    for (const QString& configured : {QString("$argon2id$"), QString("$argon2id$v=19$m=65536,t=2,p=1$x$y"),
                                      QString("$argon2")}) {
        // Giving the configured text itself as the password would succeed if a broken hash fell
        // back to a plain comparison.
        EXPECT_FALSE(passwordMatches(configured, configured)) << configured.toStdString();
        EXPECT_FALSE(passwordMatches("x", configured)) << configured.toStdString();
    }
    // Plain texts that merely contain a dollar sign stay plain passwords.
    EXPECT_TRUE(passwordMatches("a$argon2", "a$argon2"));
}

TEST_F(AccessManagerTest, FailedLoginKeepsHeldRoleAndGuestLoginLogsOut)
{
    setPasswords("adm", "op");
    AccessManager manager;
    ASSERT_EQ(manager.login("a", AccessManager::Admin, "adm"), AccessManager::Admin);
    ASSERT_EQ(manager.login("b", AccessManager::Operator, "op"), AccessManager::Operator);

    // Wrong password: reports the default role, keeps the role held.
    EXPECT_EQ(manager.login("a", AccessManager::Admin, "wrong"), AccessManager::Guest);
    // The reported and the held role differ here: the answer said Guest, yet the entry of "a" is
    // untouched.
    EXPECT_EQ(manager.role(QString("a")), AccessManager::Admin);
    EXPECT_EQ(manager.role(QString("b")), AccessManager::Operator);

    // Guest is the logout.
    EXPECT_EQ(manager.login("a", AccessManager::Guest, ""), AccessManager::Guest);
    EXPECT_EQ(manager.role(QString("a")), AccessManager::Guest);
    // The logout of "a" removes only its own entry.
    EXPECT_EQ(manager.role(QString("b")), AccessManager::Operator);
}

TEST_F(AccessManagerTest, RequestNotAboveDefaultRemovesEntry)
{
    setPasswords("adm", QString()); // default operator
    AccessManager manager;
    ASSERT_EQ(manager.login("a", AccessManager::Admin, "adm"), AccessManager::Admin);
    // Operator is already the default, so the password is not checked and the Admin entry is
    // dropped.
    EXPECT_EQ(manager.login("a", AccessManager::Operator, "anything"), AccessManager::Operator);
    EXPECT_EQ(manager.role(QString("a")), AccessManager::Operator);
    EXPECT_EQ(manager.login("a", AccessManager::Admin, "adm"), AccessManager::Admin);
}

// A role stored under the empty sid would be shared by all requests that carry none, so even the
// right password leaves them at Guest.
TEST_F(AccessManagerTest, LoginWithoutSidRaisesNothing)
{
    setPasswords("adm", "op");
    AccessManager manager;
    EXPECT_EQ(manager.login("", AccessManager::Admin, "adm"), AccessManager::Guest);
    EXPECT_EQ(manager.role(QString()), AccessManager::Guest);
    EXPECT_EQ(manager.role(QueryMap()), AccessManager::Guest);
}

TEST_F(AccessManagerTest, LoginWriteAnswersMessageObject)
{
    setPasswords("adm", "op");
    AccessManager manager;
    const QueryMap query{{"sid", "s1"}};
    // A refused login still has success true, with the role in the message; only a body that does
    // not parse gives false. "{}" and "[1, 2]" parse but name no role, which means guest.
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
        // The return value is true even for a malformed body, as the failure is told in the reply
        // object.
        EXPECT_TRUE(manager.setData(c.body, query, reply));
        const QJsonObject object = parse(reply);
        EXPECT_EQ(object.value("success").toBool(), c.success) << c.body.toStdString();
        if (c.success) {
            EXPECT_EQ(object.value("message").toString(), c.message);
        } else {
            EXPECT_TRUE(object.value("message").toString().startsWith(
                "Error: AccessManager::setData - Invalid JSON: "))
                << reply.toStdString();
        }
        // QJsonObject lists its keys sorted, so this order says nothing about the order of
        // insertion.
        EXPECT_EQ(object.keys(), QStringList({"message", "success"}));
    }
}

TEST_F(AccessManagerTest, LoginWriteWithoutPasswordsReportsAdmin)
{
    setPasswords(QString(), QString());
    AccessManager manager;
    QByteArray reply;
    // With no passwords the default is Admin, so asking for operator neither checks "x" nor lowers
    // the role.
    manager.setData(loginBody("operator", "x"), QueryMap{{"sid", "s"}}, reply);
    EXPECT_EQ(parse(reply).value("message").toString(), "Logged in as admin");
    EXPECT_EQ(manager.role(QString("s")), AccessManager::Admin);
}

TEST_F(AccessManagerTest, UserRoleNamesTheRequestsRole)
{
    setPasswords("adm", "op");
    AccessManager manager;
    manager.login("o", AccessManager::Operator, "op");
    EXPECT_EQ(parse(manager.userRoleData(QueryMap{{"sid", "o"}})).value("role").toString(), "operator");
    EXPECT_EQ(parse(manager.userRoleData(QueryMap{{"sid", "x"}})).value("role").toString(), "guest");
    EXPECT_EQ(parse(manager.userRoleData(QueryMap())).value("role").toString(), "guest");
    // Compared byte for byte, to hold the indentation by four spaces and the closing newline as
    // well as the content.
    EXPECT_EQ(manager.userRoleData(QueryMap()), QByteArray("{\n    \"role\": \"guest\"\n}\n"));
}

TEST_F(AccessManagerTest, InstanceIsSetWhileTheObjectExists)
{
    EXPECT_EQ(AccessManager::instance(), nullptr);
    {
        // The inner scope ends the manager's life before the last check, which expects the
        // destructor to reset the pointer.
        AccessManager manager;
        EXPECT_EQ(AccessManager::instance(), &manager);
    }
    EXPECT_EQ(AccessManager::instance(), nullptr);
}

} // namespace
