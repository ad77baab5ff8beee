// varnod's HTTP interface from the outside: routing, files, downloads, roles,
// login, and bad input that must not stop the daemon.

#include "e2e.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <string>

namespace {

// Runs varnod as a separate process in each test and judges it by its replies, its console output
// and its log file. A test first sets passwords, paths and files on its own VarnodProcess, then
// starts it, sends requests and compares status, content type and body. Which role a request has
// depends on the passwords set and on the sid in its query, so both are chosen together. Checks of
// the log or the console come after stop(), when the process has written what it had to write.
const std::string jsonType = "application/json; charset=utf-8";
const std::string internalErrorType = "text/plain; charset=utf-8";

// Gives an empty text when the body is no JSON object, the key is missing or its value is not a
// string: Qt's JSON classes return empty values there instead of failing. A wrong reply therefore
// shows up as a failed comparison in the caller, not as a crash.
std::string jsonText(const e2e::HttpReply& reply, const char* key)
{
    const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(reply.body)).object();
    return object.value(key).toString().toStdString();
}

// The blank at the end of the expected body belongs to it. The reply names no cause, so a refused
// path cannot be told from a missing file; the text in what tells which request of a loop failed.
void expectInternalError(const e2e::HttpReply& reply, const std::string& what)
{
    EXPECT_EQ(reply.status, 500) << what;
    EXPECT_EQ(reply.contentType, internalErrorType) << what;
    EXPECT_EQ(reply.body, "INTERNAL ERROR ") << what;
}

TEST(VarnodHttp, StaticFilesAndTheirContentTypes)
{
    e2e::VarnodProcess varnod;
    // The length is given because the data holds zero bytes: without it the array would end after
    // the first 8 of the 16 bytes, and the test would no longer show that binary files arrive
    // whole.
    const QByteArray png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    varnod.writeResource("index.html", "<html>start</html>");
    varnod.writeResource("app.min.js", "var a = 1;");
    varnod.writeResource("favicon.ico", "ico");
    // A name without a suffix, and further down one whose suffix is in capitals, are both expected
    // to come back as text/html.
    varnod.writeResource("README", "plain words");
    varnod.writeResource("img/logo.png", png);
    varnod.writeResource("img/photo.jpg", "jpg");
    varnod.writeResource("img/photo.jpeg", "jpeg");
    varnod.writeResource("css/site.css", "body {}");
    varnod.writeResource("page.JSON", "{}");
    // This file exists so that the requests for /sub/ and /sub/../index.html further down are
    // refused for their form, not because there is nothing to find.
    varnod.writeResource("sub/index.html", "<p>sub</p>");
    // Lies one level above the resource folder, where a parent segment that got through would find
    // it. Without the file those requests would fail anyway and prove nothing.
    varnod.writeFile("secret.txt", "outside the resource folder");
    QByteArray large; // large enough to be streamed from the file
    for (int i = 0; large.size() < 700 * 1024; ++i) {
        large += QByteArray::number(i) + '\n';
    }
    varnod.writeResource("big.js", large);
    ASSERT_TRUE(varnod.start());

    struct Case
    {
        std::string target;
        std::string type;
        // A std::string compares by length and keeps zero bytes, which the PNG entry needs.
        std::string body;
    } cases[] = {
        {"/", "text/html; charset=utf-8", "<html>start</html>"},
        {"/index.html", "text/html; charset=utf-8", "<html>start</html>"},
        {"/app.min.js", "text/javascript", "var a = 1;"},
        {"/favicon.ico", "image/x-icon", "ico"},
        {"/README", "text/html; charset=utf-8", "plain words"},
        {"/img/logo.png", "image/png", png.toStdString()},
        {"/img/photo.jpg", "image/jpeg", "jpg"},
        {"/img/photo.jpeg", "image/jpeg", "jpeg"},
        {"/css/site.css?v=3", "text/css", "body {}"},
        {"/page.JSON", "text/html; charset=utf-8", "{}"},
        {"/big.js", "text/javascript", large.toStdString()},
    };
    // The table also pins that / stands for index.html, that only the last suffix counts
    // (app.min.js) and that a query does not take part in finding the file (site.css?v=3).
    for (const Case& c : cases) {
        const e2e::HttpReply reply = varnod.get(c.target);
        EXPECT_EQ(reply.status, 200) << c.target;
        EXPECT_EQ(reply.contentType, c.type) << c.target;
        EXPECT_EQ(reply.body, c.body) << c.target;
    }

    // Missing files, folders and parent segments are all answered alike.
    for (const std::string target : {"/missing.html", "/sub", "/sub/", "/img/nothere.png", "/../secret.txt",
                                     "/sub/../index.html", "/sub/..", "/%2e%2e/secret.txt", "/..%2fsecret.txt",
                                     "/sub%2f..%2f..%2fsecret.txt", "/%00", "/index.html%00"}) {
        // The parent segments come both plain and percent-encoded, since a check made before
        // decoding would miss the second kind. /sub/../index.html is refused although it would
        // lead to an existing file, and index.html%00 must not be cut at the zero byte and served
        // as index.html.
        expectInternalError(varnod.get(target), target);
    }
    EXPECT_EQ(varnod.stop(), 0);
}

// No other web site may show the front end in a frame (and have the robot's
// buttons clicked through its own page); plain HTTP asks for no HTTPS.
TEST(VarnodHttp, PagesMayBeFramedByTheRobotsOwnPagesOnly)
{
    e2e::VarnodProcess varnod;
    varnod.writeResource("index.html", "<html>start</html>");
    varnod.writeResource("app.js", "var a = 1;");
    ASSERT_TRUE(varnod.start());
    for (const char* page : {"/", "/index.html", "/app.js", "/missing.html"}) {
        // /missing.html is in the list because its error reply has to carry the same headers as a
        // page that was found.
        const e2e::HttpReply reply = varnod.get(page);
        EXPECT_EQ(reply.headers.count("content-security-policy"), 1u) << page;
        EXPECT_EQ(reply.headers.count("x-frame-options"), 1u) << page;
        if (reply.headers.count("content-security-policy") == 1) {
            EXPECT_EQ(reply.headers.at("content-security-policy"), "frame-ancestors 'self'") << page;
            EXPECT_EQ(reply.headers.at("x-frame-options"), "SAMEORIGIN") << page;
        }
        EXPECT_EQ(reply.headers.count("strict-transport-security"), 0u) << page;
    }
    EXPECT_EQ(varnod.get("/data/userrole").headers.count("strict-transport-security"), 0u);
    EXPECT_EQ(varnod.stop(), 0);
}

TEST(VarnodHttp, DataPathsAlwaysAnswer200AndUnknownWritesAnswer400)
{
    e2e::VarnodProcess varnod;
    // Both passwords are needed for the role checks below to fail: with the administrator's alone,
    // a session without login counts as operator, as BadInputKeepsTheDaemonServing expects. With
    // both set, guest1 is a guest.
    varnod.settings["Login/administrator"] = "adm";
    varnod.settings["Login/operator"] = "op";
    ASSERT_TRUE(varnod.start({"-vv"}));

    // Reads: unknown paths, paths whose role check fails, exact and
    // case-sensitive comparison; all 200 with an empty body, which is no
    // JSON and so carries no content type.
    for (const std::string target : {"/database.json", "/data", "/data/", "/data/config", "/data/wlanconfig",
                                     "/data/userrole/", "/data/Userrole", "/data/servicestatus"}) {
        // The sid is not only there for the role: its text is searched for in the log at the end,
        // where it must not appear.
        const e2e::HttpReply reply = varnod.get(target + "?sid=guest1");
        EXPECT_EQ(reply.status, 200) << target;
        EXPECT_EQ(reply.contentType, "") << target;
        EXPECT_EQ(reply.body, "") << target;
    }
    // Writes: PUT and POST alike.
    for (const std::string method : {"PUT", "POST"}) {
        for (const std::string target : {"/data/activateService", "/data/config", "/data/Login", "/data/nothing",
                                         "/index.html"}) {
            // The body is valid JSON, so the 400 comes from the path and not from the content.
            // /data/Login differs from the real login path by its capital letter alone.
            const e2e::HttpReply reply = varnod.request(method, target + "?sid=guest1", "[1]");
            EXPECT_EQ(reply.status, 400) << method << " " << target;
            EXPECT_EQ(reply.contentType, "") << method << " " << target;
            EXPECT_EQ(reply.body, "") << method << " " << target;
        }
    }
    EXPECT_EQ(varnod.stop(), 0);
    const QString log = varnod.logText();
    // The line break right after the path shows that this entry holds the path without its query,
    // although the request was sent with ?sid=guest1.
    EXPECT_TRUE(log.contains(" | invalid -- /database.json\n")) << log.toStdString();
    EXPECT_TRUE(log.contains(" | invalid -- /data/config\n"));
    EXPECT_TRUE(log.contains(" | Error: DataHandler::setData with path /data/activateService\n"));
    // Writes that no route takes are answered from their head: the body is
    // never read, so the log cannot show it.
    EXPECT_TRUE(log.contains(" | DataHandler::setData with path /data/nothing and data \n"));
    EXPECT_TRUE(log.contains(" | Error: DataHandler::setData with path /data/nothing\n"));
    // The query is logged, its session key only as a tag.
    EXPECT_TRUE(log.contains(QRegularExpression(" \\| sid : #[0-9a-f]{8}\n"))) << log.toStdString();
    EXPECT_FALSE(log.contains("guest1")) << log.toStdString();
}

TEST(VarnodHttp, LoginWithEachPasswordSetUp)
{
    struct Step
    {
        std::string sid;
        std::string role;      // requested
        std::string password;
        // Names the role the session holds after the request, not the one asked for: b asks for
        // admin with a wrong password in the second set-up and reads "Logged in as operator".
        std::string message;   // reply message
    };
    struct SetUp
    {
        QString administrator;
        QString op;
        // The role of a request that carries no sid, read before the first login.
        std::string defaultRole;
        // Run in order against the same daemon, so a later step meets the role an earlier one gave
        // to its sid.
        std::vector<Step> steps;
    } setUps[] = {
        {"", "", "admin", {{"a", "operator", "x", "Logged in as admin"}, {"a", "guest", "", "Logged in as admin"}}},
        {"adm-pw", "", "operator",
         {{"a", "admin", "adm-pw", "Logged in as admin"}, {"b", "admin", "wrong", "Logged in as operator"}}},
        {"adm-pw", "op-pw", "guest",
         {{"a", "operator", "op-pw", "Logged in as operator"},
          {"b", "admin", "adm-pw", "Logged in as admin"},
          {"c", "admin", "op-pw", "Logged in as guest"},
          {"b", "Admin", "adm-pw", "Logged in as guest"}}},
    };
    for (const SetUp& setUp : setUps) {
        // A new daemon for each set-up, so the sids a and b start without a role from the set-up
        // before.
        e2e::VarnodProcess varnod;
        if (!setUp.administrator.isEmpty()) {
            varnod.settings["Login/administrator"] = setUp.administrator;
        }
        if (!setUp.op.isEmpty()) {
            varnod.settings["Login/operator"] = setUp.op;
        }
        ASSERT_TRUE(varnod.start({"-vvv"}));
        EXPECT_EQ(jsonText(varnod.get("/data/userrole"), "role"), setUp.defaultRole);

        for (const Step& step : setUp.steps) {
            // Put together without escaping, so roles and passwords in the table must not contain
            // quotes or backslashes.
            const std::string body = R"({"role": ")" + step.role + R"(", "password": ")" + step.password + "\"}";
            const e2e::HttpReply reply = varnod.request("PUT", "/data/login?sid=" + step.sid, body);
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.contentType, jsonType);
            EXPECT_EQ(jsonText(reply, "message"), step.message) << step.sid << " " << step.role;
            // Compares two positions: if the first success key had the value false, the first
            // search would give npos and the two would differ. The blank after the colon is part
            // of the match. A wrong password is expected to answer success true as well; the
            // message alone tells the outcome.
            EXPECT_EQ(reply.body.find("\"success\": true"), reply.body.find("\"success\""));
        }
        // Only the last set-up has this operator password, and only its steps lead to the roles
        // expected here.
        if (setUp.op == "op-pw") {
            // Each sid holds its own role; a failed login keeps it, a guest
            // login (capital letter) dropped b's admin role.
            EXPECT_EQ(jsonText(varnod.get("/data/userrole?sid=a"), "role"), "operator");
            EXPECT_EQ(jsonText(varnod.get("/data/userrole?sid=b"), "role"), "guest");
            EXPECT_EQ(jsonText(varnod.get("/data/userrole?sid=c"), "role"), "guest");
            EXPECT_EQ(jsonText(varnod.get("/data/userrole"), "role"), "guest");
        }
        EXPECT_EQ(varnod.stop(), 0);

        // Passwords reach neither the console nor the log, even at -vvv.
        for (const QString& text : {varnod.standardOutput(), varnod.standardError(), varnod.logText()}) {
            // An empty text counts as contained in every QString, so the search makes sense only
            // for a password that was set.
            if (!setUp.administrator.isEmpty()) {
                EXPECT_FALSE(text.contains(setUp.administrator)) << text.toStdString();
            }
            if (!setUp.op.isEmpty()) {
                EXPECT_FALSE(text.contains(setUp.op)) << text.toStdString();
            }
        }
        // The entry ends right after "and data", so the login was logged but its body left out. It
        // also shows that the searches above ran over a log in which the password could have
        // appeared.
        EXPECT_TRUE(varnod.logText().contains("DataHandler::setData with path /data/login and data \n"));
    }
}

TEST(VarnodHttp, LoginAnswersInvalidJsonAndIsTheSameForPutAndPost)
{
    e2e::VarnodProcess varnod;
    varnod.settings["Login/administrator"] = "adm";
    ASSERT_TRUE(varnod.start());
    for (const std::string method : {"PUT", "POST"}) {
        // The object is cut off after the comma. The request itself still gets status 200; the
        // failure is reported inside the reply.
        e2e::HttpReply reply = varnod.request(method, "/data/login?sid=s", "{\"role\": \"admin\", ");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body.find("\"success\": false"), reply.body.find("\"success\"")) << reply.body;
        // rfind with position 0 tests for a beginning only. The parser's own wording after the
        // colon is left open.
        EXPECT_EQ(jsonText(reply, "message").rfind("Error: AccessManager::setData - Invalid JSON: ", 0), 0u);

        // The method serves as the sid, so POST logs in to a session of its own and cannot pass on
        // the role that PUT obtained. The content type is deliberately not JSON: the body has to
        // be read as JSON all the same.
        reply = varnod.request(method, "/data/login?sid=" + method, R"({"role":"admin","password":"adm"})",
                               {"Content-Type: application/octet-stream"});
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(jsonText(reply, "message"), "Logged in as admin") << method;
        EXPECT_EQ(jsonText(varnod.get("/data/userrole?sid=" + method), "role"), "admin");
    }
    // A body without Content-Type is read as well.
    const e2e::HttpReply raw = e2e::httpRequest(varnod.port(), "POST", "/data/login?sid=t",
                                                R"({"role":"admin","password":"adm"})");
    EXPECT_EQ(jsonText(raw, "message"), "Logged in as admin");
    EXPECT_EQ(varnod.stop(), 0);
}

TEST(VarnodHttp, ProgramDownloads)
{
    e2e::VarnodProcess varnod;
    varnod.settings["Tessel/programpath"] = varnod.dir() + "/programs";
    varnod.writeFile("programs/my prog.tsl", "move 1\n");
    varnod.writeFile("programs/drive.test.tsl", std::string("bin\0ary", 7).c_str());
    // A real program one folder down: the requests for it below must fail because only files
    // directly in the program folder are offered, not because it is missing.
    varnod.writeFile("programs/sub/inner.tsl", "inner");
    varnod.writeFile("secret.txt", "not a program");
    ASSERT_TRUE(varnod.start());

    e2e::HttpReply reply = varnod.get("/download/program/my%20prog.tsl");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType, "application/octet-stream");
    EXPECT_EQ(reply.body, "move 1\n");
    EXPECT_EQ(varnod.get("/download/program/drive.test.tsl").body, "bin");

    for (const std::string target :
         {"/download/program/", "/download/program/missing.tsl", "/download/program/sub",
          "/download/program/sub/inner.tsl", "/download/program/sub%2Finner.tsl", "/download/program/..",
          "/download/program/.", "/download/program/%2e%2e", "/download/program/..%2Fsecret.txt",
          "/download/program/../secret.txt", "/download/program/..%5Csecret.txt", "/download/program/my%00prog.tsl"}) {
        // Covers an empty name, folders, parent segments and separators, with slash and backslash
        // also in encoded form, so a check on the undecoded text alone would not be enough.
        expectInternalError(varnod.get(target), target);
    }
    EXPECT_EQ(varnod.stop(), 0);
}

TEST(VarnodHttp, CameraNeedsARoleAboveGuest)
{
    e2e::VarnodProcess varnod;
    varnod.settings["Login/administrator"] = "adm";
    varnod.settings["Login/operator"] = "op";
    // Gives the static route something to serve under the camera's path, so the body tells which
    // of the two routes answered.
    varnod.writeResource("cam0", "the file named cam0");
    ASSERT_TRUE(varnod.start());

    // A guest gets the static file of that name.
    e2e::HttpReply reply = varnod.get("/cam0?sid=g");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "the file named cam0");

    // An operator reaches the image fetch, never the file.
    varnod.request("PUT", "/data/login?sid=o", R"({"role":"operator","password":"op"})");
    reply = varnod.get("/cam0?sid=o");
    // The file exists and would have come with 200, so this status shows that the operator's
    // request did not end at the static route.
    EXPECT_EQ(reply.status, 500);
    EXPECT_NE(reply.body, "the file named cam0");
    EXPECT_EQ(varnod.stop(), 0);
}

TEST(VarnodHttp, DeleteEchoesTheRequest)
{
    e2e::VarnodProcess varnod;
    ASSERT_TRUE(varnod.start());
    const e2e::HttpReply reply =
        varnod.request("DELETE", "/anything/at/all?x=1", std::string(), {"X-Probe: delete-probe"});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType, "text/plain; charset=utf-8");
    // The comparison runs to the line break, so the method, the path with its query and the
    // protocol version must all come back unchanged. A query without a sid is not altered.
    EXPECT_EQ(reply.body.rfind("DELETE /anything/at/all?x=1 HTTP/1.1\r\n", 0), 0u) << reply.body;
    EXPECT_NE(reply.body.find("X-Probe: delete-probe"), std::string::npos);
    EXPECT_EQ(varnod.stop(), 0);
    EXPECT_TRUE(varnod.standardOutput().contains("DELETE /anything/at/all?x=1 HTTP/1.1"));
}

// A session key is as good as a password, and so are the Authorization and
// Cookie headers: at the highest verbosity neither the log file, nor the
// console (the journal), nor the DELETE echo shows them. The log file is
// readable by its owner only.
TEST(VarnodHttp, SessionKeysAndCredentialsReachNoLogAndNoEcho)
{
    // The three values are distinct and unlikely to turn up by chance, so finding one in an output
    // means that it was copied from a request.
    const std::string sid = "5e55107e5e55107e5e55107e5e55107e";
    const std::string basic = "QWxhZGRpbjpvcGVuU2VzYW1l";
    const std::string cookie = "cookie-SECRET-4711";
    e2e::VarnodProcess varnod;
    varnod.settings["Login/administrator"] = "adm-pw";
    ASSERT_TRUE(varnod.start({"-vvv"}));
    // The Referer carries the sid a second time, outside the request line: masking the query of
    // the request alone would still let the key through.
    const std::vector<std::string> credentials = {"Authorization: Basic " + basic, "Cookie: kestro=" + cookie,
                                                  "Referer: http://robot/index.html?sid=" + sid};
    const e2e::HttpReply login =
        varnod.request("PUT", "/data/login?sid=" + sid, R"({"role":"admin","password":"adm-pw"})", credentials);
    // An assertion that ends the test, because without a successful login the sid would be no
    // working key and the searches below would say little.
    ASSERT_NE(login.body.find("Logged in as admin"), std::string::npos) << login.body;
    // The key has to be masked in the outputs only. For the role lookup the daemon must still use
    // the real one.
    EXPECT_EQ(jsonText(varnod.request("GET", "/data/userrole?sid=" + sid, std::string(), credentials), "role"),
              "admin");
    const e2e::HttpReply echo = varnod.request("DELETE", "/x?sid=" + sid + "&y=1", std::string(), credentials);
    EXPECT_EQ(echo.status, 200);
    EXPECT_EQ(echo.body.find("DELETE /x?sid=#"), 0u) << echo.body;
    // The parameter after the sid must survive, so the tag replaces the value of the sid and not
    // the rest of the query.
    EXPECT_NE(echo.body.find("&y=1 HTTP/1.1\r\n"), std::string::npos) << echo.body;
    EXPECT_NE(echo.body.find("\r\nAuthorization: ***\r\n"), std::string::npos) << echo.body;
    EXPECT_NE(echo.body.find("\r\nCookie: ***\r\n"), std::string::npos) << echo.body;
    EXPECT_EQ(varnod.stop(), 0);

    const QString log = varnod.logText();
    // What was logged about the requests, so that the absence below counts.
    EXPECT_TRUE(log.contains("Logged in as admin")) << log.toStdString();
    EXPECT_TRUE(log.contains("sid : #")) << log.toStdString();
    EXPECT_TRUE(log.contains("GET /data/userrole?sid=#")) << log.toStdString();
    EXPECT_TRUE(log.contains("Authorization: ***")) << log.toStdString();
    // The echo on the console (the journal) holds no control character.
    const QString console = varnod.standardOutput();
    EXPECT_TRUE(console.contains("\nCookie: ***\n")) << console.toStdString();
    EXPECT_FALSE(console.contains('\r')) << console.toStdString();
    // The echo is searched like the log and both console streams, as it leaves the daemon too:
    // four texts times three secrets.
    for (const QString& text : {log, varnod.standardOutput(), varnod.standardError(), QString::fromStdString(echo.body)}) {
        for (const std::string& secret : {sid, basic, cookie}) {
            EXPECT_FALSE(text.contains(QString::fromStdString(secret))) << secret << " in " << text.toStdString();
        }
    }
    // Qt reports the rights of the current user in separate bits (0x0700) next to those of owner,
    // group and other; the mask drops them. A file with mode 0600 read by its owner gives 0x6600,
    // masked 0x6000, which is the expected value; mode 0644 would leave 0x6044 and fail.
    const QFileDevice::Permissions ownerGroupOther(0x7077);
    EXPECT_EQ(QFileInfo(varnod.dir() + "/varnod_log.txt").permissions() & ownerGroupOther,
              QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

TEST(VarnodHttp, BadInputKeepsTheDaemonServing)
{
    e2e::VarnodProcess varnod;
    varnod.settings["Login/administrator"] = "adm";
    varnod.writeResource("index.html", "ok");
    ASSERT_TRUE(varnod.start({"-vv"}));
    const int port = varnod.port();
    // Sends a fresh request without a sid after each kind of bad input. The role must be operator,
    // the default when only the administrator password is set, so the check also notices a
    // malformed login that changed the default role.
    auto stillServing = [&](const std::string& what) {
        const e2e::HttpReply reply = varnod.get("/data/userrole");
        EXPECT_EQ(reply.status, 200) << "after " << what;
        EXPECT_EQ(jsonText(reply, "role"), "operator") << "after " << what;
    };

    // Malformed request lines and URIs: whatever the library answers, nothing
    // outside the resource folder is served and the daemon goes on.
    varnod.writeFile("secret.txt", "not for the web");
    for (const std::string& raw :
         {std::string("GET /a b c HTTP/1.1\r\nHost: x\r\n\r\n"), std::string("GET %%% HTTP/1.1\r\n\r\n"),
          std::string("GET http://[::1 HTTP/1.1\r\n\r\n"), std::string("GET /%zz%G0 HTTP/1.1\r\n\r\n"),
          std::string("\x00\x01\x02\xff\r\n\r\n", 8), std::string("BREW /pot HTTP/1.1\r\n\r\n"),
          std::string("GET /\\..\\secret.txt HTTP/1.1\r\n\r\n"), std::string("GET /..\\secret.txt HTTP/1.1\r\n\r\n"),
          std::string("GET /download/program/%zz HTTP/1.1\r\n\r\n"), std::string("GET / HTTP/9.9\r\n\r\n"),
          std::string("PUT /data/login HTTP/1.1\r\nContent-Length: -5\r\n\r\n"),
          std::string("PUT /data/login HTTP/1.1\r\nContent-Length: abc\r\n\r\n")}) {
        // Only the absence of the file's text is checked, because the status may differ between
        // these inputs. The entry with zero bytes is built with its length, or it would be empty.
        const std::string answer = e2e::rawExchange(port, raw, 500);
        EXPECT_EQ(answer.find("not for the web"), std::string::npos) << raw;
        stillServing(raw);
    }

    // A query string of 1 MB is a head above the limit.
    const std::string bigQuery = "/data/userrole?sid=" + std::string(1 << 20, 'q');
    EXPECT_EQ(varnod.get(bigQuery, 20000).status, 431);
    stillServing("1 MB query");

    // Bodies that are not UTF-8.
    const std::string binary("\xff\xfe\x00\x80{\"role\"", 10);
    e2e::HttpReply reply = varnod.request("PUT", "/data/login?sid=x", binary);
    // Undecodable bytes are treated like broken JSON: status 200 with success false. The same
    // bytes sent to a path no route takes get the usual 400, whatever character set the header
    // claims.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.find("\"success\": false"), reply.body.find("\"success\""));
    reply = varnod.request("POST", "/data/nothing", binary, {"Content-Type: text/plain; charset=utf-16"});
    EXPECT_EQ(reply.status, 400);
    stillServing("binary bodies");

    // Clients that go away in the middle of a request.
    EXPECT_TRUE(e2e::sendAndDisconnect(port, "GET /data/userrole HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    EXPECT_TRUE(e2e::sendAndDisconnect(port, "PUT /data/login?sid=y HTTP/1.1\r\nContent-Length: 1000\r\n\r\n{\"ro"));
    EXPECT_TRUE(e2e::sendAndDisconnect(port, "GE"));
    EXPECT_TRUE(e2e::sendAndDisconnect(port, "GET /index.html HTTP/1.1\r\n\r\n"));
    stillServing("disconnects");

    // The checks so far asked a data path; this one shows that files are still served too. The
    // return value 0 of stop() then shows that the daemon also ends normally after all this.
    EXPECT_EQ(varnod.get("/").body, "ok");
    EXPECT_EQ(varnod.stop(), 0);
}

} // namespace
