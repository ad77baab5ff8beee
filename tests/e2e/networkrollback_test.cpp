// Network changes that are not confirmed in time are undone: varnod with the
// demo's simulated robot computer (its stand-in nmcli and configuration
// scripts in a temporary folder), each script call recorded by a wrapper.

#include "e2e.h"
#include "settingtree.h"
#include "waituntil.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <gtest/gtest.h>

#include <functional>

namespace {

// SetUp() writes these two into varnod's login settings and the tests send the same constants
// through login(), so both sides stay equal when a value changes.
const char* const adminPassword = "adm-pw-31";
const char* const operatorPassword = "op-pw-32";
// The demo robot's WLAN key (scripts/demo/init-robot.sh).
const char* const demoPsk = "demo-passphrase";

// Each test's wait for a confirmation is long enough for the demo's scripts
// to apply a change on a busy machine before it runs out.
class NetworkRollbackE2e : public ::testing::Test
{
protected:
    // Only prepares the folder and the settings. varnod is not started here, because each test
    // first sets its own rollback timeout and then picks the log level in start().
    void SetUp() override
    {
        // Must be set before the wrapper() calls below, which write this path into the scripts
        // they create.
        robot = varnod.dir() + "/robot";
        ASSERT_EQ(QProcess::execute(DEMO_SCRIPTS_DIR "/init-robot.sh", {robot}), 0);
        const QString connections = robot + "/etc/NetworkManager/system-connections";
        varnod.settings["Login/administrator"] = adminPassword;
        varnod.settings["Login/operator"] = operatorPassword;
        varnod.settings["Scripts/configureeth"] = wrapper("configure-eth.sh");
        varnod.settings["Scripts/configurewlan"] = wrapper("configure-wlan.sh");
        varnod.settings["Scripts/nmcli"] = wrapper("nmcli");
        varnod.settings["NetworkManager/eth0"] = connections + "/eth0.nmconnection";
        varnod.settings["NetworkManager/wlan0"] = connections + "/wlan.nmconnection";
        varnod.settings["NetworkManager/legacyiface"] = robot + "/etc/network/interfaces";
        varnod.settings["NetworkManager/hostapd"] = robot + "/etc/hostapd/hostapd.conf";
    }

    // A script that records its name and arguments in calls.txt, then runs
    // the demo's stand-in of that name on the simulated robot (standard input
    // passes through: the WLAN key comes that way and is not recorded).
    QString wrapper(const QString& name)
    {
        const QString path = varnod.dir() + "/" + name;
        varnod.writeFile(name, QString("#!/bin/sh\n"
                                       "printf '%1' >> '%2/calls.txt'\n"
                                       "printf ' [%s]' \"$@\" >> '%2/calls.txt'\n"
                                       "echo >> '%2/calls.txt'\n"
                                       "DEMO_ROBOT_DIR='%3' exec '%4/%1' \"$@\"\n")
                                   .arg(name, varnod.dir(), robot, DEMO_SCRIPTS_DIR)
                                   .toUtf8());
        // Adds the owner's execute permission to those the file already has; without it the script
        // could not be run by its path.
        QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
        return path;
    }

    // Returns the recorded arguments of one script in call order, without its name. No calls.txt
    // means that no wrapper has run yet, which gives an empty list rather than a failure.
    QStringList calls(const QString& script) const
    {
        QFile file(varnod.dir() + "/calls.txt");
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        QStringList found;
        for (const QString& line : QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts)) {
            // The blank after the name belongs to the match, so a script whose name merely begins
            // with this one is not counted, and mid() then drops both the name and the blank.
            if (line.startsWith(script + " ")) {
                found << line.mid(script.size() + 1);
            }
        }
        return found;
    }

    // Ties the session id to a role for later requests that carry it as sid. A failed ASSERT
    // leaves only this helper, not the calling test, so the test runs on without the login and
    // fails in later steps as well.
    void login(const std::string& sid, const std::string& role, const char* password)
    {
        const e2e::HttpReply reply = varnod.request(
            "PUT", "/data/login?sid=" + sid, "{\"role\": \"" + role + "\", \"password\": \"" + password + "\"}");
        ASSERT_EQ(reply.status, 200);
        ASSERT_NE(reply.body.find("\"success\": true"), std::string::npos) << reply.body;
    }

    // A status other than 200 is recorded as a test failure even when the call comes from a
    // polling condition, so polled targets have to answer 200 on every round. A body that is not
    // JSON gives a null document, whose object() and array() are empty.
    QJsonDocument getJson(const std::string& target)
    {
        const e2e::HttpReply reply = varnod.get(target);
        EXPECT_EQ(reply.status, 200) << target;
        return QJsonDocument::fromJson(QByteArray::fromStdString(reply.body));
    }

    // A reply without a message gives an empty string, so a condition that looks for some text
    // stays false and polling goes on.
    QString result(const std::string& path)
    {
        return getJson(path).object().value("message").toString();
    }

    // Polls until done() holds; false after 20 s.
    // Rollbacks run scripts after a timeout of seconds: a generous bound.
    static bool eventually(const std::function<bool()>& done)
    {
        return testsupport::waitUntil(done, 20000, 50);
    }

    // Relies on eth0 being the first entry of the list. If the list is empty, at(0) is undefined
    // and itemValue() gets an empty array.
    QString eth0Address()
    {
        return e2e::itemValue(getJson("/data/ethconfig").array().at(0).toObject().value("_children").toArray(), "address");
    }

    // Only the address varies. The other eth0 values equal those the demo robot starts with, so
    // the call that applies a change and the one that undoes it differ in the address alone.
    static std::string ethBody(const QString& address)
    {
        return QString(R"([{"name": "eth0", "_children": [{"name": "method", "value": "manual"},
            {"name": "address", "value": "%1"}, {"name": "netmask", "value": "24"},
            {"name": "gateway", "value": "192.168.0.1"}, {"name": "dns", "value": "192.168.0.1;"}]},
            {"name": "eth0:1", "_children": [{"name": "enable", "value": "false"}, {"name": "netmask", "value": "24"}]},
            {"name": "eth0:2", "_children": [{"name": "enable", "value": "false"}, {"name": "netmask", "value": "24"}]}])")
            .arg(address)
            .toStdString();
    }

    // The arguments expected for ethBody() with the same address: five values for eth0, then four
    // for each of the two aliases. There "false" becomes no, the netmask 24 is passed on, and the
    // values the body leaves out arrive as an empty string and 0.0.0.0.
    static QString ethCall(const QString& address)
    {
        return QString("[manual] [%1] [24] [192.168.0.1] [192.168.0.1;] [no] [] [24] [0.0.0.0] [no] [] [24] [0.0.0.0]")
            .arg(address);
    }

    QString robot;
    e2e::VarnodProcess varnod;
};

// Lets a change run out unconfirmed and checks every trace of the rollback: the reported address,
// the result message, the script calls, the waiting list and the log.
TEST_F(NetworkRollbackE2e, AnUnconfirmedEthernetChangeIsUndoneWithTheSetUpBeforeIt)
{
    varnod.settings["NetworkManager/rollbacktimeout"] = "5";
    ASSERT_TRUE(varnod.start({"-v"}));
    login("adm", "admin", adminPassword);
    ASSERT_EQ(eth0Address(), "192.168.0.10");
    EXPECT_EQ(getJson("/data/networkconfirm").object(),
              (QJsonObject{{"timeout", 5}, {"waiting", QJsonArray()}, {"remaining", 0}}));

    ASSERT_EQ(varnod.request("PUT", "/data/ethconfig?sid=adm", ethBody("192.168.0.42")).status, 200);
    ASSERT_TRUE(eventually([&] { return eth0Address() == "192.168.0.42"; }));
    // Has to be read while the 5 s still run: once they are over, "eth" leaves the waiting list.
    const QJsonObject waiting = getJson("/data/networkconfirm").object();
    EXPECT_EQ(waiting.value("waiting").toArray(), QJsonArray({"eth"}));
    EXPECT_GE(waiting.value("remaining").toInt(), 1);

    ASSERT_TRUE(eventually([&] { return result("/data/ethconfigresult").startsWith("Rolled back: "); }));
    // The message begins with the rollback notice and ends with the script's output, so seeing the
    // start does not yet mean that the script is done. Waiting for the last line too keeps the
    // checks below from running early.
    ASSERT_TRUE(eventually([&] { return result("/data/ethconfigresult").endsWith("Connection eth0 active.\n"); }));
    EXPECT_TRUE(result("/data/ethconfigresult")
                    .startsWith("Rolled back: the change was not confirmed within 5 s, so the set-up before it "
                                "was applied again.\n"));
    EXPECT_EQ(eth0Address(), "192.168.0.10");
    // The same script, once with the new values and once with those read
    // before the change.
    EXPECT_EQ(calls("configure-eth.sh"), QStringList({ethCall("192.168.0.42"), ethCall("192.168.0.10")}));
    EXPECT_EQ(getJson("/data/networkconfirm").object().value("waiting").toArray(), QJsonArray());
    // Too late now.
    EXPECT_EQ(varnod.request("PUT", "/data/networkconfirm?sid=adm", "{}").status, 400);
    // The log is read after varnod has ended, so that nothing is still being added to it.
    EXPECT_EQ(varnod.stop(), 0);
    const QString log = varnod.logText();
    EXPECT_TRUE(log.contains("EthConfigure::on_keeper_expired - the network change was not confirmed within 5 s; "
                             "applying the set-up before it again: manual 192.168.0.10 24 192.168.0.1"))
        << log.toStdString();
}

TEST_F(NetworkRollbackE2e, AConfirmedChangeStaysAndOnlyAdminsConfirm)
{
    varnod.settings["NetworkManager/rollbacktimeout"] = "3";
    ASSERT_TRUE(varnod.start({"-v"}));
    login("adm", "admin", adminPassword);
    login("op", "operator", operatorPassword);

    ASSERT_EQ(varnod.request("PUT", "/data/ethconfig?sid=adm", ethBody("192.168.0.42")).status, 200);
    // Both refusals come while the change is still waiting, which the successful confirmation
    // right after them proves. The 400 is therefore due to the missing rights and not to an empty
    // waiting list.
    EXPECT_EQ(varnod.request("PUT", "/data/networkconfirm?sid=op", "{}").status, 400);
    EXPECT_EQ(varnod.request("PUT", "/data/networkconfirm", "{}").status, 400);
    EXPECT_EQ(varnod.request("POST", "/data/networkconfirm?sid=adm", "").status, 200);
    EXPECT_EQ(varnod.request("PUT", "/data/networkconfirm?sid=adm", "{}").status, 400) << "nothing waits any more";
    ASSERT_TRUE(eventually([&] { return eth0Address() == "192.168.0.42"; }));

    // A later change that is not confirmed returns to the confirmed set-up,
    // and only after its own wait: the confirmed change was never undone.
    ASSERT_EQ(varnod.request("PUT", "/data/ethconfig?sid=adm", ethBody("192.168.0.43")).status, 200);
    ASSERT_TRUE(eventually([&] { return result("/data/ethconfigresult").startsWith("Rolled back: ")
                                        && result("/data/ethconfigresult").endsWith("active.\n"); }));
    EXPECT_EQ(eth0Address(), "192.168.0.42");
    EXPECT_EQ(calls("configure-eth.sh"),
              QStringList({ethCall("192.168.0.42"), ethCall("192.168.0.43"), ethCall("192.168.0.42")}));
    EXPECT_EQ(varnod.stop(), 0);
}

// The second change is sent while the first still waits for its confirmation. The rollback must
// then skip lab-one, which nobody confirmed, and go back to robot-lab with its key.
TEST_F(NetworkRollbackE2e, TwoUnconfirmedWlanChangesReturnToTheFirstSetUpAndItsKeyIsNeverLogged)
{
    varnod.settings["NetworkManager/rollbacktimeout"] = "6";
    ASSERT_TRUE(varnod.start({"-vvv"}));
    login("adm", "admin", adminPassword);
    const QJsonArray before = getJson("/data/wlanconfig?sid=adm").array();
    ASSERT_EQ(e2e::itemValue(before, "ssid"), "robot-lab");
    ASSERT_EQ(e2e::itemValue(before, "psk"), demoPsk);
    ASSERT_EQ(e2e::itemValue(before, "type"), "client");
    ASSERT_EQ(e2e::itemValue(before, "method"), "auto");

    const char* const keys[] = {"first-key-7", "second-key-8"};
    const char* const ssids[] = {"lab-one", "lab-two"};
    for (int i = 0; i < 2; ++i) {
        const char* ssid = ssids[i];
        const char* key = keys[i];
        const std::string body = std::string(R"([{"name": "type", "value": "client"},
            {"name": "method", "value": "auto"}, {"name": "ssid", "value": ")") + ssid
                                 + R"("}, {"name": "psk", "value": ")" + key + "\"}]";
        ASSERT_EQ(varnod.request("PUT", "/data/wlanconfig?sid=adm", body).status, 200);
        // Waits until the new name is reported before sending the next change, so the recorded
        // calls have a fixed order.
        ASSERT_TRUE(eventually([&] { return e2e::itemValue(getJson("/data/wlanconfig?sid=adm").array(), "ssid") == ssid; }));
    }
    ASSERT_TRUE(eventually([&] { return result("/data/wlanconfigresult").startsWith("Rolled back: ")
                                        && e2e::itemValue(getJson("/data/wlanconfig?sid=adm").array(), "ssid") == "robot-lab"; }));
    const QJsonArray after = getJson("/data/wlanconfig?sid=adm").array();
    EXPECT_EQ(e2e::itemValue(after, "psk"), demoPsk);
    const QStringList wlanCalls = calls("configure-wlan.sh");
    // Fatal, because the at() calls below need three entries. They also show that "auto" reaches
    // the script as dhcp and that no key is among the arguments.
    ASSERT_EQ(wlanCalls.size(), 3) << wlanCalls.join('\n').toStdString();
    EXPECT_EQ(wlanCalls.at(0), "[client] [dhcp] [lab-one]");
    EXPECT_EQ(wlanCalls.at(1), "[client] [dhcp] [lab-two]");
    EXPECT_EQ(wlanCalls.at(2), "[client] [dhcp] [robot-lab]");
    EXPECT_EQ(varnod.stop(), 0);

    // Searches the log and both output streams of the finished process, at the -vvv level chosen
    // above, for the demo key and the two new ones.
    for (const QString& text : {varnod.logText(), varnod.standardOutput(), varnod.standardError()}) {
        EXPECT_FALSE(text.contains(demoPsk)) << text.toStdString();
        for (const char* key : keys) {
            EXPECT_FALSE(text.contains(key)) << text.toStdString();
        }
    }
    // Shows that the log did cover the rollback; otherwise an empty log would pass the search for
    // keys as well.
    EXPECT_TRUE(varnod.logText().contains("WlanConfigure::on_keeper_expired")) << varnod.logText().toStdString();
}

} // namespace
