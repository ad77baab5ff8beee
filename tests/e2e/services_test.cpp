// The service endpoints through HTTP against the real varnod, with small
// shell scripts standing in for the service scripts and systemctl.
#include "e2e.h"
#include "qt_print.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const adminPassword = "admin-secret";
const char* const operatorPassword = "operator-secret";

class ServicesE2e : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // With both passwords set, a sid that has not logged in counts as a guest, which the role
        // checks rely on.
        varnod.settings["Login/administrator"] = adminPassword;
        varnod.settings["Login/operator"] = operatorPassword;
        varnod.settings["Services/unitpath"] = QDir(varnod.dir()).filePath("units");
        ASSERT_TRUE(QDir(varnod.dir()).mkpath("units"));
        // Only this output names getty@tty1, and only list.sh below names getty@, while callod is
        // in both. The listing test expects the two sources merged into three children, with
        // callod once.
        varnod.settings["Scripts/servicestate"] = script("state.sh", R"(
echo '  callod.service loaded active running Callod'
echo '  getty@tty1.service loaded active running Getty')");
        // For any other first argument the bracket test fails, so the script prints nothing and
        // exits with 1.
        varnod.settings["Scripts/listservices"] = script("list.sh", R"(
[ "$1" = kestro-daemons ] && printf 'callod\ngetty@\n')");
        // Echoing the first two arguments makes the command line visible in the status reply, for
        // example "status getty@tty1".
        varnod.settings["Scripts/systemctl"] = script("systemctl", R"(
echo "$1 $2"
echo '   Active: active (running)')");
    }

    // Writes an executable shell script into varnod's directory.
    QString script(const QString& name, const QByteArray& body)
    {
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
        // returning void.
        EXPECT_TRUE(varnod.writeFile(name, "#!/bin/sh\n" + body + "\n"));
        const QString file = QDir(varnod.dir()).filePath(name);
        EXPECT_TRUE(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        return file;
    }

    // A control script that appends its two arguments as one line to calls.txt.
    QString recordingScript(const QString& name)
    {
        // Appending keeps one line per run in the order of the runs, for example "callod start",
        // even when several scripts share the file.
        return script(name, "printf '%s %s\\n' \"$1\" \"$2\" >> '"
                                + QDir(varnod.dir()).filePath("calls.txt").toUtf8() + "'");
    }

    // A missing file reads as empty, so "no script ever ran" compares like an empty list of calls.
    QByteArray calls() const
    {
        QFile file(QDir(varnod.dir()).filePath("calls.txt"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Logs the sid in; the role it asked for must be granted.
    void login(const std::string& sid, const char* role, const char* password)
    {
        // The JSON is joined without escaping, so role and password must hold no quotes or
        // backslashes.
        const std::string body = std::string(R"({"role":")") + role + R"(","password":")" + password + "\"}";
        ASSERT_EQ(varnod.request("PUT", "/data/login?sid=" + sid, body).status, 200);
        const QJsonObject answer =
            QJsonDocument::fromJson(QByteArray::fromStdString(varnod.get("/data/userrole?sid=" + sid).body)).object();
        ASSERT_EQ(answer["role"].toString(), role);
    }

    // Anything but a JSON array has to fail here: doc.array() would turn it into an empty array,
    // which the checks for refused names would accept.
    static QJsonArray array(const std::string& body)
    {
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(body));
        EXPECT_TRUE(doc.isArray()) << body;
        return doc.array();
    }

    e2e::VarnodProcess varnod;
};

TEST_F(ServicesE2e, ListAndStatusForEveryone)
{
    ASSERT_TRUE(varnod.start());

    e2e::HttpReply reply = varnod.get("/data/services?sid=guest");
    EXPECT_EQ(reply.status, 200);
    const QJsonArray groups = array(reply.body);
    ASSERT_EQ(groups.size(), 1) << reply.body;
    const QJsonObject group = groups[0].toObject();
    EXPECT_EQ(group["name"].toString(), "kestro-daemons");
    const QJsonArray children = group["_children"].toArray();
    ASSERT_EQ(children.size(), 3) << reply.body;
    const char* names[] = {"callod", "getty@", "getty@tty1"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(children[i].toObject()["name"].toString(), names[i]);
        EXPECT_EQ(children[i].toObject()["id"].toInt(), i + 1);
    }
    // Both values must be JSON strings: toString() on a boolean true gives an empty string, so
    // "activation" would not match.
    EXPECT_EQ(children[0].toObject()["sub"].toString(), "running") << reply.body;
    EXPECT_EQ(children[0].toObject()["activation"].toString(), "true");

    reply = varnod.get("/data/servicestatus/getty@tty1");
    EXPECT_EQ(reply.status, 200);
    // The parentheses keep the macro from splitting the initializer at its commas. The second text
    // also shows that leading spaces survive.
    EXPECT_EQ(array(reply.body),
              (QJsonArray{QJsonObject{{"text", "status getty@tty1"}},
                          QJsonObject{{"text", "   Active: active (running)"}}}));

    // Names that systemctl would read as options or that hold other
    // characters get an empty list; without the slash nothing matches.
    for (const char* target : {"/data/servicestatus/-H", "/data/servicestatus/--host=x",
                               "/data/servicestatus/a%20b", "/data/servicestatus/"}) {
        SCOPED_TRACE(target);
        reply = varnod.get(target);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(array(reply.body), QJsonArray()) << reply.body;
    }
    // The body here is empty rather than "[]", so it is compared directly and not through array().
    reply = varnod.get("/data/servicestatus");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
}

TEST_F(ServicesE2e, WritesCheckRolesAndNames)
{
    varnod.settings["Scripts/startstopservice"] = recordingScript("startstop.sh");
    varnod.settings["Scripts/enableservice"] = recordingScript("enable.sh");
    ASSERT_TRUE(varnod.start());
    login("op", "operator", operatorPassword);
    login("adm", "admin", adminPassword);

    struct Write
    {
        const char* path;
        const char* verb;
        bool operatorMay;
    };
    // Three sids and two methods make 24 requests for these four rows. The admin's 8 and the
    // operator's 4 for start and stop are allowed, so calls.txt should end up with 12 lines.
    const Write writes[] = {
        {"/data/startService", "start", true},
        {"/data/stopService", "stop", true},
        {"/data/activateService", "enable", false},
        {"/data/deactivateService", "disable", false},
    };
    std::string expectedCalls;
    for (const Write& w : writes) {
        for (const char* sid : {"guest", "op", "adm"}) {
            SCOPED_TRACE(std::string(w.path) + " as " + sid);
            const bool allowed = std::string(sid) == "adm" || (std::string(sid) == "op" && w.operatorMay);
            for (const char* method : {"PUT", "POST"}) {
                const e2e::HttpReply reply =
                    varnod.request(method, std::string(w.path) + "?sid=" + sid, "callod");
                EXPECT_EQ(reply.status, allowed ? 200 : 400) << method;
                EXPECT_EQ(reply.body, "");
                if (allowed) {
                    expectedCalls += std::string("callod ") + w.verb + "\n";
                }
            }
        }
        // A name that is not a unit name never reaches the script.
        EXPECT_EQ(varnod.request("PUT", std::string(w.path) + "?sid=adm", "--now").status, 400);
        // The name is not trimmed before it is checked: one trailing newline is enough to have it
        // refused, even for the admin.
        EXPECT_EQ(varnod.request("PUT", std::string(w.path) + "?sid=adm", "callod\n").status, 400);
    }
    // Comparing the whole file also proves that no refused request left a line, and that name and
    // verb arrive in this order.
    EXPECT_EQ(calls().toStdString(), expectedCalls);
    EXPECT_EQ(varnod.stop(), 0);
    EXPECT_TRUE(varnod.logText().contains("Refused service name")) << varnod.logText().toStdString();
}

TEST_F(ServicesE2e, SlowScriptsDoNotHoldUpOtherRequests)
{
    // Without passwords every client is admin. Each start announces itself
    // and then sleeps far past the time limit.
    varnod.settings.remove("Login/administrator");
    varnod.settings.remove("Login/operator");
    const QString started = QDir(varnod.dir()).filePath("started");
    // exec turns the shell into sleep under the same pid, so the pid written to the file is that
    // of the process varnod has to end. Without it, sleep would be a child with a pid of its own.
    varnod.settings["Scripts/startstopservice"] =
        script("slow.sh", "echo $$ >> '" + started.toUtf8() + "'\nexec sleep 10");
    ASSERT_TRUE(varnod.start());

    constexpr int count = 4;
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock; the elements are read only after the joins.
    std::vector<int> statuses(count, 0);
    std::vector<qint64> durations(count, 0);
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < count; ++i) {
        clients.emplace_back([this, &statuses, &durations, &answered, i] {
            QElapsedTimer requestTimer;
            requestTimer.start();
            statuses[i] = varnod.request("PUT", "/data/startService", "service" + std::to_string(i)).status;
            durations[i] = requestTimer.elapsed();
            ++answered;
        });
    }

    // Wait until all four scripts run, so that four requests are waiting.
    QElapsedTimer waited;
    waited.start();
    QList<QByteArray> pids;
    while (waited.elapsed() < 5000) {
        QFile file(started);
        pids = file.open(QIODevice::ReadOnly) ? file.readAll().split('\n') : QList<QByteArray>();
        // Each pid ends with a newline, so "12\n34\n" splits into "12", "34" and an empty piece
        // that must not be counted.
        pids.removeAll(QByteArray());
        if (pids.size() == count) {
            break;
        }
        // The poll is short because the role has to be read while all four requests still wait,
        // and each script gets only half a second.
        QThread::msleep(5);
    }

    QElapsedTimer timer;
    timer.start();
    const e2e::HttpReply role = varnod.get("/data/userrole");
    const qint64 elapsed = timer.elapsed();
    // Taken before the joins: a quick role read proves something only if no service request had
    // been answered by then.
    const int answeredBefore = answered;

    // The joins come before the first ASSERT, which returns from the test on failure; destroying a
    // thread that is still joinable would terminate the whole program.
    for (std::thread& t : clients) {
        t.join();
    }
    ASSERT_EQ(pids.size(), count) << "the slow scripts did not all start";
    EXPECT_EQ(answeredBefore, 0) << "the service requests ended before the role was read";
    EXPECT_EQ(role.status, 200);
    EXPECT_NE(role.body.find("role"), std::string::npos) << role.body;
    // Half of the scripts' 500 ms limit, so a read queued behind even one full wait would miss it.
    EXPECT_LT(elapsed, 250) << "the role read waited for the service requests";
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(statuses[i], 400) << i;  // too slow counts as failed
        // The script was given its half second, and not seconds more.
        EXPECT_GE(durations[i], 450) << i;
        EXPECT_LE(durations[i], 1500) << i;
    }
    // The scripts were killed and reaped by varnod.
    for (const QByteArray& pid : pids) {
        // Signal 0 sends nothing and only asks whether the pid exists. A killed but unreaped
        // process still counts as existing, so ESRCH shows that it was reaped too.
        errno = 0;
        EXPECT_EQ(::kill(pid.toInt(), 0), -1) << pid.toStdString();
        EXPECT_EQ(errno, ESRCH) << pid.toStdString();
    }
}

} // namespace
