/*
 * Runs real shell scripts through EthConfigure and WlanConfigure and checks what reaches the
 * script, what comes back as the result and what is logged. A typical test writes a script, builds
 * a runner for it and starts it, either directly with requestStart or through setEthConfig and
 * setWlanConfig, which need an existing runner. Scripts run while the test goes on, so results are
 * awaited with waitUntil, and spin lets time pass where something must not happen. Runners must be
 * gone when a test ends, as a later one expects instance() to be null.
 */
#include "configurerunner.h"
#include "ethconfig.h"
#include "log.h"
#include "networktestsupport.h"
#include "wlanconfig.h"

#include <gtest/gtest.h>

#include <functional>
#include "qt_print.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Prints each argument in brackets on a line of its own, and something on
// standard error that must not reach the result.
const QByteArray printArguments =
    "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n"
    "echo 'not collected' >&2\n";

// Goes through the JSON text of configResult. Many waits below take an empty string to mean that
// no script has ended with output yet.
QString message(const ConfigureRunner* runner)
{
    return parseObject(configResult(runner)).value("message").toString();
}

class ConfigureRunnerTest : public ::testing::Test
{
protected:
    NetworkFiles files;
};

// In the raw string \n is a JSON escape, which the parser turns into a real line break, so the
// address spans two lines. Logged as it is, its second half would look like an entry of its own.
TEST_F(ConfigureRunnerTest, ArgumentsWithLineBreaksCannotForgeLogLines)
{
    setSetting("Scripts/configureeth", files.script("configure-eth", printArguments));
    const QString logFile = files.path("varnod_log.txt");
    QString result;
    {
        zor::kestro::daemons::Log log(logFile, 2, true);
        EthConfigure eth(networkSetup().configureEth);
        ASSERT_TRUE(setEthConfig(R"([{"name": "eth0", "_children": [
            {"name": "address", "value": "10.0.0.5\n12:00:00.000 | forged"}]}])", networkSetup().eth0File));
        ASSERT_TRUE(waitUntil([&] { return !message(&eth).isEmpty(); }));
        result = message(&eth);
    }
    // The script gets the value as sent; only the log line escapes it.
    EXPECT_TRUE(result.startsWith("[manual]\n[10.0.0.5\n12:00:00.000 | forged]\n")) << result.toStdString();
    QFile file(logFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_TRUE(text.contains("EthConfigure::start - running " + files.path("configure-eth").toUtf8()
                              + " manual 10.0.0.5\\n12:00:00.000 | forged  0.0.0.0"))
        << text.constData();
    EXPECT_FALSE(text.contains("\n12:00:00.000 | forged")) << text.constData();
}

// The message key is present as an empty string even before the first run, and a null runner reads
// the same.
TEST_F(ConfigureRunnerTest, ResultIsEmptyBeforeAnyScriptEnded)
{
    EthConfigure eth(networkSetup().configureEth);
    const QJsonObject result = parseObject(configResult(&eth));
    EXPECT_EQ(result.keys(), QStringList{"message"});
    EXPECT_TRUE(result.value("message").isString());
    EXPECT_EQ(result.value("message").toString(), "");
    EXPECT_EQ(message(nullptr), "");
}

TEST_F(ConfigureRunnerTest, ThirteenArgumentsReachTheScriptAndItsOutputIsTheResult)
{
    setSetting("Scripts/configureeth", files.script("configure-eth", printArguments));
    EthConfigure eth(networkSetup().configureEth);
    ASSERT_EQ(EthConfigure::instance(), &eth);

    ASSERT_TRUE(setEthConfig(R"([
        {"name": "eth0", "_children": [
            {"name": "method", "value": "manual"}, {"name": "dns", "value": "8.8.8.8;"},
            {"name": "address", "value": "192.168.0.10"}, {"name": "netmask", "value": "24"},
            {"name": "gateway", "value": ""}]},
        {"name": "eth0:1", "_children": [
            {"name": "enable", "value": "true"}, {"name": "address", "value": "a b"},
            {"name": "netmask", "value": "16"}, {"name": "gateway", "value": "192.168.1.1"}]}])", networkSetup().eth0File));

    ASSERT_TRUE(waitUntil([&] { return !message(&eth).isEmpty(); }));
    EXPECT_EQ(message(&eth),
              "[manual]\n[192.168.0.10]\n[24]\n[0.0.0.0]\n[8.8.8.8;]\n[yes]\n[a b]\n[16]\n"
              "[192.168.1.1]\n[]\n[]\n[]\n[0.0.0.0]\n");
}

TEST_F(ConfigureRunnerTest, ANewStartKillsTheRunningScriptAndOnlyItsOwnEndCounts)
{
    // "first" runs for three seconds and then leaves a mark; being killed, it
    // must neither leave the mark nor change the result. "second" takes a
    // second, so the end of the killed script is reported while it runs.
    const QString mark = files.path("first-finished");
    setSetting("Scripts/configureeth",
               files.script("configure-eth",
                            "echo \"started $1\"\n"
                            "if [ \"$1\" = first ]; then sleep 3; touch '" + mark.toUtf8() + "'; fi\n"
                            "if [ \"$1\" = second ]; then sleep 1; fi\n"
                            "echo \"ended $1\"\n"));
    EthConfigure eth(networkSetup().configureEth);
    eth.requestStart({"first"});
    spin(300);
    eth.requestStart({"second"});
    // Ends about 800 ms after the first start, while second is still in its one-second sleep, so
    // neither script may have set the result.
    spin(500);
    EXPECT_EQ(message(&eth), "");

    ASSERT_TRUE(waitUntil([&] { return !message(&eth).isEmpty(); }));
    EXPECT_EQ(message(&eth), "started second\nended second\n");
    // first would touch the mark three seconds after its start. By the end of this wait that time
    // has passed, so a script that survived the kill would be noticed.
    spin(3000);
    EXPECT_EQ(message(&eth), "started second\nended second\n");
    EXPECT_FALSE(QFile::exists(mark));
}

TEST_F(ConfigureRunnerTest, AScriptThatCannotStartEmptiesTheResult)
{
    const QString script = files.script("configure-eth", "echo done\n");
    EthConfigure eth(script);
    // Once gone, and once no longer executable, after a run that worked.
    const std::function<void()> breakings[] = {
        [&] { QFile::remove(script); },
        [&] { QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner); },
    };
    for (const auto& breakScript : breakings) {
        // Repairs what the previous round broke. The run that works comes first so that the empty
        // result further down shows the failed start and not a runner that never ran.
        files.script("configure-eth", "echo done\n");
        eth.requestStart({});
        ASSERT_TRUE(waitUntil([&] { return message(&eth) == "done\n"; }));
        breakScript();
        eth.requestStart({});
        EXPECT_TRUE(waitUntil([&] { return message(&eth).isEmpty(); }));
    }
    // No script configured: every start fails and leaves the result empty.
    EthConfigure unconfigured{QString()};
    unconfigured.requestStart({});
    // The result is empty from the beginning, so waitUntil would return at once; a fixed wait
    // gives an unexpected result time to appear.
    spin(200);
    EXPECT_TRUE(message(&unconfigured).isEmpty());
}

// $$ is the shell's own process id, so the script is killed by its own signal right after
// printing.
TEST_F(ConfigureRunnerTest, ACrashedScriptKeepsWhatItPrinted)
{
    setSetting("Scripts/configureeth", files.script("configure-eth", "echo partial\nkill -9 $$\n"));
    EthConfigure eth(networkSetup().configureEth);
    eth.requestStart({});
    EXPECT_TRUE(waitUntil([&] { return message(&eth) == "partial\n"; }));
}

// The Ethernet script is still in its sleep when the WLAN script starts and ends. If the two
// shared one running script, the second start would kill the first and "eth done" would not
// arrive.
TEST_F(ConfigureRunnerTest, EthernetAndWlanRunnersAreIndependent)
{
    setSetting("Scripts/configureeth",
               files.script("configure-eth", "sleep 1\necho eth done\n"));
    setSetting("Scripts/configurewlan", files.script("configure-wlan", printArguments));
    EthConfigure eth(networkSetup().configureEth);
    WlanConfigure wlan(networkSetup().configureWlan);
    ASSERT_EQ(WlanConfigure::instance(), &wlan);

    eth.requestStart({});
    spin(100);
    ASSERT_TRUE(setWlanConfig(R"([{"name": "type", "value": "client"},
                                  {"name": "method", "value": "auto"},
                                  {"name": "ssid", "value": "robots"},
                                  {"name": "psk", "value": "secret-passphrase"}])", networkSetup()));
    ASSERT_TRUE(waitUntil([&] { return !message(&wlan).isEmpty(); }));
    EXPECT_EQ(message(&wlan), "[client]\n[dhcp]\n[robots]\n");
    EXPECT_TRUE(waitUntil([&] { return message(&eth) == "eth done\n"; }));
}

TEST_F(ConfigureRunnerTest, TheWlanKeyReachesTheScriptOnStandardInputOnly)
{
    // The script shows its own command line as the system keeps it (what ps
    // shows any user), its arguments and what it read on standard input.
    setSetting("Scripts/configurewlan",
               files.script("configure-wlan",
                            "printf 'cmdline %s\\n' \"$(tr '\\0' ' ' < /proc/$$/cmdline)\"\n"
                            "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n"
                            "printf 'stdin <%s>\\n' \"$(cat)\"\n"));
    // cat returns only at the end of its input, so these cases also need the script's standard
    // input to be closed after the key.
    WlanConfigure wlan(networkSetup().configureWlan);
    const struct
    {
        const char* what;
        QByteArray body;
        QString arguments;
    } cases[] = {
        {"access point", R"([{"name": "type", "value": "master"}, {"name": "ssid", "value": "ap"},
                            {"name": "cipher", "value": "CCMP"}, {"name": "psk", "value": "KEY-one-1"}])",
         "[master]\n[ap]\n[CCMP]\n"},
        {"fixed address", R"([{"name": "method", "value": "manual"}, {"name": "ssid", "value": "lab"},
                             {"name": "psk", "value": "KEY-two-2"}])",
         "[client]\n[static]\n[]\n[]\n[0.0.0.0]\n[]\n[lab]\n"},
        {"DHCP", R"([{"name": "method", "value": "auto"}, {"name": "ssid", "value": "office"},
                   {"name": "psk", "value": "KEY-three-3"}])",
         "[client]\n[dhcp]\n[office]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Takes the value of the last item, so psk has to stay last in each body.
        const QString key = QJsonDocument::fromJson(c.body).array().last().toObject().value("value").toString();
        const QString before = message(&wlan);
        ASSERT_TRUE(setWlanConfig(c.body, networkSetup()));
        // The previous result may still be there, so the wait is for a different text; it works
        // because the cases print different output.
        ASSERT_TRUE(waitUntil([&] { return message(&wlan) != before && message(&wlan).contains("stdin"); }));
        const QString result = message(&wlan);
        EXPECT_TRUE(result.startsWith("cmdline ")) << result.toStdString();
        EXPECT_TRUE(result.contains(c.arguments)) << result.toStdString();
        EXPECT_TRUE(result.endsWith("stdin <" + key + ">\n")) << result.toStdString();
        // The one occurrence is the stdin line checked above, so the key is in neither the command
        // line nor the arguments.
        EXPECT_EQ(result.count(key), 1) << result.toStdString();
    }
}

// Both bodies are valid JSON, so false comes from the missing runner. The two assertions stop the
// test if an earlier runner is still registered.
TEST_F(ConfigureRunnerTest, NoRunnerMeansNoStart)
{
    ASSERT_EQ(EthConfigure::instance(), nullptr);
    ASSERT_EQ(WlanConfigure::instance(), nullptr);
    EXPECT_FALSE(setEthConfig("[]", networkSetup().eth0File));
    EXPECT_FALSE(setWlanConfig("[]", networkSetup()));
}

TEST_F(ConfigureRunnerTest, DestroyingARunnerStopsItsScript)
{
    const QString mark = files.path("finished");
    setSetting("Scripts/configureeth",
               files.script("configure-eth", "sleep 2\ntouch '" + mark.toUtf8() + "'\n"));
    {
        EthConfigure eth(networkSetup().configureEth);
        eth.requestStart({});
        spin(200);
    }
    EXPECT_EQ(EthConfigure::instance(), nullptr);
    spin(2500);
    EXPECT_FALSE(QFile::exists(mark));
}

} // namespace

namespace {

// Prints its arguments and what it read on standard input.
const QByteArray printArgumentsAndInput =
    "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n"
    "printf 'stdin <%s>\\n' \"$(cat)\"\n";

} // namespace

// The change sends "lab" with the new key, stays unconfirmed for one second, and a second run must
// then bring back "office" with the old key. The script only prints, so the connection file holds
// the old set-up throughout.
TEST_F(ConfigureRunnerTest, AnUnconfirmedWlanChangeIsUndoneWithTheKeyItReplacedAndNeverLogsIt)
{
    const QString oldKey = "old-key-31337";
    const QString newKey = "new-key-4242";
    setSetting("Scripts/configurewlan", files.script("configure-wlan", printArgumentsAndInput));
    setSetting("NetworkManager/wlan0",
               files.write("wlan0.nmconnection", "[wifi]\nssid=office\n[wifi-security]\npsk=" + oldKey.toUtf8()
                                                     + "\n[ipv4]\nmethod=auto\n"));
    const QString logFile = files.path("varnod_log.txt");
    QString afterChange;
    QString afterRollback;
    {
        zor::kestro::daemons::Log log(logFile, 3, true);
        WlanConfigure wlan(networkSetup().configureWlan, 1);
        ASSERT_TRUE(wlan.rollsBack());
        ASSERT_TRUE(setWlanConfig(R"([{"name": "type", "value": "client"}, {"name": "method", "value": "auto"},
                                      {"name": "ssid", "value": "lab"}, {"name": "psk", "value": ")"
                                      + newKey.toUtf8() + "\"}]",
                                  networkSetup()));
        ASSERT_TRUE(waitUntil([&] { return !message(&wlan).isEmpty(); }));
        afterChange = message(&wlan);
        EXPECT_GT(wlan.rollbackRemainingMs(), 0);
        // The result tells of the rollback at once, and shows the script's
        // output once it has ended.
        ASSERT_TRUE(waitUntil([&] { return message(&wlan).startsWith("Rolled back") && message(&wlan).contains("stdin"); }));
        afterRollback = message(&wlan);
        // Nothing waits any more once the rollback has begun, so a late confirmation finds nothing
        // to keep.
        EXPECT_EQ(wlan.rollbackRemainingMs(), -1);
        EXPECT_FALSE(wlan.confirm());
    }
    EXPECT_EQ(afterChange, "[client]\n[dhcp]\n[lab]\nstdin <" + newKey + ">\n");
    EXPECT_EQ(afterRollback, ConfigureRunner::rollbackNote(1) + "[client]\n[dhcp]\n[office]\nstdin <" + oldKey + ">\n");

    QFile file(logFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString logged = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(logged.contains("WlanConfigure::on_keeper_expired - the network change was not confirmed within 1 s; "
                                "applying the set-up before it again: client dhcp office"))
        << logged.toStdString();
    // The check before this one shows that the rollback was logged with its arguments, so a
    // missing key is not merely the sign of an empty log.
    EXPECT_FALSE(logged.contains(oldKey)) << logged.toStdString();
    EXPECT_FALSE(logged.contains(newKey)) << logged.toStdString();
}

// With a wait of 0 the change is applied but nothing waits for a confirmation, hence -1 and false.
// The empty tree still prints thirteen bracketed lines, so the wait for a result can end.
TEST_F(ConfigureRunnerTest, WithoutARollbackWaitAChangeStays)
{
    setSetting("Scripts/configureeth", files.script("configure-eth", printArguments));
    EthConfigure eth(networkSetup().configureEth, 0);
    EXPECT_FALSE(eth.rollsBack());
    ASSERT_TRUE(setEthConfig("[]", networkSetup().eth0File));
    ASSERT_TRUE(waitUntil([&] { return !message(&eth).isEmpty(); }));
    EXPECT_EQ(eth.rollbackRemainingMs(), -1);
    EXPECT_FALSE(eth.confirm());
}
