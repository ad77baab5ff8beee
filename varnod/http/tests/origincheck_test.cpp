/*
 * Checks how OriginCheck brings an origin into one comparable form and which POST requests it lets
 * through, given their Host, Origin and Sec-Fetch-Site headers. The requests carry just the
 * headers a case names, so that a missing header can be told from an empty one. The second test
 * also reads back the log file to see that repeated refusals of one origin leave a single line.
 */
#include "log.h"
#include "origincheck.h"
#include "qt_print.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

namespace {

class FakeDetails : public RequestDetails
{
public:
    explicit FakeDetails(QMap<QString, QString> headers)
        : headers(std::move(headers))
    {
    }
    // Only the name asked for is lowered, so the map's keys must be in lower case already.
    QString header(const QString& name) const override { return headers.value(name.toLower()); }
    QString text() const override { return QString(); }

private:
    QMap<QString, QString> headers; // lower-case names
};

// A null argument leaves its header out; an empty but non-null string would be sent as an empty
// header. Leaving out fetchSite thus gives a request without Sec-Fetch-Site.
HttpRequest write(const QString& host, const QString& origin, const QString& fetchSite = QString())
{
    QMap<QString, QString> headers;
    if (!host.isNull()) headers["host"] = host;
    if (!origin.isNull()) headers["origin"] = origin;
    if (!fetchSite.isNull()) headers["sec-fetch-site"] = fetchSite;
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.path = "/data/omnidrive";
    request.details = std::make_shared<FakeDetails>(headers);
    return request;
}

TEST(OriginCheck, CanonicalForms)
{
    struct Case
    {
        QString origin;
        QString form;
    } cases[] = {
        {"http://Robot.local", "http://robot.local:80"},
        {"https://robot.local", "https://robot.local:443"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://[::1]:8080", "http://[::1]:8080"},
        {"http://robot/", "http://robot:80"},
        {"null", ""},
        {"file://", ""},
        {"ftp://robot", ""},
        {"http://user@robot", ""},
        {"http://robot/path", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OriginCheck::canonical(c.origin), c.form) << c.origin.toStdString();
    }
}

TEST(OriginCheck, WritesFromOtherSitesAreRefused)
{
    QTemporaryDir dir;
    const QString logPath = dir.path() + "/log.txt";
    auto log = std::make_unique<zor::kestro::daemons::Log>(logPath, 0, true);
    const OriginCheck check("http", {"http://console.example:9000"});
    struct Case
    {
        HttpRequest request;
        bool allowed;
    } cases[] = {
        {write("127.0.0.1:8080", QString()), true},                       // curl, scripts
        {write("127.0.0.1:8080", "http://127.0.0.1:8080"), true},         // the daemon's own page
        {write("robot:80", "http://robot"), true},                        // default port written or not
        {write("robot", "http://robot:80", "same-origin"), true},
        {write("[::1]:8080", "http://[::1]:8080"), true},
        {write("127.0.0.1:8080", "http://evil.example"), false},
        {write("127.0.0.1:8080", "http://127.0.0.1:8081"), false},        // another port is another site
        {write("127.0.0.1:8080", "https://127.0.0.1:8080"), false},       // another scheme too
        {write("127.0.0.1:8080", "null"), false},                         // sandboxed or file pages
        {write(QString(), "http://127.0.0.1:8080"), false},               // nothing to compare with
        {write("127.0.0.1:8080", QString(), "cross-site"), false},
        {write("127.0.0.1:8080", "http://127.0.0.1:8080", "cross-site"), false},
        {write("127.0.0.1:8080", "http://console.example:9000"), true},   // Network/alloworigins
        {write("127.0.0.1:8080", "http://console.example:9000", "cross-site"), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check.allows(c.request), c.allowed)
            << c.request.header("host").toStdString() << " " << c.request.header("origin").toStdString() << " "
            << c.request.header("sec-fetch-site").toStdString();
    }
    // Each refused origin is logged once.
    check.allows(write("127.0.0.1:8080", "http://evil.example"));
    // The log object is destroyed before its file is read, so it writes nothing more while the
    // text is counted.
    log.reset();
    QFile file(logPath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromLatin1(file.readAll());
    // The loop and the extra call refused this origin twice through the same check object, so a
    // line per refusal would give 2.
    EXPECT_EQ(text.count("Refused writes from the web site http://evil.example"), 1) << text.toStdString();
}

} // namespace
