// Writes that a browser sends for another web site are refused before any
// route runs; the daemon's own page, scripts and curl keep writing.

#include "e2e.h"

#include <QFile>
#include <QSysInfo>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(VarnodCrossSite, WritesFromOtherSitesAreRefusedAndLoggedOncePerOrigin)
{
    e2e::VarnodProcess varnod; // no passwords: every client is admin
    varnod.settings["Network/alloworigins"] = "http://console.example:9000";
    ASSERT_TRUE(varnod.start());
    // The client sends "Host: 127.0.0.1:<port>" itself.
    const std::string own = "Origin: http://127.0.0.1:" + std::to_string(varnod.port());
    const std::string login = R"({"role":"admin","password":""})";

    struct Case
    {
        std::string method;
        std::string target;
        std::vector<std::string> headers;
        int status;
    } cases[] = {
        {"POST", "/data/login", {"Content-Type: application/json"}, 200},
        {"POST", "/data/login", {own}, 200},
        {"POST", "/data/login", {own, "Sec-Fetch-Site: same-origin"}, 200},
        {"POST", "/data/login", {"Origin: http://console.example:9000"}, 200},
        {"POST", "/data/login", {"Origin: http://evil.example"}, 403},
        {"PUT", "/data/login", {"Origin: http://evil.example"}, 403},
        {"POST", "/data/omnidrive", {"Origin: http://evil.example"}, 403},
        {"POST", "/data/config", {"Origin: http://evil.example", "Content-Type: text/plain"}, 403},
        {"POST", "/data/login", {"Sec-Fetch-Site: cross-site"}, 403},
        {"POST", "/data/login", {"Origin: null"}, 403},
        // Reads stay as they are.
        {"GET", "/data/userrole", {"Origin: http://evil.example", "Sec-Fetch-Site: cross-site"}, 200},
    };
    for (const Case& c : cases) {
        const e2e::HttpReply reply = varnod.request(c.method, c.target, c.method == "GET" ? "" : login, c.headers);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " " << c.headers.back();
        if (c.status == 403) {
            EXPECT_EQ(reply.contentType, "text/plain; charset=utf-8");
            EXPECT_EQ(reply.body, "Forbidden");
        }
    }
    // The log is complete once the daemon has stopped.
    EXPECT_EQ(varnod.stop(), 0);
    const QString log = varnod.logText();
    EXPECT_EQ(log.count("Refused writes from the web site http://evil.example"), 1) << log.toStdString();
    // A refused write reaches no route.
    EXPECT_FALSE(log.contains("DataHandler::setData with path /data/config"));
}

} // namespace

namespace {

// DNS rebinding: a page of attacker.example whose name now resolves to the
// robot sends "same-origin" requests with its own name as Host. Only the
// robot's own names are served; every other one is refused before any
// endpoint, reads included.
TEST(VarnodCrossSite, RequestsForOtherHostNamesAreRefusedBeforeAnyEndpoint)
{
    e2e::VarnodProcess varnod; // no passwords: every client is admin, as installed
    const QByteArray psk = "rebinding-must-not-read-this";
    varnod.settings["NetworkManager/wlan0"] = varnod.dir() + "/wlan0.nmconnection";
    varnod.settings["Tessel/programpath"] = varnod.dir() + "/programs";
    varnod.settings["Network/allowedhosts"] = "robot.example, cart.example";
    ASSERT_TRUE(varnod.writeFile("wlan0.nmconnection", "[wifi]\nssid=office\n[wifi-security]\npsk=" + psk + "\n"));
    ASSERT_TRUE(varnod.writeFile("programs/.keep", ""));
    ASSERT_TRUE(varnod.start({"-vv"}));
    const std::string port = std::to_string(varnod.port());
    const std::string upload = R"({"name": "evil.prog", "size": 3, "data": "YWJj"})";

    struct Case
    {
        std::string method;
        std::string target;
        std::string body;
    } attacks[] = {
        {"PUT", "/data/omnidrive", "[0.5, 0, 0]"},
        {"GET", "/data/wlanconfig", ""},
        {"GET", "/data/config", ""},
        {"POST", "/data/uploadProgram", upload},
        {"GET", "/", ""},
        {"DELETE", "/x", ""},
    };
    for (const std::string& host : {std::string("attacker.example:") + port, std::string("attacker.example")}) {
        const std::vector<std::string> headers = {"Host: " + host, "Origin: http://" + host};
        for (const Case& c : attacks) {
            const e2e::HttpReply reply = varnod.request(c.method, c.target, c.body, headers);
            EXPECT_EQ(reply.status, 421) << c.method << " " << c.target << " for " << host;
            EXPECT_EQ(reply.body, "Misdirected Request") << c.method << " " << c.target;
            EXPECT_EQ(reply.raw.find(psk.toStdString()), std::string::npos);
        }
    }
    // An HTTP/1.1 request must name its host.
    const std::string hostless =
        e2e::rawExchange(varnod.port(), "GET /data/wlanconfig HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(hostless.rfind("HTTP/1.1 421 ", 0), 0u) << hostless;
    EXPECT_FALSE(QFile::exists(varnod.dir() + "/programs/evil.prog"));

    // The robot's own names still work, with their own origin.
    const QString machine = QSysInfo::machineHostName();
    std::vector<std::string> own = {"127.0.0.1:" + port, "[::1]:" + port, "localhost", "localhost:" + port,
                                    "robot.example:" + port, "CART.example"};
    if (!machine.isEmpty()) {
        own.push_back(machine.toStdString() + ":" + port);
        own.push_back(machine.toStdString() + ".local:" + port);
    }
    for (const std::string& host : own) {
        const std::vector<std::string> headers = {"Host: " + host, "Origin: http://" + host};
        const e2e::HttpReply read = varnod.request("GET", "/data/wlanconfig", "", headers);
        EXPECT_EQ(read.status, 200) << host;
        EXPECT_NE(read.body.find(psk.toStdString()), std::string::npos) << host;
        EXPECT_NE(varnod.request("PUT", "/data/omnidrive", "[0, 0, 0]", headers).status, 421) << host;
    }

    EXPECT_EQ(varnod.stop(), 0);
    const QString log = varnod.logText();
    // No endpoint saw the attacker's requests; each refused name is logged once.
    EXPECT_FALSE(log.contains("uploadProgram")) << log.toStdString();
    EXPECT_EQ(log.count("DataHandler::setData with path /data/omnidrive"), int(own.size())) << log.toStdString();
    EXPECT_EQ(log.count("DataHandler::data with path /data/wlanconfig"), int(own.size())) << log.toStdString();
    EXPECT_EQ(log.count("Refused a request for the host attacker.example"), 1) << log.toStdString();
    EXPECT_EQ(log.count("Refused a request for the host (no Host header)"), 1) << log.toStdString();
}

std::string header(const e2e::HttpReply& reply, const std::string& name)
{
    const auto found = reply.headers.find(name);
    return found == reply.headers.end() ? std::string("<none>") : found->second;
}

// The names of the reply's CORS headers.
std::vector<std::string> corsHeaders(const e2e::HttpReply& reply)
{
    std::vector<std::string> names;
    for (const auto& field : reply.headers) {
        if (field.first.rfind("access-control-", 0) == 0) {
            names.push_back(field.first);
        }
    }
    return names;
}

// Pages of a listed origin may read every reply and send writes; pages of
// any other origin get no CORS header, so the browser keeps the replies
// from them.
TEST(VarnodCrossSite, ListedOriginsGetCorsHeadersOnEveryReplyOthersNone)
{
    e2e::VarnodProcess varnod; // no passwords: every client is admin
    const std::string listed = "http://console.example:9000";
    varnod.settings["Network/alloworigins"] = QString::fromStdString(listed) + " https://other.example";
    varnod.settings["Network/maxstreams"] = "1";
    varnod.settings["Network/maxbodysize"] = "100";
    varnod.writeResource("index.html", "<html>start</html>");
    ASSERT_TRUE(varnod.start());

    struct Case
    {
        std::string method;
        std::string target;
        std::string body;
        int status;
    } cases[] = {
        {"GET", "/data/userrole", "", 200},
        {"GET", "/index.html", "", 200},
        {"HEAD", "/index.html", "", 200},
        {"GET", "/missing.html", "", 500},
        {"PUT", "/data/login", R"({"role":"admin","password":""})", 200},
        {"PUT", "/data/nothing", "[1]", 400},
        {"PUT", "/data/config", std::string(200, 'x'), 413},
        {"BREW", "/", "", 405},
    };
    for (const Case& c : cases) {
        const e2e::HttpReply own = varnod.request(c.method, c.target, c.body, {"Origin: " + listed});
        EXPECT_EQ(own.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(header(own, "access-control-allow-origin"), listed) << c.method << " " << c.target;
        EXPECT_NE(header(own, "vary").find("Origin"), std::string::npos) << c.method << " " << c.target;
        EXPECT_EQ(header(own, "access-control-allow-credentials"), "<none>");

        for (const std::string stranger : {"http://evil.example", "http://console.example:9001", "null"}) {
            const e2e::HttpReply other = varnod.request(c.method, c.target, c.body, {"Origin: " + stranger});
            EXPECT_EQ(corsHeaders(other), std::vector<std::string>()) << c.method << " " << c.target << " " << stranger;
        }
        EXPECT_EQ(corsHeaders(varnod.request(c.method, c.target, c.body)), std::vector<std::string>());
    }

    // A stream's head, and its refusal when all places are taken.
    const std::string open = "GET /data/stream?topics=connection HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + listed
                             + "\r\n\r\n";
    const std::string stream = e2e::rawExchange(varnod.port(), open, 300);
    EXPECT_EQ(stream.rfind("HTTP/1.1 200", 0), 0u) << stream;
    EXPECT_NE(stream.find("\r\nAccess-Control-Allow-Origin: " + listed + "\r\n"), std::string::npos) << stream;

    // The preflight of a write: the methods and headers a page may use, and
    // how long the browser may keep the answer.
    const std::vector<std::string> preflight = {"Access-Control-Request-Method: PUT",
                                                "Access-Control-Request-Headers: content-type"};
    std::vector<std::string> ownPreflight = preflight;
    ownPreflight.push_back("Origin: https://other.example");
    const e2e::HttpReply allowed = varnod.request("OPTIONS", "/data/omnidrive", std::string(), ownPreflight);
    EXPECT_EQ(allowed.status, 204);
    EXPECT_EQ(header(allowed, "access-control-allow-origin"), "https://other.example");
    EXPECT_EQ(header(allowed, "access-control-allow-methods"), "GET, HEAD, PUT, POST, DELETE");
    EXPECT_EQ(header(allowed, "access-control-allow-headers"), "Content-Type, Range, Last-Event-ID");
    EXPECT_EQ(header(allowed, "access-control-max-age"), "600");
    EXPECT_NE(header(allowed, "vary").find("Origin"), std::string::npos);
    EXPECT_EQ(allowed.body, "");

    std::vector<std::string> strangePreflight = preflight;
    strangePreflight.push_back("Origin: http://evil.example");
    const e2e::HttpReply refused = varnod.request("OPTIONS", "/data/omnidrive", std::string(), strangePreflight);
    EXPECT_EQ(corsHeaders(refused), std::vector<std::string>());
    EXPECT_EQ(varnod.stop(), 0);
}

} // namespace
