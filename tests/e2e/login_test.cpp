// Logins against hashed passwords from hostile or hurried clients: checks
// one at a time with bounded memory, a lock-out for guessing addresses, and
// the later request of a sid deciding its role.

#include "e2e.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// A hash made by varnod-passwd, which is built beside varnod.
QString hashOf(const QByteArray& password)
{
    QProcess tool;
    tool.start(QFileInfo(QStringLiteral(E2E_VARNOD_BIN)).dir().filePath("varnod-passwd"), QStringList());
    if (!tool.waitForStarted(10000)) {
        return QString();
    }
    tool.write(password + "\n");
    tool.closeWriteChannel();
    tool.waitForFinished(30000);
    return QString::fromLatin1(tool.readAllStandardOutput()).trimmed();
}

long statusKb(qint64 pid, const char* field)
{
    QFile status(QString("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QRegularExpressionMatch match =
        QRegularExpression(QString("%1:\\s*(\\d+) kB").arg(field)).match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toLong() : -1;
}

std::string loginBody(const std::string& role, const std::string& password)
{
    return R"({"role":")" + role + R"(","password":")" + password + R"("})";
}

TEST(VarnodLogin, ALogoutAfterASlowHashedLoginOfTheSameSidWins)
{
    const QString hash = hashOf("s3cret-adm");
    ASSERT_TRUE(hash.startsWith("$argon2id$")) << hash.toStdString();
    e2e::VarnodProcess varnod;
    varnod.settings["Login/administrator"] = hash;
    varnod.settings["Login/operator"] = "op";
    ASSERT_TRUE(varnod.start());

    e2e::HttpReply login;
    std::thread admin([&] { login = varnod.request("PUT", "/data/login?sid=s", loginBody("admin", "s3cret-adm")); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const e2e::HttpReply logout = varnod.request("PUT", "/data/login?sid=s", loginBody("guest", ""));
    admin.join();
    EXPECT_EQ(logout.status, 200);
    EXPECT_NE(logout.body.find("Logged in as guest"), std::string::npos) << logout.body;
    EXPECT_EQ(login.status, 200);
    EXPECT_NE(varnod.get("/data/userrole?sid=s").body.find("guest"), std::string::npos);
    EXPECT_EQ(varnod.stop(), 0);
}

TEST(VarnodLogin, ParallelWrongLoginsAreCheckedOneAtATimeAndLockTheAddressOut)
{
    const QString hash = hashOf("s3cret-adm");
    ASSERT_TRUE(hash.startsWith("$argon2id$"));
    e2e::VarnodProcess varnod;
    varnod.settings["Login/administrator"] = hash;
    varnod.settings["Login/operator"] = "op";
    ASSERT_TRUE(varnod.start());
    const long before = statusKb(varnod.pid(), "VmRSS");
    ASSERT_GT(before, 0);

    std::vector<e2e::HttpReply> replies(32);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < replies.size(); ++i) {
        clients.emplace_back([&, i] {
            replies[i] = varnod.request("PUT", "/data/login?sid=g" + std::to_string(i), loginBody("admin", "guess"));
        });
    }
    // Meanwhile the daemon answers others.
    EXPECT_EQ(varnod.get("/data/userrole").status, 200);
    for (std::thread& client : clients) {
        client.join();
    }
    // One check at a time per address: of the logins that come while one is
    // checked, each is refused as busy, which counts as a failure, until the
    // address is locked out. None is answered as if it were checked.
    int checked = 0;
    int busy = 0;
    int lockedOut = 0;
    for (const e2e::HttpReply& reply : replies) {
        EXPECT_EQ(reply.status, 200);
        const bool wasChecked = reply.body.find("Logged in as guest") != std::string::npos;
        const bool wasBusy = reply.body.find("Too many logins at once, try again in a moment") != std::string::npos;
        const bool wasLockedOut = reply.body.find("Too many failed logins, try again in ") != std::string::npos;
        EXPECT_EQ(int(wasChecked) + int(wasBusy) + int(wasLockedOut), 1) << reply.body;
        EXPECT_EQ(reply.body.find("\"success\": true") != std::string::npos, wasChecked) << reply.body;
        checked += wasChecked;
        busy += wasBusy;
        lockedOut += wasLockedOut;
    }
    std::printf("32 parallel wrong logins: %d checked, %d busy, %d locked out\n", checked, busy, lockedOut);
    // Requests that arrive together may pass the lock-out test before the
    // failure that starts it is counted, so only the kinds are certain.
    EXPECT_GE(checked, 1);
    EXPECT_GE(busy, 1);
    EXPECT_GE(lockedOut, 1);
    const long peak = statusKb(varnod.pid(), "VmHWM");
    std::printf("32 parallel wrong logins: VmRSS before %ld kB, peak %ld kB (+%ld kB)\n", before, peak, peak - before);
    EXPECT_LT(peak - before, 100 * 1024);

    // Five failures from 127.0.0.1 locked it out: the right password is not
    // checked either, and the answer says so.
    const e2e::HttpReply right = varnod.request("PUT", "/data/login?sid=r", loginBody("admin", "s3cret-adm"));
    EXPECT_NE(right.body.find("Too many failed logins, try again in "), std::string::npos) << right.body;
    EXPECT_NE(right.body.find("\"success\": false"), std::string::npos) << right.body;
    EXPECT_EQ(varnod.stop(), 0);
    const QString log = varnod.logText();
    EXPECT_EQ(log.count("failed logins from 127.0.0.1"), 1) << log.toStdString();
}

} // namespace
