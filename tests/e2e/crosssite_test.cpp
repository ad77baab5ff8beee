// Writes that a browser sends for another web site are refused before any
// route runs; the daemon's own page, scripts and curl keep writing.

#include "e2e.h"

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
