// Ethernet and WLAN set-up through varnod's /data interface, with fake
// configuration scripts and a fake nmcli in the daemon's temporary directory.

#include "e2e.h"
#include "settingtree.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <gtest/gtest.h>

namespace {

// Reads and writes varnod's network settings as guest, operator and admin, and checks what reaches
// the configuration scripts and nmcli. SetUp writes the scripts and connection files and puts
// their paths into the settings, but does not start the daemon: a test can still replace a script,
// then has to call start() and log in the sids it needs. A write is answered with a bare status,
// and the script's output is fetched by polling the matching result path. Since the fake scripts
// print their arguments, that output shows how the JSON was translated.
const char* const adminPassword = "adm-pw-7";
const char* const operatorPassword = "op-pw-8";
// The key in the connection file and the key sent in writes differ, so a key found in the wrong
// place tells whether reading or writing put it there.
const char* const filePsk = "file-PSK-4711";
const char* const newPsk = "new-PSK-0815";

// Prints each argument in brackets on a line of its own.
const QByteArray printArguments = "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n";

// The same, then its command line as the system shows it to every user, and
// what it read on standard input.
const QByteArray printArgumentsAndInput =
    printArguments + "printf 'cmdline %s\\n' \"$(tr '\\0' ' ' < /proc/$$/cmdline)\"\n"
                     "printf 'stdin <%s>\\n' \"$(cat)\"\n";

class NetworkE2e : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // With both passwords set, a sid that has not logged in is a guest.
        varnod.settings["Login/administrator"] = adminPassword;
        varnod.settings["Login/operator"] = operatorPassword;
        // Only the WLAN script also prints its command line and its input, because only it is
        // given a key that must stay off the command line.
        varnod.settings["Scripts/configureeth"] = script("configure-eth.sh", printArguments);
        varnod.settings["Scripts/configurewlan"] = script("configure-wlan.sh", printArgumentsAndInput);
        varnod.settings["Scripts/nmcli"] =
            script("nmcli", "#!/bin/sh\necho \"GENERAL.NAME: $3\"\necho\necho \"args: $*\"\n");
        // Only the path is set here; the file itself is missing until a test creates it.
        varnod.settings["Scripts/wlan0available"] = varnod.dir() + "/wlan0-present";
        varnod.settings["NetworkManager/eth0"] = varnod.dir() + "/eth0.nmconnection";
        varnod.settings["NetworkManager/wlan0"] = varnod.dir() + "/wlan0.nmconnection";
        varnod.settings["NetworkManager/legacyiface"] = varnod.dir() + "/interfaces";
        varnod.settings["NetworkManager/hostapd"] = varnod.dir() + "/hostapd.conf";
        varnod.writeFile("eth0.nmconnection",
                         "[connection]\nid=eth0\n[ipv4]\nmethod=manual\ndns=8.8.8.8;\n"
                         "address1=192.168.0.10/24,192.168.0.1\n");
        varnod.writeFile("wlan0.nmconnection",
                         QByteArray("[wifi]\nssid=office\n[wifi-security]\npsk=") + filePsk +
                             "\n[ipv4]\nmethod=auto\n");
    }

    QString script(const QString& name, const QByteArray& text)
    {
        varnod.writeFile(name, text);
        const QString path = varnod.dir() + "/" + name;
        // Adds the owner's execute bit to the permissions the file has, since the daemon could not
        // run the script without it.
        QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
        return path;
    }

    // The body is checked as well because a refused login also has status 200. A failed ASSERT
    // leaves only this helper, and the calling test goes on.
    void login(const std::string& sid, const std::string& role, const char* password)
    {
        const e2e::HttpReply reply = varnod.request(
            "PUT", "/data/login?sid=" + sid,
            "{\"role\": \"" + role + "\", \"password\": \"" + password + "\"}");
        ASSERT_EQ(reply.status, 200);
        ASSERT_NE(reply.body.find("\"success\": true"), std::string::npos) << reply.body;
    }

    // A body that is not JSON gives a null document, whose object() and array() are empty, so the
    // caller's comparison fails instead of the parsing.
    QJsonDocument getJson(const std::string& target)
    {
        const e2e::HttpReply reply = varnod.get(target);
        EXPECT_EQ(reply.status, 200) << target;
        return QJsonDocument::fromJson(QByteArray::fromStdString(reply.body));
    }

    // Polls a result path until its message is not empty.
    QString waitForResult(const std::string& target)
    {
        QElapsedTimer timer;
        timer.start();
        QString message;
        // Gives up after ten seconds and returns the empty message, which then fails the caller's
        // comparison. A message that is already there is returned at once, so this does not tell a
        // second result from the first.
        while (message.isEmpty() && timer.elapsed() < 10000) {
            message = getJson(target).object().value("message").toString();
            if (message.isEmpty()) {
                QThread::msleep(50);
            }
        }
        return message;
    }

    e2e::VarnodProcess varnod;
};

TEST_F(NetworkE2e, EthernetTreeAndAnAdminWriteReachingTheScript)
{
    ASSERT_TRUE(varnod.start({"-v"}));
    login("adm", "admin", adminPassword);
    login("op", "operator", operatorPassword);

    // Read without a sid: a guest may see the Ethernet tree, unlike the WLAN tree.
    const QJsonArray tree = getJson("/data/ethconfig").array();
    ASSERT_EQ(tree.size(), 3);
    const QJsonArray eth0 = tree.at(0).toObject().value("_children").toArray();
    EXPECT_EQ(e2e::itemValue(eth0, "address"), "192.168.0.10");
    EXPECT_EQ(e2e::itemValue(eth0, "dns"), "8.8.8.8;");
    // The result has to be empty before any write, or the same check after the refused writes
    // would say nothing.
    EXPECT_EQ(getJson("/data/ethconfigresult").object().value("message").toString(), "");

    const std::string body = R"([
        {"name": "eth0", "_children": [{"name": "method", "value": "manual"},
            {"name": "address", "value": "10.0.0.5"}, {"name": "netmask", "value": "16"},
            {"name": "dns", "value": "1.1.1.1;"}]},
        {"name": "eth0:1", "_children": [{"name": "enable", "value": "true"},
            {"name": "address", "value": "10.1.0.5"}, {"name": "netmask", "value": "24"}]},
        {"name": "eth0:2", "_children": [{"name": "enable", "value": "false"}]}])";
    // Only an admin may write; a refused write starts nothing.
    EXPECT_EQ(varnod.request("PUT", "/data/ethconfig?sid=op", body).status, 400);
    EXPECT_EQ(varnod.request("PUT", "/data/ethconfig", body).status, 400);
    // Gives a script that was started by mistake time to print; an empty result right after the
    // refusal would prove nothing.
    QThread::msleep(300);
    EXPECT_EQ(getJson("/data/ethconfigresult").object().value("message").toString(), "");

    // An admin's write is refused too when its JSON is cut off.
    EXPECT_EQ(varnod.request("PUT", "/data/ethconfig?sid=adm", "[{").status, 400);
    const e2e::HttpReply accepted = varnod.request("PUT", "/data/ethconfig?sid=adm", body);
    EXPECT_EQ(accepted.status, 200);
    EXPECT_EQ(accepted.body, "");
    // The script gets 13 arguments by position: method, address, netmask, gateway and dns for
    // eth0, then enable, address, netmask and gateway for each of the two aliases. Enable turns
    // from true and false into yes and no, and a gateway that was not sent becomes 0.0.0.0. The
    // address and netmask missing from eth0:2 are passed as empty arguments, so the later ones
    // keep their places.
    EXPECT_EQ(waitForResult("/data/ethconfigresult"),
              "[manual]\n[10.0.0.5]\n[16]\n[0.0.0.0]\n[1.1.1.1;]\n[yes]\n[10.1.0.5]\n[24]\n"
              "[0.0.0.0]\n[no]\n[]\n[]\n[0.0.0.0]\n");

    const QJsonObject info = getJson("/data/ethinfo").object();
    EXPECT_EQ(info.value("connection").toString(), "eth0");
    // The fake nmcli prints a blank line between these two, and it must not become an entry.
    EXPECT_EQ(info.value("message").toArray(),
              QJsonArray({QJsonObject{{"text", "GENERAL.NAME: eth0"}},
                          QJsonObject{{"text", "args: connection show eth0"}}}));
    // nmcli knows the connection as wlan, while the settings key is wlan0.
    EXPECT_EQ(getJson("/data/wlaninfo").object().value("connection").toString(), "wlan");
    EXPECT_EQ(varnod.stop(), 0);
}

TEST_F(NetworkE2e, WlanTreeShowsThePskToAnAdminOnly)
{
    ASSERT_TRUE(varnod.start({"-v"}));
    login("adm", "admin", adminPassword);
    login("op", "operator", operatorPassword);

    EXPECT_EQ(varnod.get("/data/wlanconfig").body, "");  // guest
    const QJsonArray forOperator = getJson("/data/wlanconfig?sid=op").array();
    ASSERT_EQ(forOperator.size(), 9);
    EXPECT_EQ(e2e::itemValue(forOperator, "type"), "client");
    EXPECT_EQ(e2e::itemValue(forOperator, "method"), "auto");
    EXPECT_EQ(e2e::itemValue(forOperator, "ssid"), "office");
    EXPECT_EQ(e2e::itemValue(forOperator, "psk"), "");
    // The raw body is searched as well, since itemValue looks for one item and the key could turn
    // up in another.
    EXPECT_EQ(varnod.get("/data/wlanconfig?sid=op").body.find(filePsk), std::string::npos);

    const QJsonArray forAdmin = getJson("/data/wlanconfig?sid=adm").array();
    EXPECT_EQ(e2e::itemValue(forAdmin, "psk"), filePsk);
    EXPECT_EQ(e2e::itemValue(forAdmin, "ssid"), "office");

    const std::string body = std::string(R"([{"name": "type", "value": "client"},
        {"name": "method", "value": "manual"}, {"name": "address", "value": "10.2.0.9"},
        {"name": "netmask", "value": "24"}, {"name": "dns", "value": "9.9.9.9"},
        {"name": "ssid", "value": "lab"}, {"name": "psk", "value": ")") + newPsk + "\"}]";
    EXPECT_EQ(varnod.request("PUT", "/data/wlanconfig?sid=op", body).status, 400);
    // POST is accepted for a write just as PUT is.
    EXPECT_EQ(varnod.request("POST", "/data/wlanconfig?sid=adm", body).status, 200);
    // The key reaches the script on its standard input, and only there.
    const QString result = waitForResult("/data/wlanconfigresult");
    // The method manual reaches this script as static, the dns value gains its closing semicolon
    // and the missing gateway becomes 0.0.0.0. The command line follows directly after the ssid,
    // so the key is not among the arguments.
    EXPECT_TRUE(result.startsWith("[client]\n[static]\n[10.2.0.9]\n[24]\n[0.0.0.0]\n[9.9.9.9;]\n[lab]\ncmdline "))
        << result.toStdString();
    EXPECT_TRUE(result.endsWith(QString("stdin <%1>\n").arg(newPsk))) << result.toStdString();
    // The output includes the script's own command line, so a single occurrence, the one read from
    // standard input, rules out a second copy there.
    EXPECT_EQ(result.count(newPsk), 1) << result.toStdString();
    EXPECT_EQ(varnod.stop(), 0);
}

TEST_F(NetworkE2e, NmcliIsGivenHalfASecond)
{
    // Answers for eth0 after a quarter of a second, for wlan after 10 s.
    varnod.settings["Scripts/nmcli"] =
        script("nmcli", "#!/bin/sh\necho waiting >&2\n[ \"$3\" = eth0 ] && sleep 0.25 || exec sleep 10\n"
                        "echo \"done $3\"\n");
    ASSERT_TRUE(varnod.start());
    // The script also wrote "waiting" to standard error, but when it ends in time only its
    // standard output is reported.
    EXPECT_EQ(getJson("/data/ethinfo").object().value("message").toArray(),
              (QJsonArray{QJsonObject{{"text", "done eth0"}}}));

    QElapsedTimer timer;
    timer.start();
    // Cut off before it printed to standard output, nmcli is reported by what it wrote to standard
    // error.
    EXPECT_EQ(getJson("/data/wlaninfo").object().value("message").toArray(),
              (QJsonArray{QJsonObject{{"text", "waiting"}}}));
    const qint64 elapsed = timer.elapsed();
    // The lower bound leaves 50 ms for timer tolerance; the upper one allows a slow machine but
    // stays far below the script's ten seconds.
    EXPECT_GE(elapsed, 450);
    EXPECT_LE(elapsed, 1500) << "waited for nmcli far beyond its half second";
    EXPECT_EQ(varnod.stop(), 0);
}

TEST_F(NetworkE2e, WlanHardwareFoundFollowsTheMarkerFile)
{
    ASSERT_TRUE(varnod.start());
    EXPECT_EQ(getJson("/data/wlanhwfound").object(), QJsonObject({{"found", false}}));
    // Written while the daemon runs, so the next reply shows that the file is looked up again
    // after the start. An empty file is enough: its existence counts, not its content.
    varnod.writeFile("wlan0-present", "");
    EXPECT_EQ(getJson("/data/wlanhwfound").object(), QJsonObject({{"found", true}}));
    EXPECT_EQ(varnod.stop(), 0);
}

TEST_F(NetworkE2e, PskNeverReachesTheLogOrConsoleAtHighestVerbosity)
{
    // A script that, like the robot's, does not print the key; the result
    // text it produces is logged at this verbosity.
    varnod.settings["Scripts/configurewlan"] =
        script("quiet-wlan.sh", "#!/bin/sh\necho \"applied $1 $2\"\n");
    ASSERT_TRUE(varnod.start({"-vvv"}));
    login("adm", "admin", adminPassword);
    // Makes the daemon read and send the stored key, so that its absence from the log means
    // something.
    ASSERT_EQ(e2e::itemValue(getJson("/data/wlanconfig?sid=adm").array(), "psk"), filePsk);

    const std::string body = std::string(R"([{"name": "type", "value": "master"},
        {"name": "ssid", "value": "robot-ap"}, {"name": "cipher", "value": "CCMP"},
        {"name": "psk", "value": ")") + newPsk + "\"}]";
    ASSERT_EQ(varnod.request("PUT", "/data/wlanconfig?sid=adm", body).status, 200);
    // For an access point the ssid is the second argument, while for a client it came seventh,
    // after the address settings.
    ASSERT_EQ(waitForResult("/data/wlanconfigresult"), "applied master robot-ap\n");
    // A body cut off after the key takes the path for unreadable JSON, where an error message
    // could quote the text it was given.
    EXPECT_EQ(varnod.request("PUT", "/data/wlanconfig?sid=adm",
                             std::string("[{\"name\": \"psk\", \"value\": \"") + newPsk)
                  .status,
              400);
    EXPECT_EQ(varnod.stop(), 0);

    const QString log = varnod.logText();
    // The requests were logged, so the key's absence means something.
    EXPECT_TRUE(log.contains("DataHandler::setData with path /data/wlanconfig")) << log.toStdString();
    EXPECT_TRUE(log.contains("WlanConfigure::start")) << log.toStdString();
    EXPECT_TRUE(log.contains("applied master robot-ap")) << log.toStdString();
    // Both keys are searched for in the log and in both console streams, after the stop, so that
    // messages written at the end are covered too.
    for (const QString& text : {log, varnod.standardOutput(), varnod.standardError()}) {
        EXPECT_FALSE(text.contains(filePsk)) << text.toStdString();
        EXPECT_FALSE(text.contains(newPsk)) << text.toStdString();
    }
}

} // namespace
