// GET /metrics as a monitoring system sees it: who may read it, and that
// Prometheus's own parser (python3-prometheus-client) reads what it says.

#include "e2e.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <gtest/gtest.h>

namespace {

// Each test runs against a varnod of its own, started in SetUp with passwords for both roles and a
// metrics token, and with the sids adm and op logged in. One test asks for /metrics as each kind
// of caller and then searches the daemon's log and output for the token. The other sends a fixed
// set of requests, hands the reply's text to a Python script through parse() and compares the
// samples with exact counts. Those counts include the logins of SetUp, so a request added there or
// before the scrape can change them.
const std::string token = "scrape-4f1c9e0a7b";

// The figures parsed by prometheus_client: families (name -> type) and the
// samples, each [name, {labels}, value]. Empty when python3 or the parser
// failed; error then says why.
struct Parsed
{
    QJsonObject families;
    QJsonArray samples;
    QString error;

    // The value of the sample with this name and these labels (all of them);
    // -1 when there is none.
    double value(const QString& name, const QJsonObject& labels = QJsonObject()) const
    {
        for (const QJsonValue& sample : samples) {
            const QJsonArray s = sample.toArray();
            // The label sets must be equal, not just overlap: asking by name alone finds only a
            // sample that has no labels.
            if (s[0].toString() == name && s[1].toObject() == labels) {
                return s[2].toDouble();
            }
        }
        // The figures compared here are zero or more, so a missing sample fails even where 0 is
        // expected.
        return -1;
    }
    // Looks at label values only, not at label names or at the names of the samples.
    bool anyLabelContains(const QString& text) const
    {
        for (const QJsonValue& sample : samples) {
            const QJsonObject labels = sample.toArray()[1].toObject();
            for (auto it = labels.begin(); it != labels.end(); ++it) {
                if (it.value().toString().contains(text)) {
                    return true;
                }
            }
        }
        return false;
    }
};

// Pipes the text through the script and reads back one JSON object with families and samples.
// Callers test error before they use the figures. Output that is not JSON leaves error empty and
// both members empty, so value() then gives -1.
Parsed parse(const std::string& text)
{
    Parsed parsed;
    QProcess python;
    python.start(QStringLiteral(PYTHON3), {QStringLiteral(PARSE_METRICS_SCRIPT)});
    if (!python.waitForStarted(10000)) {
        parsed.error = "python3 does not start";
        return parsed;
    }
    python.write(text.data(), qint64(text.size()));
    // The script sees the end of its input only now; one that reads to the end would otherwise
    // wait until the time limit.
    python.closeWriteChannel();
    if (!python.waitForFinished(30000) || python.exitCode() != 0) {
        parsed.error = QString::fromUtf8(python.readAllStandardError());
        return parsed;
    }
    const QJsonObject document = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
    parsed.families = document.value("families").toObject();
    parsed.samples = document.value("samples").toArray();
    return parsed;
}

std::string bearer(const std::string& value)
{
    return "Authorization: Bearer " + value;
}

class MetricsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        varnod.settings["Login/administrator"] = "adm-pw";
        varnod.settings["Login/operator"] = "op-pw";
        varnod.settings["Metrics/token"] = QString::fromStdString(token);
        varnod.writeResource("index.html", "<html></html>");
        // The highest verbosity gives the later search for the token the most log text to look
        // through. A failed ASSERT in SetUp keeps the test body from running.
        ASSERT_TRUE(varnod.start({"-vvv"}));
        ASSERT_EQ(varnod.request("PUT", "/data/login?sid=adm", R"({"role":"admin","password":"adm-pw"})").status, 200);
        ASSERT_EQ(varnod.request("PUT", "/data/login?sid=op", R"({"role":"operator","password":"op-pw"})").status, 200);
        // A login with a wrong password is answered with 200 too, so only the role read back
        // proves that this sid is an admin.
        ASSERT_EQ(varnod.get("/data/userrole?sid=adm").body.find("admin") != std::string::npos, true);
    }

    e2e::VarnodProcess varnod;
};

TEST_F(MetricsTest, OnlyAdminsAndTheTokenMayRead)
{
    // The wrong tokens are near misses, one differing in its last character and one a character
    // short, so a comparison that stops early would show. The operator rows pair one session with
    // a wrong and a right token: the token alone makes the difference.
    const struct
    {
        const char* what;
        std::string target;
        std::vector<std::string> headers;
        int status;
    } cases[] = {
        {"guest", "/metrics", {}, 403},
        {"operator", "/metrics?sid=op", {}, 403},
        {"wrong token", "/metrics", {bearer("scrape-4f1c9e0a7c")}, 403},
        {"token's prefix", "/metrics", {bearer("scrape-4f1c9e0a7")}, 403},
        {"other scheme", "/metrics", {"Authorization: Basic " + token}, 403},
        {"operator with wrong token", "/metrics?sid=op", {bearer("nope")}, 403},
        {"admin", "/metrics?sid=adm", {}, 200},
        {"token", "/metrics", {bearer(token)}, 200},
        {"operator with token", "/metrics?sid=op", {bearer(token)}, 200},
    };
    for (const auto& c : cases) {
        const e2e::HttpReply reply = varnod.request("GET", c.target, std::string(), c.headers);
        EXPECT_EQ(reply.status, c.status) << c.what;
        if (c.status == 200) {
            EXPECT_EQ(reply.contentType, "text/plain; version=0.0.4; charset=utf-8") << c.what;
        } else {
            EXPECT_EQ(reply.body, "Forbidden") << c.what;
        }
    }
    // The daemon is stopped first, so the texts below also hold what it writes while it ends.
    EXPECT_EQ(varnod.stop(), 0);
    // The token is a secret: the log at -vvv and the printed settings never
    // show it.
    for (const QString& text : {varnod.logText(), varnod.standardOutput(), varnod.standardError()}) {
        EXPECT_FALSE(text.contains(QString::fromStdString(token))) << text.toStdString();
    }
    // The masked line shows that the settings were printed at all; without it, the token's absence
    // would prove little.
    EXPECT_TRUE(varnod.standardOutput().contains("Metrics/token = ***"));
}

TEST_F(MetricsTest, PrometheusParserReadsTheFigures)
{
    // Traffic to count: a wrong password, reads of known and unknown paths
    // (with text a client made up), a write refused from its head.
    EXPECT_EQ(varnod.request("PUT", "/data/login?sid=x", R"({"role":"admin","password":"wrong"})").status, 200);
    EXPECT_EQ(varnod.get("/data/odometry").status, 200);
    EXPECT_EQ(varnod.get("/data/odometry").status, 200);
    EXPECT_EQ(varnod.get("/data/made-up-by-client-1").status, 200);
    EXPECT_EQ(varnod.get("/made-up-by-client-2.html").status, 500);
    EXPECT_EQ(varnod.request("PUT", "/data/omnidrive", "[0,0,0]").status, 400);

    const e2e::HttpReply reply = varnod.request("GET", "/metrics", std::string(), {bearer(token)});
    ASSERT_EQ(reply.status, 200);
    const Parsed parsed = parse(reply.body);
    ASSERT_TRUE(parsed.error.isEmpty()) << parsed.error.toStdString() << "\n" << reply.body;

    // The parser names a counter's family without its ending: the family varnod_http_requests
    // holds the sample varnod_http_requests_total.
    const QJsonObject types{{"varnod_http_requests", "counter"},
                            {"varnod_http_request_duration_seconds", "histogram"},
                            {"varnod_streams_open", "gauge"},
                            {"varnod_robot_connected", "gauge"},
                            {"varnod_login_failures", "counter"},
                            {"process_cpu_seconds", "counter"},
                            {"process_resident_memory_bytes", "gauge"},
                            {"process_open_fds", "gauge"}};
    for (auto it = types.begin(); it != types.end(); ++it) {
        EXPECT_EQ(parsed.families.value(it.key()).toString(), it.value().toString()) << it.key().toStdString();
    }

    // Route and code have to be the counter's only labels, because value() compares whole label
    // sets.
    const auto requests = [&parsed](const char* route, const char* code) {
        return parsed.value("varnod_http_requests_total", QJsonObject{{"route", route}, {"code", code}});
    };
    EXPECT_EQ(requests("/data/odometry", "2xx"), 2);
    EXPECT_EQ(requests("/data/login", "2xx"), 3); // two logins in SetUp, one wrong password
    EXPECT_EQ(requests("/data*", "2xx"), 1);
    EXPECT_EQ(requests("*", "5xx"), 1);
    EXPECT_EQ(requests("*", "4xx"), 1); // a guest's drive command, refused by the table's last write route
    // Unknown paths were counted above under "/data*" and "*", so clients cannot add new series by
    // inventing paths.
    EXPECT_FALSE(parsed.anyLabelContains("made-up-by-client"));

    // Histogram buckets are cumulative, so the +Inf bucket holds every observation and equals the
    // count: 2 for the two odometry reads.
    EXPECT_EQ(parsed.value("varnod_http_request_duration_seconds_count", QJsonObject{{"route", "/data/odometry"}}), 2);
    EXPECT_EQ(parsed.value("varnod_http_request_duration_seconds_bucket",
                           QJsonObject{{"route", "/data/odometry"}, {"le", "+Inf"}}),
              2);
    // The wrong password counts although its reply had status 200, and the two good logins of
    // SetUp do not.
    EXPECT_EQ(parsed.value("varnod_login_failures_total"), 1);
    EXPECT_EQ(parsed.value("varnod_robot_connected"), 0); // no callod in this test
    EXPECT_EQ(parsed.value("varnod_streams_open", QJsonObject{{"kind", "camera"}}), 0);
    EXPECT_EQ(parsed.value("varnod_streams_open", QJsonObject{{"kind", "readings"}}), 0);
    // The lower bound also checks the unit: a process of 20 MiB reported in kB would give 20480,
    // far below 1048576.
    EXPECT_GT(parsed.value("process_resident_memory_bytes"), 1024 * 1024);
    EXPECT_GT(parsed.value("process_open_fds"), 2);
    // A short run may have used no measurable time, so 0 passes, while the -1 of a missing sample
    // does not.
    EXPECT_GE(parsed.value("process_cpu_seconds_total"), 0);
}

} // namespace
