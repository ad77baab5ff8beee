// The pre-shared key must not reach the log file, the console or Qt's debug
// output at any verbosity, on any path that handles it.
#include "configurerunner.h"
#include "log.h"
#include "networktestsupport.h"
#include "wlanconfig.h"

#include <gtest/gtest.h>
#include "qt_print.h"

#include <QFile>
#include <QStringList>

#include <mutex>

namespace {

// Qt may call a message handler on whichever thread logs, so both the handler and debugText() take
// this lock before touching the list.
std::mutex capturedMutex;
QStringList captured;

// The message type and context are dropped, so text of every level lands in the same list and a
// key printed at a low level counts too.
void captureMessage(QtMsgType, const QMessageLogContext&, const QString& text)
{
    std::lock_guard<std::mutex> locker(capturedMutex);
    captured << text;
}

class SecretsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The list is global and outlives a fixture, so it is emptied before the handler goes in;
        // otherwise text from an earlier test would count for this one.
        captured.clear();
        previous = qInstallMessageHandler(captureMessage);
        logFile = files.path("varnod_log.txt");
        log = new zor::kestro::daemons::Log(logFile, 3, true);
    }
    void TearDown() override
    {
        // The log goes first, while the capturing handler is still installed, and only then does
        // Qt get its former handler back.
        delete log;
        qInstallMessageHandler(previous);
    }

    // Reads the whole file afresh on each call. A file that can't be opened gives empty text,
    // which would satisfy the checks for absent keys; the checks for expected lines catch that
    // case.
    QByteArray logText() const
    {
        QFile file(logFile);
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }

    QString debugText() const
    {
        std::lock_guard<std::mutex> locker(capturedMutex);
        return captured.join('\n');
    }

    NetworkFiles files;
    QString logFile;
    zor::kestro::daemons::Log* log = nullptr;
    QtMessageHandler previous = nullptr;
};

TEST_F(SecretsTest, PskReachesNeitherLogNorDebugOutput)
{
    // One distinct key for each path: hostapd file, client keyfile, edited body and broken body. A
    // failing check then tells which path printed its key.
    const QString apKey = "ap-KEY-0001";
    const QString clientKey = "client-KEY-0002";
    const QString newKey = "new-KEY-0003";
    const QString brokenKey = "broken-KEY-0004";

    setSetting("NetworkManager/legacyiface",
               files.write("interfaces", "iface wlan0 inet static\naddress 192.168.0.1\n"));
    setSetting("NetworkManager/hostapd",
               files.write("hostapd.conf", "ssid=robot-ap\nwpa_passphrase=" + apKey.toUtf8() + "\n"));
    // Role 2 gets the key in the returned tree. This proves that the key was really read, so its
    // absence from the log later is not due to an unread file.
    ASSERT_TRUE(wlanConfig(2, networkSetup()).contains(apKey.toUtf8()));

    // Without an interfaces file no mode is found, which sends the next read to the client
    // keyfile.
    setSetting("NetworkManager/legacyiface", files.path("absent"));
    setSetting("NetworkManager/wlan0",
               files.write("wlan0", "[wifi]\nssid=office\n[wifi-security]\npsk=" +
                                        clientKey.toUtf8() + "\n[ipv4]\naddress1=10.0.0.2/8\n"));
    ASSERT_TRUE(wlanConfig(2, networkSetup()).contains(clientKey.toUtf8()));

    // Every argument list ends with the key; run each through the runner.
    setSetting("Scripts/configurewlan", files.script("configure-wlan", "echo applied\n"));
    // setWlanConfig() hands its call to WlanConfigure::instance(), so this object must exist
    // before the loop below.
    WlanConfigure wlan(networkSetup().configureWlan);
    // The three bodies lead to the three argument forms of wlanArguments(): access point, client
    // with DHCP and client with a fixed address.
    const QByteArray bodies[] = {
        R"([{"name": "type", "value": "master"}, {"name": "psk", "value": "NEW"}])",
        R"([{"name": "method", "value": "auto"}, {"name": "psk", "value": "NEW"}])",
        R"([{"name": "method", "value": "manual"}, {"name": "psk", "value": "NEW"}])",
    };
    // Taken by value because replace() edits the body in place and the array is const.
    for (QByteArray body : bodies) {
        body.replace("NEW", newKey.toUtf8());
        ASSERT_TRUE(setWlanConfig(body, networkSetup()));
        spin(50);
    }
    ASSERT_TRUE(waitUntil([&] { return configResult(&wlan).contains("applied"); }));
    // The array is cut off after the key, so parsing fails and the call returns false without a
    // request to the runner. The error path must still not echo the body.
    EXPECT_FALSE(setWlanConfig(R"([{"name": "psk", "value": ")" + brokenKey.toUtf8(), networkSetup()));

    const QByteArray logged = logText();
    const QString debug = debugText();
    // The paths did write lines, so their absence of the key means something.
    EXPECT_TRUE(logged.contains("WlanConfigure::start")) << logged.constData();
    EXPECT_TRUE(logged.contains("Error: setWlanConfig")) << logged.constData();
    EXPECT_TRUE(debug.contains("setWlanConfig")) << debug.toStdString();
    EXPECT_TRUE(debug.contains("wlanConfig")) << debug.toStdString();
    EXPECT_TRUE(debug.contains("robot-ap")) << debug.toStdString();
    EXPECT_TRUE(debug.contains("WlanConfigure")) << debug.toStdString();

    for (const QString& key : {apKey, clientKey, newKey, brokenKey}) {
        SCOPED_TRACE(key.toStdString());
        EXPECT_FALSE(logged.contains(key.toUtf8()));
        EXPECT_FALSE(debug.contains(key));
    }
}

} // namespace
