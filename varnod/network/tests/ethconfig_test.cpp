/*
 * Tests both directions of the Ethernet configuration: keyfile text read into address slots and
 * shown as a JSON tree, and an edited tree turned into a flat argument list. The reading tests put
 * a keyfile in the fixture's temporary directory and point the NetworkManager/eth0 setting at it
 * before networkSetup() supplies the path to the reader. Slot 0 is eth0 itself; slots 1 and 2 are
 * its aliases eth0:1 and eth0:2. The argument tests need no keyfile and hand JSON bodies straight
 * to ethArguments.
 */
#include "ethconfig.h"
#include "networktestsupport.h"

#include <gtest/gtest.h>
#include "qt_print.h"

#include <QJsonArray>
#include <QJsonObject>

namespace {

class EthConfigTest : public ::testing::Test
{
protected:
    // Each call truncates and rewrites the same file, so cases run in a loop do not see each
    // other's text.
    void useKeyfile(const QByteArray& text)
    {
        setSetting("NetworkManager/eth0", files.write("eth0.nmconnection", text));
    }

    // The value of the item node name in the group of that name.
    static QString value(const QJsonArray& tree, const QString& group, const QString& name)
    {
        return node(node(tree, group).value("_children").toArray(), name).value("value").toString();
    }

    NetworkFiles files;
};

// One keyfile, the slot to look at in the result, and what that slot must hold.
struct SlotCase
{
    const char* label;
    QByteArray keyfile;
    int slot;
    bool enabled;
    QString method, address, netmask, gateway, dns;
};

TEST_F(EthConfigTest, ReadsSlotsFromTheIpv4SectionOnly)
{
    const QByteArray header = "[connection]\nid=eth0\n\n[ipv4]\n";
    const SlotCase cases[] = {
        {"address with gateway", header + "address1=192.168.0.10/24,192.168.0.1\n", 0, true,
         "manual", "192.168.0.10", "24", "192.168.0.1", ""},
        {"address without gateway", header + "address1=10.0.0.5/16\n", 0, true, "manual",
         "10.0.0.5", "16", "0.0.0.0", ""},
        {"dns keeps its trailing semicolon", header + "method=auto\ndns=8.8.8.8;\n", 0, true, "auto",
         "", "", "", "8.8.8.8;"},
        {"address2 fills the first alias", header + "address2=192.168.1.5/24,192.168.1.1\n", 1,
         true, "manual", "192.168.1.5", "24", "192.168.1.1", ""},
        {"address3 fills the second alias", header + "address3=172.16.0.9/12\n", 2, true, "manual",
         "172.16.0.9", "12", "0.0.0.0", ""},
        {"lines outside [ipv4] are ignored",
         "[ethernet]\nmethod=auto\ndns=1.1.1.1;\naddress2=192.168.1.5/24,192.168.1.1\n[ipv4]\n"
         "method=manual\n[ipv6]\nmethod=auto\naddress1=fe80::1/64\n",
         1, false, "manual", "", "", "", ""},
        {"slot 0 outside [ipv4] keeps its defaults",
         "[ipv6]\nmethod=auto\ndns=::1;\naddress1=fe80::1/64\n", 0, true, "manual", "", "", "", ""},
        {"a later method line wins", header + "method=auto\nmethod=manual\n", 0, true, "manual", "",
         "", "", ""},
    };
    for (const SlotCase& c : cases) {
        SCOPED_TRACE(c.label);
        useKeyfile(c.keyfile);
        const QMap<int, EthInterfaceConfig> addressSlots = readEthConfigFile(networkSetup().eth0File);
        // Slot 0 must be present and enabled for each keyfile, even the one that has no [ipv4]
        // section.
        ASSERT_TRUE(addressSlots.contains(0));
        EXPECT_TRUE(addressSlots.value(0).enabled);
        // QMap::value returns a default-constructed entry for a slot the reader left out, so an
        // alias without an address line can be checked with the same expectations.
        const EthInterfaceConfig slot = addressSlots.value(c.slot);
        EXPECT_EQ(slot.enabled, c.enabled);
        EXPECT_EQ(slot.method, c.method);
        EXPECT_EQ(slot.address, c.address);
        EXPECT_EQ(slot.netmask, c.netmask);
        EXPECT_EQ(slot.gateway, c.gateway);
        EXPECT_EQ(slot.dns, c.dns);
    }
}

TEST_F(EthConfigTest, TreeShowsTheFileValues)
{
    // The two addresses have different netmasks, 24 and 16, so a value taken from the wrong slot
    // is noticed. There is no address3 line, hence eth0:2 must show as not enabled.
    useKeyfile("[ipv4]\nmethod=auto\ndns=8.8.8.8;\naddress1=192.168.0.10/24,192.168.0.1\n"
               "address2=192.168.1.5/16,192.168.1.1\n");
    const QJsonArray tree = parseArray(ethConfig(networkSetup().eth0File));
    EXPECT_EQ(value(tree, "eth0", "method"), "auto");
    EXPECT_EQ(value(tree, "eth0", "dns"), "8.8.8.8;");
    EXPECT_EQ(value(tree, "eth0", "address"), "192.168.0.10");
    EXPECT_EQ(value(tree, "eth0", "netmask"), "24");
    EXPECT_EQ(value(tree, "eth0", "gateway"), "192.168.0.1");
    EXPECT_EQ(value(tree, "eth0:1", "enable"), "true");
    EXPECT_EQ(value(tree, "eth0:1", "address"), "192.168.1.5");
    EXPECT_EQ(value(tree, "eth0:1", "netmask"), "16");
    EXPECT_EQ(value(tree, "eth0:1", "gateway"), "192.168.1.1");
    EXPECT_EQ(value(tree, "eth0:2", "enable"), "false");
}

// Without a readable file every node shows its default; the whole tree is
// checked node by node here (ids, names, values, types, params, tags).
TEST_F(EthConfigTest, TreeOfAMissingFileHasDefaultsAndFixedShape)
{
    setSetting("NetworkManager/eth0", files.path("absent"));
    const QJsonArray tree = parseArray(ethConfig(networkSetup().eth0File));
    ASSERT_EQ(tree.size(), 3);

    struct Item
    {
        int id;
        const char* name;
        const char* value;
        const char* type;
        int params;  // number of params, -1 when there is no "params" member
        const char* tag;  // nullptr when there is no "tag" member
    };
    struct Group
    {
        int id;
        const char* name;
        std::vector<Item> items;
    };
    // Ids run on through groups and items in tree order: eth0 is 1 and its five items are 2 to 6,
    // so eth0:1 is 7, and after its four items eth0:2 is 12. Inserting an item shifts the ids
    // after it. The enable item of an alias carries both the enabled and the disabled tag, its
    // other items just the enabled one.
    const std::vector<Group> groups = {
        {1, "eth0",
         {{2, "method", "manual", "select", 2, nullptr},
          {3, "dns", "", "input", -1, nullptr},
          {4, "address", "", "input", -1, "eth0_enabled"},
          {5, "netmask", "24", "select", 33, "eth0_enabled"},
          {6, "gateway", "0.0.0.0", "input", -1, "eth0_enabled"}}},
        {7, "eth0:1",
         {{8, "enable", "false", "select", 2, "eth1_enabled,eth1_disabled"},
          {9, "address", "", "input", -1, "eth1_enabled"},
          {10, "netmask", "24", "select", 33, "eth1_enabled"},
          {11, "gateway", "0.0.0.0", "input", -1, "eth1_enabled"}}},
        {12, "eth0:2",
         {{13, "enable", "false", "select", 2, "eth2_enabled,eth2_disabled"},
          {14, "address", "", "input", -1, "eth2_enabled"},
          {15, "netmask", "24", "select", 33, "eth2_enabled"},
          {16, "gateway", "0.0.0.0", "input", -1, "eth2_enabled"}}},
    };

    for (int g = 0; g < 3; ++g) {
        const QJsonObject group = tree.at(g).toObject();
        SCOPED_TRACE(groups[g].name);
        EXPECT_EQ(group.value("id").toInt(-1), groups[g].id);
        EXPECT_EQ(group.value("name").toString(), groups[g].name);
        EXPECT_FALSE(group.contains("value"));
        const QJsonArray children = group.value("_children").toArray();
        // This has to stop the test, because the loop below runs over the actual children and
        // indexes the expected items with the same i; a surplus child would read past the end of
        // the vector.
        ASSERT_EQ(children.size(), int(groups[g].items.size()));
        for (int i = 0; i < children.size(); ++i) {
            const Item& want = groups[g].items[i];
            const QJsonObject item = children.at(i).toObject();
            SCOPED_TRACE(want.id);
            EXPECT_TRUE(item.value("id").isDouble());
            EXPECT_EQ(item.value("id").toInt(), want.id);
            EXPECT_EQ(item.value("name").toString(), want.name);
            EXPECT_EQ(item.value("value").toString(), want.value);
            // toString() gives an empty string for a missing or non-string value too, so without
            // this check an item expected to be empty would pass with no value at all.
            EXPECT_TRUE(item.value("value").isString());
            EXPECT_EQ(item.value("type").toString(), want.type);
            EXPECT_FALSE(item.contains("file"));
            EXPECT_FALSE(item.contains("group"));
            if (want.params < 0) {
                EXPECT_FALSE(item.contains("params"));
            } else {
                EXPECT_EQ(item.value("params").toArray().size(), want.params);
            }
            if (want.tag == nullptr) {
                EXPECT_FALSE(item.contains("tag"));
            } else {
                EXPECT_EQ(item.value("tag").toString(), want.tag);
            }
        }
    }
    // The netmask choices are prefix lengths written as strings; 0 to 32 inclusive makes the 33
    // params expected above.
    const QJsonArray masks = node(tree.at(0).toObject().value("_children").toArray(), "netmask")
                                 .value("params")
                                 .toArray();
    EXPECT_EQ(masks.first().toString(), "0");
    EXPECT_EQ(masks.last().toString(), "32");
    EXPECT_EQ(node(tree.at(0).toObject().value("_children").toArray(), "method").value("params"),
              QJsonArray({"auto", "manual"}));
}

// A request body and the complete argument list it must produce.
struct ArgumentCase
{
    const char* label;
    QByteArray body;
    QStringList expected;
};

TEST_F(EthConfigTest, ThirteenArgumentsFromAnEditedTree)
{
    // The arguments have a fixed order: method, address, netmask, gateway and dns for eth0, then
    // enable, address, netmask and gateway for each alias, which makes 5 + 4 + 4 = 13. The order
    // of items in the body does not matter, as dns comes second here but fifth in the list. An
    // enable of "true" becomes yes and "false" becomes no, and the empty gateway of eth0:2 becomes
    // 0.0.0.0.
    const QByteArray full = R"([
        {"name": "eth0", "_children": [
            {"name": "method", "value": "manual"}, {"name": "dns", "value": "8.8.8.8;"},
            {"name": "address", "value": "192.168.0.10"}, {"name": "netmask", "value": "24"},
            {"name": "gateway", "value": "192.168.0.1"}]},
        {"name": "eth0:1", "_children": [
            {"name": "enable", "value": "true"}, {"name": "address", "value": "192.168.1.5"},
            {"name": "netmask", "value": "16"}, {"name": "gateway", "value": "192.168.1.1"}]},
        {"name": "eth0:2", "_children": [
            {"name": "enable", "value": "false"}, {"name": "address", "value": "10.1.1.1"},
            {"name": "netmask", "value": "8"}, {"name": "gateway", "value": ""}]}])";
    const ArgumentCase cases[] = {
        {"full tree", full,
         {"manual", "192.168.0.10", "24", "192.168.0.1", "8.8.8.8;", "yes", "192.168.1.5", "16",
          "192.168.1.1", "no", "10.1.1.1", "8", "0.0.0.0"}},
        {"empty array", "[]",
         {"", "", "", "0.0.0.0", "", "", "", "", "0.0.0.0", "", "", "", "0.0.0.0"}},
        {"not an array", R"({"name": "eth0"})",
         {"", "", "", "0.0.0.0", "", "", "", "", "0.0.0.0", "", "", "", "0.0.0.0"}},
        {"a JSON true does not enable an alias; unknown names and groups are ignored",
         R"([{"name": "eth0:2", "_children": [{"name": "enable", "value": true},
                                             {"name": "mtu", "value": "9000"}]},
             {"name": "eth1", "_children": [{"name": "address", "value": "1.2.3.4"}]},
             "junk"])",
         {"", "", "", "0.0.0.0", "", "", "", "", "0.0.0.0", "no", "", "", "0.0.0.0"}},
        {"a later group of the same name wins",
         R"([{"name": "eth0", "_children": [{"name": "address", "value": "1.1.1.1"}]},
             {"name": "eth0", "_children": [{"name": "method", "value": "auto"}]}])",
         {"auto", "", "", "0.0.0.0", "", "", "", "", "0.0.0.0", "", "", "", "0.0.0.0"}},
    };
    for (const ArgumentCase& c : cases) {
        SCOPED_TRACE(c.label);
        QStringList args;
        ASSERT_TRUE(ethArguments(c.body, args));
        EXPECT_EQ(args, c.expected);
    }
}

TEST_F(EthConfigTest, InvalidJsonIsRefusedAndStartsNothing)
{
    // The marker entry shows that a refused body leaves the caller's list as it was.
    QStringList args{"untouched"};
    EXPECT_FALSE(ethArguments("[{\"name\": ", args));
    EXPECT_EQ(args, QStringList{"untouched"});
    EXPECT_FALSE(setEthConfig("not json", networkSetup().eth0File));
}

} // namespace
