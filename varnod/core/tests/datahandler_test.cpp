/*
 * Checks how DataHandler picks a row for a request path, compares the client's role with the row's
 * and reports the outcome. Most tests use a handler whose rows only note that they ran, so the
 * list of served requests shows both what was reached and what was stopped earlier. Others use the
 * default-constructed handler with varnod's own rows. The log is part of the result: the fixture
 * sends it to a temporary file, which the tests read back as text. Roles come from an
 * AccessManager that each test needing one creates before its first request.
 */
#include "accessmanager.h"
#include "datahandler.h"
#include "log.h"
#include "qt_print.h"
#include "settings.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

using zor::kestro::daemons::Log;

namespace {

// A log facility at verbosity 2 writing only to a file in a temporary folder.
class DataHandlerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        settings.values.clear();
        logPath = dir.path() + "/test_log.txt";
        log = std::make_unique<Log>(logPath, 2, true);
    }
    void TearDown() override
    {
        // Closes the log while its folder still exists; the folder goes only with the fixture
        // itself.
        log.reset();
        settings.values.clear();
    }

    // Reads the file while the log is still open, so it sees what has been written up to this
    // call. Latin-1 maps each byte to one character, so no byte is lost in decoding.
    QString logText() const
    {
        QFile file(logPath);
        file.open(QIODevice::ReadOnly);
        return QString::fromLatin1(file.readAll());
    }

    // Declared before log, and therefore destroyed after it.
    QTemporaryDir dir;
    QString logPath;
    std::unique_ptr<Log> log;
};

// Rows that record which one served.
DataHandler recordingHandler(QStringList& served)
{
    // Makes a read function that notes "name path" and answers its own name. The list is captured
    // by reference and must outlive the handler; the name is copied, as the parameter is gone once
    // the function is returned.
    auto read = [&served](const QString& name) {
        return [&served, name](const QString& path, const QueryMap&) {
            served << name + " " + path;
            return name.toUtf8();
        };
    };
    // The write counterpart notes the body instead of the path. It fills the reply even when
    // result is false, so a row that failed can be told from a row that never ran.
    auto write = [&served](const QString& name, bool result) {
        return [&served, name, result](const QByteArray& body, const QueryMap&, QByteArray& reply) {
            served << name + " " + QString::fromUtf8(body);
            reply = name.toUtf8();
            return result;
        };
    };
    // In a read row the flag selects prefix matching and the number is the lowest role admitted: 0
    // guest, 1 operator, 2 admin. Write rows have no flag and match whole paths.
    return DataHandler(
        {
            {"/data/config", false, 2, read("config")},
            {"/data/wlanconfig", false, 1, read("wlanconfig")},
            {"/data/servicestatus/", true, 0, read("status")},
            {"/data/odometry", false, 0, read("odometry")},
        },
        {
            {"/data/login", 0, write("login", true)},
            {"/data/omnidrive", 1, write("drive", true)},
            {"/data/activateService", 2, write("activate", false)},
        });
}

TEST_F(DataHandlerTest, ReadsMatchWholePathsOrPrefixRowsAndCheckRoles)
{
    // Both passwords are set so that the default role is Guest; otherwise requests without a login
    // would pass the role checks.
    settings.values["Login/administrator"] = "adm";
    settings.values["Login/operator"] = "op";
    AccessManager access;
    access.login("op", AccessManager::Operator, "op");
    access.login("ad", AccessManager::Admin, "adm");
    QStringList served;
    const DataHandler handler = recordingHandler(served);

    struct Case
    {
        QString path;
        // "guest" is simply a sid that never logged in, and an empty one stands for a request
        // without the parameter.
        QString sid;
        QByteArray expected;
    } cases[] = {
        {"/data/config", "ad", "config"},
        {"/data/config", "op", ""},
        {"/data/config", "", ""},
        {"/data/wlanconfig", "op", "wlanconfig"},
        {"/data/wlanconfig", "guest", ""},
        {"/data/servicestatus/ssh%20d", "", "status"},
        {"/data/servicestatus", "", ""},
        {"/data/odometry", "", "odometry"},
        {"/data/odometry/", "", ""},
        {"/data/Odometry", "", ""},
        {"/database.json", "", ""},
    };
    for (const Case& c : cases) {
        QueryMap query;
        if (!c.sid.isEmpty()) {
            query["sid"] = c.sid;
        }
        // A role that is too low and a path without a row give the same empty answer.
        EXPECT_EQ(handler.data(c.path, query), c.expected) << c.path.toStdString() << " " << c.sid.toStdString();
    }
    // Four of the eleven requests reach a row. Comparing the whole list also proves that the
    // refused ones ran nothing, and that the path arrives still encoded, as in "ssh%20d".
    EXPECT_EQ(served, QStringList({"config /data/config", "wlanconfig /data/wlanconfig",
                                   "status /data/servicestatus/ssh%20d", "odometry /data/odometry"}));
    const QString text = logText();
    EXPECT_TRUE(text.contains("DataHandler::data with path /data/config\n")) << text.toStdString();
    // The same line is logged for a refused role, as here, and for a path that matches no row, as
    // in the next check.
    EXPECT_TRUE(text.contains("invalid -- /data/config\n"));
    EXPECT_TRUE(text.contains("invalid -- /data/servicestatus\n"));
    EXPECT_TRUE(text.contains("invalid -- /database.json"));
}

TEST_F(DataHandlerTest, WritesCheckRolesAndFallBackToFalse)
{
    // As operator by default, a request without a sid may write to omnidrive (1) but not to
    // activateService (2).
    settings.values["Login/administrator"] = "adm"; // default role operator
    AccessManager access;
    access.login("ad", AccessManager::Admin, "adm");
    QStringList served;
    const DataHandler handler = recordingHandler(served);

    struct Case
    {
        QString path;
        QString sid;
        bool result;
        QByteArray reply;
    } cases[] = {
        {"/data/omnidrive", "", true, "drive"},
        {"/data/activateService", "", false, ""},
        {"/data/activateService", "ad", false, "activate"},
        {"/data/Login", "", false, ""},
        {"/data/unknown", "", false, ""},
    };
    for (const Case& c : cases) {
        QueryMap query;
        if (!c.sid.isEmpty()) {
            query["sid"] = c.sid;
        }
        QByteArray reply;
        EXPECT_EQ(handler.setData(c.path, query, "[1]", reply), c.result) << c.path.toStdString();
        // Both activateService cases return false; only the reply shows that the admin's request
        // ran the row, which then reported failure itself.
        EXPECT_EQ(reply, c.reply) << c.path.toStdString();
    }
    EXPECT_EQ(served, QStringList({"drive [1]", "activate [1]"}));
    const QString text = logText();
    EXPECT_TRUE(text.contains("DataHandler::setData with path /data/omnidrive and data [1]\n")) << text.toStdString();
    // A refused role, an unknown path and a row returning false are all logged as errors, while a
    // successful write is not.
    EXPECT_TRUE(text.contains("Error: DataHandler::setData with path /data/activateService\n"));
    EXPECT_TRUE(text.contains("Error: DataHandler::setData with path /data/Login\n"));
    EXPECT_FALSE(text.contains("Error: DataHandler::setData with path /data/omnidrive"));
}

// Qt's JSON parser leaks the earlier value of a key that an object repeats
// when that value is an array or an object, so such bodies never reach a row.
TEST(RepeatedContainerKey, FindsKeysRepeatedAfterAnArrayOrObjectValue)
{
    // Only a container followed later by the same key in the same object counts. The repeat need
    // not be adjacent: in "x":[1],"y":2,"x":3 the second x is found. Text that is cut off or is
    // not JSON gives false.
    struct Case
    {
        QByteArray body;
        bool repeated;
    } cases[] = {
        {R"({"":[{}],"":""})", true},
        {R"({"a":{"b":1},"a":2})", true},
        {R"({"a" : [1] , "a":[2]})", true},
        {R"([{"x":[1],"y":2,"x":3}])", true},
        {R"({"a":[1],"\u0061":2})", true},   // the same key once escaped
        {R"({"a\"b":{},"a\"b":1})", true},
        {R"({"a":1,"a":2})", false},         // scalars: the parser drops nothing
        {R"({"a":1,"a":[2]})", false},       // the container comes last
        {R"({"a":[1],"b":{"a":2}})", false}, // same key, other object
        {R"([{"a":[1]},{"a":[2]}])", false},
        {R"(["a",{"b":"a"}])", false},
        {R"({"s":"{\"a\":[1],\"a\":2}"})", false}, // inside a string
        {"", false},
        {"{\"a\":[1],\"a", false},           // cut off
        {"not json at all", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DataHandler::hasRepeatedContainerKey(c.body), c.repeated) << c.body.toStdString();
    }
}

TEST_F(DataHandlerTest, BodiesWithARepeatedContainerKeyAreRefusedBeforeAnyRow)
{
    QStringList served;
    const DataHandler handler = recordingHandler(served);
    QByteArray reply;
    // The login row would have returned true and filled the reply, so false with both lists empty
    // shows that the body was stopped before it.
    EXPECT_FALSE(handler.setData("/data/login", QueryMap(), R"({"role":[1],"role":"admin"})", reply));
    EXPECT_TRUE(reply.isEmpty());
    EXPECT_TRUE(served.isEmpty());
    const QString text = logText();
    EXPECT_TRUE(text.contains("Error: DataHandler::setData - Refused body with a repeated key for path /data/login"))
        << text.toStdString();

    // Here the earlier value is a number, so the body passes and reaches the row unchanged, with
    // both keys still in it.
    EXPECT_TRUE(handler.setData("/data/login", QueryMap(), R"({"role":1,"role":"admin"})", reply));
    EXPECT_EQ(served, QStringList({R"(login {"role":1,"role":"admin"})"}));
}

TEST_F(DataHandlerTest, SecretBodiesStayOutOfTheLog)
{
    settings.values["Login/administrator"] = "s3cret-admin";
    AccessManager access;
    const DataHandler handler;
    QByteArray reply;
    EXPECT_TRUE(handler.setData("/data/login", QueryMap{{"sid", "a"}},
                                R"({"role":"admin","password":"s3cret-admin"})", reply));
    // The login has to succeed, which proves that the password reached AccessManager and was left
    // out of the log alone.
    EXPECT_EQ(QJsonDocument::fromJson(reply).object().value("message").toString(), "Logged in as admin");
    // The result is ignored because only the log lines matter here.
    handler.setData("/data/wlanconfig", QueryMap(), R"({"psk":"wlan-key-123"})", reply);

    const QString text = logText();
    EXPECT_TRUE(text.contains("DataHandler::setData with path /data/login and data \n")) << text.toStdString();
    EXPECT_TRUE(text.contains("DataHandler::setData with path /data/wlanconfig and data \n"));
    // Searches the whole log, so the secret may not turn up in the lines of other classes either.
    EXPECT_FALSE(text.contains("s3cret-admin"));
    EXPECT_FALSE(text.contains("wlan-key-123"));
}

TEST_F(DataHandlerTest, VarnodTablesServeLoginAndUserRole)
{
    settings.values["Login/administrator"] = "adm";
    settings.values["Login/operator"] = "op";
    AccessManager access;
    const DataHandler handler;
    // The same sid is used for the reads and the login, so the second read shows the role which
    // the write has stored.
    const QueryMap sid{{"sid", "x"}};
    EXPECT_EQ(QJsonDocument::fromJson(handler.data("/data/userrole", sid)).object().value("role").toString(),
              "guest");
    QByteArray reply;
    EXPECT_TRUE(handler.setData("/data/login", sid, R"({"role":"operator","password":"op"})", reply));
    EXPECT_EQ(QJsonDocument::fromJson(handler.data("/data/userrole", sid)).object().value("role").toString(),
              "operator");
    // Comparisons are exact.
    EXPECT_TRUE(handler.data("/data/userrole/", sid).isEmpty());
}

} // namespace
