/*
 * Checks how wlan0's set-up is read from its files, shown as a JSON tree and turned back into
 * script arguments, and how the hardware marker file is reported. The tests that read a set-up
 * write small texts through the fixture, point the settings at them and only then call
 * networkSetup(), so that each case sees its own files. Most of the checks are tables run in one
 * loop, with a trace naming the failing row. The argument tests need no files, since they work on
 * the body alone.
 */
#include "networktestsupport.h"
#include "wlanconfig.h"

#include <gtest/gtest.h>
#include "qt_print.h"

#include <QJsonArray>
#include <QJsonObject>

namespace {

class WlanConfigTest : public ::testing::Test
{
protected:
    // Points the three file settings at files holding the given texts; a null
    // text leaves that setting pointing at a file that does not exist.
    void useFiles(const QByteArray& legacy, const QByteArray& hostapd, const QByteArray& keyfile)
    {
        const auto place = [this](const char* key, const char* name, const QByteArray& text) {
            // Null and empty differ here: QByteArray() leaves the setting at a missing file, while
            // "" writes a file with nothing in it. Nothing may ever be written under the name
            // "absent", because files from earlier cases stay on disk during a test.
            setSetting(key, text.isNull() ? files.path("absent") : files.write(name, text));
        };
        place("NetworkManager/legacyiface", "interfaces", legacy);
        place("NetworkManager/hostapd", "hostapd.conf", hostapd);
        place("NetworkManager/wlan0", "wlan0.nmconnection", keyfile);
    }

    // GoogleTest builds a new fixture for each test, so each test starts with its own
    // NetworkFiles.
    NetworkFiles files;
};

// Input texts of the three files and the state they must give. A null text stands for a missing
// file.
struct StateCase
{
    const char* label;
    QByteArray legacy, hostapd, keyfile;
    WlanState expected;
};

// Builds an expected state in one expression. All parameters are strings, so the compiler won't
// notice two swapped ones. dns is not among them and keeps its empty default, which the loop
// checks for separately.
WlanState state(const QString& mode, const QString& method, const QString& address,
                const QString& netmask, const QString& gateway, const QString& ssid,
                const QString& psk, const QString& cipher)
{
    WlanState s;
    s.mode = mode;
    s.method = method;
    s.address = address;
    s.netmask = netmask;
    s.gateway = gateway;
    s.ssid = ssid;
    s.psk = psk;
    s.cipher = cipher;
    return s;
}

TEST_F(WlanConfigTest, ReadsAccessPointAndClientState)
{
    // Ends right after the wlan0 line, so whatever a case appends belongs to that stanza. The lo
    // stanza in front shows that other interfaces are passed over first.
    const QByteArray stanza = "auto lo\niface lo inet loopback\n\niface wlan0 inet static\n";
    const QByteArray hostapd = "interface=wlan0\nssid=robot-ap\nwpa_passphrase=ap-secret-1\n"
                               "rsn_pairwise=CCMP\n";
    // Ends with an open [ipv4] section, so the lines a case appends are read as IPv4 settings.
    const QByteArray client = "[connection]\nid=wlan\n[wifi]\nssid=office\n[wifi-security]\n"
                              "psk=client-secret-1\n[ipv4]\n";
    const QByteArray null;
    const StateCase cases[] = {
        {"access point, netmask 255.255.0.0",
         stanza + "    address 192.168.0.1\n    netmask 255.255.0.0\n"
                  "iface eth1 inet static\n    address 10.9.9.9\n    netmask 255.0.0.0\n",
         hostapd, client,
         state("master", "manual", "192.168.0.1", "16", "0.0.0.0", "robot-ap", "ap-secret-1",
               "CCMP")},
        {"netmask 255.0.0.0", stanza + "netmask 255.0.0.0\n", "", null,
         state("master", "manual", "", "8", "0.0.0.0", "", "", "")},
        {"netmask 255.255.255.0", stanza + "netmask 255.255.255.0\n", "", null,
         state("master", "manual", "", "24", "0.0.0.0", "", "", "")},
        {"any other netmask reads as 24", stanza + "netmask 255.255.255.128\n", "", null,
         state("master", "manual", "", "24", "0.0.0.0", "", "", "")},
        {"stanza without hostapd file", stanza + "address 192.168.5.1\n", null, client,
         state("master", "manual", "192.168.5.1", "", "0.0.0.0", "", "", "")},
        {"lines before the wlan0 stanza do not count",
         "iface eth0 inet static\n    address 10.0.0.1\n" + stanza, "rsn_pairwise=TKIP CCMP\n",
         null, state("master", "manual", "", "", "0.0.0.0", "", "", "TKIP CCMP")},
        {"no wlan0 stanza: client keyfile", "iface eth0 inet dhcp\n", hostapd,
         client + "method=manual\naddress1=192.168.7.20/24,192.168.7.1\n",
         state("client", "manual", "192.168.7.20", "24", "192.168.7.1", "office",
               "client-secret-1", "")},
        {"client with DHCP and no address", null, null, client + "method=auto\n",
         state("client", "auto", "", "", "0.0.0.0", "office", "client-secret-1", "")},
        {"client address without gateway", null, null, client + "address1=10.0.0.5/16\n",
         state("client", "manual", "10.0.0.5", "16", "0.0.0.0", "office", "client-secret-1", "")},
        {"method outside [ipv4] is ignored, ssid and psk count anywhere", null, null,
         "[wifi]\nmethod=auto\naddress1=1.2.3.4/8\n[ipv4]\nssid=in-ipv4\n[ipv6]\npsk=in-ipv6\n"
         "method=auto\n",
         state("client", "manual", "", "", "0.0.0.0", "in-ipv4", "in-ipv6", "")},
        {"no file describes wlan0", null, null, null,
         state("", "manual", "", "", "0.0.0.0", "", "", "")},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.label);
        useFiles(c.legacy, c.hostapd, c.keyfile);
        const WlanState s = readWlanState(networkSetup());
        EXPECT_EQ(s.mode, c.expected.mode);
        EXPECT_EQ(s.method, c.expected.method);
        EXPECT_EQ(s.address, c.expected.address);
        EXPECT_EQ(s.netmask, c.expected.netmask);
        EXPECT_EQ(s.gateway, c.expected.gateway);
        // No keyfile in the table has a "dns=" line, so one fixed expectation serves all rows.
        EXPECT_EQ(s.dns, "");
        EXPECT_EQ(s.ssid, c.expected.ssid);
        EXPECT_EQ(s.psk, c.expected.psk);
        EXPECT_EQ(s.cipher, c.expected.cipher);
    }
}

TEST_F(WlanConfigTest, TreeHasNineNodesInFixedShape)
{
    // The keyfile is null: with a wlan0 stanza present, the state comes from the interfaces and
    // hostapd texts alone.
    useFiles("iface wlan0 inet static\naddress 192.168.0.1\nnetmask 255.255.255.0\n",
             "ssid=robot-ap\nwpa_passphrase=ap-secret-1\nrsn_pairwise=CCMP\n", QByteArray());
    const QJsonArray tree = parseArray(wlanConfig(2, networkSetup()));
    // One expected node. The table's order matters as much as its contents, since row i is
    // compared with array element i.
    struct Item
    {
        const char* name;
        const char* value;
        const char* type;
        QStringList params;
        const char* tag;
    };
    const QString all = "master,client,auto,manual";
    const QString fixed = "client,manual";
    const Item want[] = {
        {"type", "master", "select", {"master", "client"}, "master,client,auto,manual"},
        {"method", "manual", "select", {"auto", "manual"}, "client,auto,manual"},
        {"address", "192.168.0.1", "input", {}, "client,manual"},
        {"netmask", "24", "select", {"8", "16", "24"}, "client,manual"},
        {"gateway", "0.0.0.0", "input", {}, "client,manual"},
        {"dns", "", "input", {}, "client,manual"},
        {"ssid", "robot-ap", "input", {}, "master,client,auto,manual"},
        {"psk", "ap-secret-1", "input", {}, "master,client,auto,manual"},
        {"cipher", "CCMP", "select", {"CCMP", "TKIP"}, "master"},
    };
    ASSERT_EQ(tree.size(), 9);
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(want[i].name);
        const QJsonObject item = tree.at(i).toObject();
        // QJsonValue has a single numeric type, so isDouble() is the test for any number; ids are
        // whole numbers running from 1 while the index runs from 0.
        EXPECT_TRUE(item.value("id").isDouble());
        EXPECT_EQ(item.value("id").toInt(), i + 1);
        EXPECT_EQ(item.value("name").toString(), want[i].name);
        EXPECT_EQ(item.value("value").toString(), want[i].value);
        EXPECT_EQ(item.value("type").toString(), want[i].type);
        EXPECT_EQ(item.value("tag").toString(), want[i].tag);
        EXPECT_FALSE(item.contains("file"));
        EXPECT_FALSE(item.contains("group"));
        if (QString(want[i].type) == "select") {
            // Only a select node offers choices. For an input node the key must be missing
            // altogether, not present with an empty list.
            EXPECT_EQ(item.value("params").toVariant().toStringList(), want[i].params);
        } else {
            EXPECT_FALSE(item.contains("params"));
        }
    }
}

// readWlanState() returns the raw text of the files, but the tree may only hold values that its
// select nodes offer. "TKIP CCMP" is not exactly "CCMP" and so shows as TKIP; "link-local" is not
// "auto" and so shows as manual. A missing cipher shows as TKIP as well.
TEST_F(WlanConfigTest, TreeNormalisesMethodAndCipher)
{
    const struct
    {
        QByteArray hostapd, keyfile;
        const char* method;
        const char* cipher;
    } cases[] = {
        {"rsn_pairwise=TKIP CCMP\n", QByteArray(), "manual", "TKIP"},
        {QByteArray(), "[ipv4]\nmethod=link-local\n", "manual", "TKIP"},
        {QByteArray(), "[ipv4]\nmethod=auto\n", "auto", "TKIP"},
    };
    for (const auto& c : cases) {
        // A row with hostapd text needs a wlan0 stanza, or the hostapd file would not be read. A
        // row without it must have no stanza, so that the keyfile is used.
        useFiles(c.hostapd.isNull() ? QByteArray() : "iface wlan0 inet static\n", c.hostapd,
                 c.keyfile);
        const QJsonArray tree = parseArray(wlanConfig(2, networkSetup()));
        EXPECT_EQ(node(tree, "method").value("value").toString(), c.method);
        EXPECT_EQ(node(tree, "cipher").value("value").toString(), c.cipher);
    }
}

// The key can come from either of two files, and the role rule must hold for both.
TEST_F(WlanConfigTest, PskValueIsShownToAnAdminOnly)
{
    const struct
    {
        const char* label;
        QByteArray legacy, hostapd, keyfile;
        const char* psk;
    } sources[] = {
        {"hostapd", "iface wlan0 inet static\n", "wpa_passphrase=ap-secret-1\n", QByteArray(),
         "ap-secret-1"},
        {"client keyfile", QByteArray(), QByteArray(), "[wifi-security]\npsk=client-secret-1\n",
         "client-secret-1"},
    };
    for (const auto& source : sources) {
        SCOPED_TRACE(source.label);
        useFiles(source.legacy, source.hostapd, source.keyfile);
        EXPECT_EQ(node(parseArray(wlanConfig(2, networkSetup())), "psk").value("value").toString(), source.psk);
        for (int role : {0, 1}) {
            const QByteArray tree = wlanConfig(role, networkSetup());
            const QJsonObject psk = node(parseArray(tree), "psk");
            // For lower roles the node stays in the tree with its usual id and an empty value, so
            // the shape is the same for every caller.
            EXPECT_EQ(psk.value("id").toInt(), 8);
            EXPECT_EQ(psk.value("value").toString(), "");
            // Searches the whole JSON text and not just the psk node, so the key can't turn up in
            // some other field either.
            EXPECT_FALSE(tree.contains(source.psk)) << "role " << role;
        }
    }
}

struct WlanArgumentCase
{
    const char* label;
    QByteArray body;
    QStringList expected;
    QString psk;   // never among the arguments: the script reads it from standard input
};

TEST_F(WlanConfigTest, ArgumentListsByModeAndMethod)
{
    const WlanArgumentCase cases[] = {
        {"access point passes only ssid and cipher, and the psk apart",
         R"([{"name": "type", "value": "master"}, {"name": "method", "value": "manual"},
             {"name": "address", "value": "192.168.0.1"}, {"name": "dns", "value": "8.8.8.8"},
             {"name": "ssid", "value": "robot-ap"}, {"name": "cipher", "value": "CCMP"},
             {"name": "psk", "value": "ap-secret-1"}])",
         {"master", "robot-ap", "CCMP"}, "ap-secret-1"},
        {"client with DHCP",
         R"([{"name": "type", "value": "client"}, {"name": "method", "value": "auto"},
             {"name": "address", "value": "1.2.3.4"}, {"name": "ssid", "value": "office"},
             {"name": "psk", "value": "client-secret-1"}])",
         {"client", "dhcp", "office"}, "client-secret-1"},
        {"client with a fixed address; ';' appended to the dns",
         R"([{"name": "type", "value": "client"}, {"name": "method", "value": "manual"},
             {"name": "address", "value": "192.168.7.20"}, {"name": "netmask", "value": "24"},
             {"name": "gateway", "value": "192.168.7.1"}, {"name": "dns", "value": "8.8.8.8"},
             {"name": "ssid", "value": "office"}, {"name": "psk", "value": "client-secret-1"}])",
         {"client", "static", "192.168.7.20", "24", "192.168.7.1", "8.8.8.8;", "office"},
         "client-secret-1"},
        {"dns already ending in ';' is unchanged, empty gateway becomes 0.0.0.0",
         R"([{"name": "dns", "value": "8.8.8.8;1.1.1.1;"}, {"name": "gateway", "value": ""}])",
         {"client", "static", "", "", "0.0.0.0", "8.8.8.8;1.1.1.1;", ""}, ""},
        {"no type node means client; empty dns stays empty",
         R"([{"name": "method", "value": "manual"}, {"name": "dns", "value": ""},
             {"name": "ssid", "value": "office"}])",
         {"client", "static", "", "", "0.0.0.0", "", "office"}, ""},
        {"later nodes win, non-strings and unknown names are ignored",
         R"([{"name": "method", "value": "auto"}, {"name": "method", "value": 7},
             {"name": "ssid", "value": "a"}, {"name": "ssid", "value": "b"},
             {"name": "colour", "value": "red"}, 42])",
         {"client", "static", "", "", "0.0.0.0", "", "b"}, ""},
        {"a document that is not an array", R"({"name": "type", "value": "master"})",
         {"client", "static", "", "", "0.0.0.0", "", ""}, ""},
    };
    for (const WlanArgumentCase& c : cases) {
        SCOPED_TRACE(c.label);
        QStringList args;
        QString psk;
        ASSERT_TRUE(wlanArguments(c.body, args, psk));
        EXPECT_EQ(args, c.expected);
        EXPECT_EQ(psk, c.psk);
        // Every string contains the empty string, so this check would fail for rows without a key.
        if (!c.psk.isEmpty()) {
            EXPECT_FALSE(args.join('\n').contains(c.psk));
        }
    }
    EXPECT_EQ(wlanKeyInput("client-secret-1"), "client-secret-1\n");

    // Marker values show that a failed parse leaves both output arguments as they were, as
    // setWlanConfig()'s callers up the line depend on a clean refusal.
    QStringList args{"untouched"};
    QString psk{"untouched"};
    EXPECT_FALSE(wlanArguments(R"([{"name": "psk", "value": "x")", args, psk));
    EXPECT_EQ(args, QStringList{"untouched"});
    EXPECT_EQ(psk, "untouched");
}

TEST_F(WlanConfigTest, HardwareFoundWhenTheMarkerFileExists)
{
    // Calls networkSetup() anew each time, so a setting changed between two checks takes effect. A
    // missing "found" key would give an undefined value, which equals neither true nor false.
    const auto found = [] { return parseObject(wlanHardwareFound(networkSetup().wlan0Available)).value("found"); };
    EXPECT_EQ(found(), QJsonValue(false));  // setting unset
    setSetting("Scripts/wlan0available", files.path("wlan0"));
    // The setting now names a path, but no file is there yet.
    EXPECT_EQ(found(), QJsonValue(false));
    // An empty file is enough: existence counts, not content.
    files.write("wlan0", "");
    EXPECT_EQ(found(), QJsonValue(true));
    EXPECT_EQ(parseObject(wlanHardwareFound(networkSetup().wlan0Available)).keys(), QStringList{"found"});
}

} // namespace
