// The sample configuration scripts of scripts/robot and the readers agree:
// what configure-eth.sh and configure-wlan.sh apply is what the next
// /data/ethconfig and /data/wlanconfig show. The scripts run against a
// temporary folder of connection files with a fake nmcli that writes them the
// way NetworkManager does; nothing of the machine is touched.
#include "configurerunner.h"
#include "ethconfig.h"
#include "networktestsupport.h"
#include "wlanconfig.h"

#include <gtest/gtest.h>

#include <functional>
#include "qt_print.h"

#include <QDir>
#include <QJsonDocument>
#include <QProcess>

namespace {

// Both macros must be defined as string literals for the build, since QStringLiteral takes nothing
// else.
const QString fakeNmcli = QStringLiteral(FAKE_NMCLI);
const QString scriptsDir = QStringLiteral(ROBOT_SCRIPTS_DIR);

// The value of the item node name in the group node group ("" for the flat
// WLAN tree).
QString value(const QJsonArray& tree, const QString& group, const QString& name)
{
    // A missing node or a value that is not a string yields a marker instead of an empty string,
    // so an expected "" matches just a value that is present and empty.
    if (group.isEmpty()) {
        return node(tree, name).value("value").toString("<absent>");
    }
    // node() would return an empty object for a missing group, which would then look like a
    // missing item; searching here gives the two cases different markers.
    for (const QJsonValue& g : tree) {
        if (g.toObject().value("name").toString() == group) {
            return node(g.toObject().value("_children").toArray(), name).value("value").toString("<absent>");
        }
    }
    return "<no group>";
}

QJsonObject item(const QString& name, const QString& value)
{
    return QJsonObject{{"name", name}, {"value", value}};
}

// Fixture for the round trip: a JSON body goes through a set function and a runner to the sample
// script, the fake nmcli writes the connection files, and the readers turn those into a tree
// again. The scripts find the folder through the environment and the readers through the settings,
// so SetUp must point both at the same place.
class SampleScripts : public ::testing::Test
{
protected:
    void SetUp() override
    {
        connections = files.path("system-connections");
        ASSERT_TRUE(QDir().mkpath(connections));
        // The scripts and the fake nmcli find each other and the folder
        // through the environment, which the runners' processes inherit.
        qputenv("NMCLI", fakeNmcli.toUtf8());
        qputenv("NM_CONNECTIONS_DIR", connections.toUtf8());
        setSetting("Scripts/configureeth", scriptsDir + "/configure-eth.sh");
        setSetting("Scripts/configurewlan", scriptsDir + "/configure-wlan.sh");
        setSetting("NetworkManager/eth0", connections + "/eth0.nmconnection");
        // The key says wlan0, but the file is named after the connection, which the script reports
        // as wlan.
        setSetting("NetworkManager/wlan0", connections + "/wlan.nmconnection");
        // These two names lie in the temporary directory and SetUp creates neither file, so the
        // settings do not lead to files of the machine.
        setSetting("NetworkManager/legacyiface", files.path("no-interfaces"));
        setSetting("NetworkManager/hostapd", files.path("no-hostapd.conf"));
    }

    void TearDown() override
    {
        // The environment belongs to the whole test process; left set, the variables would be
        // inherited by processes that later tests start.
        qunsetenv("NMCLI");
        qunsetenv("NM_CONNECTIONS_DIR");
    }

    // Runs the script through its runner as varnod does; returns its output.
    template <typename Runner>
    QString apply(const std::function<bool(const QByteArray&)>& set, const QByteArray& body)
    {
        // The runner is built before set is called and lives until the output has arrived, as set
        // itself is handed just the body. EthConfigure gets the Ethernet script; another Runner
        // type gets the WLAN one.
        Runner runner(std::is_same<Runner, EthConfigure>::value ? networkSetup().configureEth
                                                                : networkSetup().configureWlan);
        EXPECT_TRUE(set(body));
        QString output;
        // The condition stores the message in output while it polls, so the wait ends at the first
        // non-empty message. After 10 s without one, output is still empty and the caller's check
        // of its last line fails too.
        EXPECT_TRUE(waitUntil([&] { return !(output = parseObject(configResult(&runner)).value("message").toString()).isEmpty(); }, 10000));
        return output;
    }

    NetworkFiles files;
    QString connections;
};

// What is sent for one alias. If enabled is false, the alias must read back with an empty address
// and netmask 24.
struct Alias
{
    bool enabled;
    const char* address;
    const char* netmask;
};

TEST_F(SampleScripts, EthernetReadsBackWhatWasApplied)
{
    // The eth0 connection is added before the first case, whereas the WLAN test starts without a
    // connection.
    ASSERT_EQ(QProcess::execute(fakeNmcli, {"connection", "add", "type", "ethernet", "ifname", "eth0",
                                            "con-name", "eth0"}),
              0);
    const struct
    {
        const char* what;
        const char* method;
        const char* address;
        const char* netmask;
        const char* gateway;
        const char* dns;
        Alias alias[2];
    } cases[] = {
        {"eth0:2 without eth0:1", "manual", "192.168.0.10", "24", "192.168.0.1", "8.8.8.8;1.1.1.1;",
         {{false, "", ""}, {true, "10.0.2.5", "16"}}},
        {"both aliases", "manual", "192.168.0.10", "24", "0.0.0.0", "",
         {{true, "10.0.1.5", "8"}, {true, "10.0.2.5", "16"}}},
        {"DHCP with eth0:1", "auto", "", "", "0.0.0.0", "9.9.9.9;", {{true, "10.0.1.5", "24"}, {false, "", ""}}},
        {"DHCP with eth0:2", "auto", "", "", "0.0.0.0", "", {{false, "", ""}, {true, "10.0.2.7", "16"}}},
        {"no aliases any more", "manual", "172.16.0.2", "12", "172.16.0.1", "", {{false, "", ""}, {false, "", ""}}},
        {"eth0:1 only", "manual", "172.16.0.2", "12", "0.0.0.0", "", {{true, "10.0.1.5", "24"}, {false, "", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QJsonArray groups{QJsonObject{{"name", "eth0"},
                                      {"_children", QJsonArray{item("method", c.method), item("address", c.address),
                                                               item("netmask", c.netmask), item("gateway", c.gateway),
                                                               item("dns", c.dns)}}}};
        for (int n : {1, 2}) {
            // Alias numbers start at 1 and the array at 0, so eth0:1 is alias[0].
            const Alias& a = c.alias[n - 1];
            groups.append(QJsonObject{
                {"name", QString("eth0:%1").arg(n)},
                {"_children", QJsonArray{item("enable", a.enabled ? "true" : "false"), item("address", a.address),
                                         item("netmask", a.netmask), item("gateway", "0.0.0.0")}}});
        }
        const QString output = apply<EthConfigure>([](const QByteArray& b) { return setEthConfig(b, networkSetup().eth0File); }, QJsonDocument(groups).toJson());
        // Stops the test if the script did not get as far as activating the connection, since the
        // file read below might still hold the previous case.
        ASSERT_TRUE(output.endsWith("Connection eth0 active.\n")) << output.toStdString();

        const QJsonArray tree = parseArray(ethConfig(networkSetup().eth0File));
        const bool manual = QString(c.method) == "manual";
        EXPECT_EQ(value(tree, "eth0", "method"), QString(c.method));
        EXPECT_EQ(value(tree, "eth0", "address"), QString(manual ? c.address : ""));
        EXPECT_EQ(value(tree, "eth0", "netmask"), QString(manual ? c.netmask : "24"));
        EXPECT_EQ(value(tree, "eth0", "gateway"), QString(manual ? c.gateway : "0.0.0.0"));
        EXPECT_EQ(value(tree, "eth0", "dns"), QString(c.dns));
        for (int n : {1, 2}) {
            SCOPED_TRACE(n);
            const Alias& a = c.alias[n - 1];
            const QString group = QString("eth0:%1").arg(n);
            EXPECT_EQ(value(tree, group, "enable"), QString(a.enabled ? "true" : "false"));
            EXPECT_EQ(value(tree, group, "address"), QString(a.enabled ? a.address : ""));
            EXPECT_EQ(value(tree, group, "netmask"), QString(a.enabled ? a.netmask : "24"));
            EXPECT_EQ(value(tree, group, "gateway"), QString("0.0.0.0"));
        }
    }
}

TEST_F(SampleScripts, WlanReadsBackWhatWasApplied)
{
    const struct
    {
        const char* what;
        QMap<QString, QString> sent;
        QMap<QString, QString> shown;
    } cases[] = {
        {"access point",
         {{"type", "master"}, {"ssid", "robot-ap"}, {"cipher", "CCMP"}, {"psk", "ap-passphrase-1"}},
         {{"type", "master"}, {"ssid", "robot-ap"}, {"cipher", "CCMP"}, {"psk", "ap-passphrase-1"}}},
        {"client with a fixed address",
         {{"type", "client"}, {"method", "manual"}, {"address", "10.2.0.9"}, {"netmask", "16"},
          {"gateway", "10.2.0.1"}, {"dns", "9.9.9.9"}, {"ssid", "lab"}, {"psk", "client-passphrase"}},
         {{"type", "client"}, {"method", "manual"}, {"address", "10.2.0.9"}, {"netmask", "16"},
          {"gateway", "10.2.0.1"}, {"dns", "9.9.9.9;"}, {"ssid", "lab"}, {"psk", "client-passphrase"}}},
        {"access point with TKIP",
         {{"type", "master"}, {"ssid", "robot-ap2"}, {"cipher", "TKIP"}, {"psk", "ap-passphrase-2"}},
         {{"type", "master"}, {"ssid", "robot-ap2"}, {"cipher", "TKIP"}, {"psk", "ap-passphrase-2"}}},
        {"client by DHCP",
         {{"type", "client"}, {"method", "auto"}, {"ssid", "office"}, {"psk", ""}},
         {{"type", "client"}, {"method", "auto"}, {"address", ""}, {"gateway", "0.0.0.0"}, {"ssid", "office"},
          {"psk", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QJsonArray nodes;
        // QMap iterates in key order, so the nodes are sent sorted by name, for the access point
        // cipher, psk, ssid, type, and not as the table lists them.
        for (auto it = c.sent.cbegin(); it != c.sent.cend(); ++it) {
            nodes.append(item(it.key(), it.value()));
        }
        const QString output = apply<WlanConfigure>([](const QByteArray& b) { return setWlanConfig(b, networkSetup()); }, QJsonDocument(nodes).toJson());
        ASSERT_TRUE(output.endsWith("Connection wlan active.\n")) << output.toStdString();

        const QJsonArray tree = parseArray(wlanConfig(2, networkSetup()));
        // Just the keys named in shown are compared; further nodes of the tree are not looked at.
        for (auto it = c.shown.cbegin(); it != c.shown.cend(); ++it) {
            EXPECT_EQ(value(tree, "", it.key()), it.value()) << it.key().toStdString();
        }
    }
}

// The key reaches configure-wlan.sh on its standard input; a key on its
// command line (where ps shows it to every user) is refused as a usage error
// and changes nothing.
TEST_F(SampleScripts, WlanScriptTakesTheKeyFromStandardInputOnly)
{
    // Starts the script directly instead of through a runner, so the test sees the exit code.
    // Closing the write channel gives the script end of file, without which it could wait for more
    // input. Both output streams are joined, so the searches for the key and for the usage text
    // cover standard error as well. A crash gives -1, which cannot be taken for success.
    const auto run = [&](const QStringList& arguments, const QByteArray& input, QString* output) {
        QProcess script;
        script.start(scriptsDir + "/configure-wlan.sh", arguments);
        EXPECT_TRUE(script.waitForStarted(5000));
        script.write(input);
        script.closeWriteChannel();
        EXPECT_TRUE(script.waitForFinished(20000));
        *output = QString::fromUtf8(script.readAllStandardOutput() + script.readAllStandardError());
        return script.exitStatus() == QProcess::NormalExit ? script.exitCode() : -1;
    };
    // Reads the connection file again on each call, so it shows what the latest run left there.
    const auto psk = [] { return value(parseArray(wlanConfig(2, networkSetup())), "", "psk"); };

    QString output;
    ASSERT_EQ(run({"client", "dhcp", "office"}, "first-passphrase\n", &output), 0) << output.toStdString();
    EXPECT_EQ(psk(), "first-passphrase");
    // The script's output is what configResult hands out as its message, so the key must not be
    // repeated in it.
    EXPECT_FALSE(output.contains("first-passphrase")) << output.toStdString();

    // The key is one argument too many here, after client dhcp office and below after master
    // robot-ap CCMP. Standard input is empty, so the key could come from the command line alone.
    EXPECT_NE(run({"client", "dhcp", "office", "second-passphrase"}, "", &output), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("usage")) << output.toStdString();
    EXPECT_NE(run({"master", "robot-ap", "CCMP", "second-passphrase"}, "", &output), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("usage")) << output.toStdString();
    // The key of the first run is still stored, which shows that neither refused run wrote to the
    // connection.
    EXPECT_EQ(psk(), "first-passphrase");

    // A key with a line break in it is no WPA passphrase.
    EXPECT_NE(run({"client", "dhcp", "office"}, "third\npassphrase\n", &output), 0) << output.toStdString();
    EXPECT_EQ(psk(), "first-passphrase");
}

} // namespace
