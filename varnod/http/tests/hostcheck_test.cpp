/*
 * Checks which Host values HostCheck accepts: IP literals, localhost and the names in its two
 * lists, with letter case, a port and a trailing dot making no difference. Each case is a GET
 * request that varies only in its host and HTTP version, both supplied through a fake
 * RequestDetails. The last test feeds the computer's real names back into the check.
 */
#include "hostcheck.h"
#include "qt_print.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

class FakeDetails : public RequestDetails
{
public:
    FakeDetails(QString host, QString requestLine)
        : host(std::move(host))
        , requestLine(std::move(requestLine))
    {
    }
    QString header(const QString& name) const override
    {
        // Any other header comes back as a null string, as if it had not been sent.
        return name.compare("host", Qt::CaseInsensitive) == 0 ? host : QString();
    }
    QString text() const override { return requestLine + "\r\nAccept: */*\r\n\r\n"; }

private:
    QString host;
    QString requestLine;
};

// The version goes only into the request line, so text() is where a check can find it.
HttpRequest request(const QString& host, const QString& version = "HTTP/1.1")
{
    HttpRequest plain;
    plain.method = HttpMethod::Get;
    plain.path = "/data/wlanconfig";
    plain.details = std::make_shared<FakeDetails>(host, "GET /data/wlanconfig " + version);
    return plain;
}

TEST(HostCheck, OnlyTheRobotsOwnNamesPass)
{
    // The second list is deliberately untidy: the mixed-case entry must match in lower case, while
    // the empty entry and the one with a space must not make such hosts pass.
    const HostCheck check({"robot", "robot.local"}, {"Cart.Lab.example", "", "bad name"});
    struct Case
    {
        QString host;
        bool allowed;
    } cases[] = {
        // IP literals, with or without port.
        {"127.0.0.1", true},
        {"127.0.0.1:8080", true},
        {"192.168.17.4:80", true},
        {"[::1]", true},
        {"[::1]:8080", true},
        {"[fe80::1:2]:443", true},
        {"[::ffff:10.0.0.1]:8080", true},
        {"localhost", true},
        {"LocalHost:8080", true},
        {"localhost.", true},
        // The machine's names and the configured ones, in any case.
        {"robot:8080", true},
        {"Robot.Local", true},
        {"robot.local.:8080", true},
        {"cart.lab.example:8080", true},
        {" cart.lab.example ", true},
        {"robot:", true}, // an empty port is still the host
        // Everything else.
        {"attacker.example:8080", false},
        {"attacker.example", false},
        {"robot.attacker.example", false},
        {"localhost.attacker.example", false},
        {"127.0.0.1.attacker.example", false},
        {"lab.example", false},
        {"sub.cart.lab.example", false},
        {"256.0.0.1", false},  // no IPv4 address: a name, and not an allowed one
        {"127.1", false},      // shorthand forms are names too
        {"0x7f.0.0.1", false},
        {"::1", false},        // IPv6 needs brackets
        {"[::1", false},
        {"[not-an-address]:80", false},
        {"[127.0.0.1]", false},
        {"127.0.0.1:8080:80", false},
        {"127.0.0.1:http", false},
        {"127.0.0.1:123456", false},
        {"robot@attacker.example", false},
        {"robot/x", false},
        {"bad name", false},
        {"", false},           // HTTP/1.1 must name a host
        {"   ", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check.allows(request(c.host)), c.allowed) << c.host.toStdString();
    }
}

TEST(HostCheck, OnlyHttp10MayLeaveTheHostOut)
{
    // With both lists empty, an IP literal is still accepted, as the last expectation shows.
    const HostCheck check({}, {});
    // The null host stands for a missing header. HTTP/1.0 excuses only that: a foreign name that
    // is present is refused below under the same version.
    EXPECT_TRUE(check.allows(request(QString(), "HTTP/1.0")));
    EXPECT_FALSE(check.allows(request(QString(), "HTTP/1.1")));
    EXPECT_FALSE(check.allows(request("attacker.example", "HTTP/1.0")));
    EXPECT_TRUE(check.allows(request("127.0.0.1", "HTTP/1.0")));
}

TEST(HostCheck, MachineNamesAreTheHostNameAndItsMdnsName)
{
    const QStringList names = HostCheck::machineNames();
    if (names.isEmpty()) {
        GTEST_SKIP() << "this computer names no host";
    }
    // Asserted, not just expected, because the next lines index both names.
    ASSERT_EQ(names.size(), 2);
    EXPECT_EQ(names[1], names[0] + ".local");
    const HostCheck check(names, {});
    // Upper case and a port at once, on a name that comes from the system and not from the test.
    EXPECT_TRUE(check.allows(request(names[0].toUpper() + ":8080")));
    EXPECT_TRUE(check.allows(request(names[1])));
}

} // namespace
