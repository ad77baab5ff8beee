/*
 * Checks how requests find their route, who may use it, what is answered and what reaches the log.
 * Some tests use the real table of a handler, others a small table whose rows note that they
 * served. A request takes two steps, as in the daemon: admit() sees the head alone and may answer
 * at once, otherwise dispatch() serves the whole request with the match that admit() found. Tests
 * share the global settings map, which the fixture empties, and passwords have to be in it before
 * an AccessManager is built from it. The table is not handed that manager, so a test keeps it in
 * scope while it sends requests.
 */
#include "accessmanager.h"
#include "datahandler.h"
#include "handler.h"
#include "hostcheck.h"
#include "origincheck.h"
#include "requestmetrics.h"
#include "log.h"
#include "qt_print.h"
#include "myinfotext.h"
#include "repeatedkeys.h"
#include "robotobjects.h"
#include "settings.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

using zor::kestro::daemons::Log;

namespace {

constexpr auto Guest = AccessManager::Guest;
constexpr auto Operator = AccessManager::Operator;
constexpr auto Admin = AccessManager::Admin;

// A log facility at verbosity 2 writing only to a file in a temporary folder.
class RoutesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The settings map is global. It is emptied before and after each test, because a password
        // left in it would change the role that callers without a login have in the next one.
        settings.values.clear();
        logPath = dir.path() + "/test_log.txt";
        log = std::make_unique<Log>(logPath, 2, true);
    }
    void TearDown() override
    {
        // The log goes first, while the temporary folder that holds its file still exists.
        log.reset();
        settings.values.clear();
    }

    // The access manager of a robot whose admin password is "adm" and
    // operator password "op".
    std::unique_ptr<AccessManager> accessWithPasswords()
    {
        settings.values["Login/administrator"] = "adm";
        settings.values["Login/operator"] = "op";
        // Both passwords have to be in the map by now, since the login options are taken from it
        // here. The caller owns the manager and keeps it for as long as its logins are needed.
        return std::make_unique<AccessManager>(VarnodOptions::fromSettings(settings.values).login);
    }

    // Reads the whole file anew on each call, so a test calls it after the requests it wants to
    // see. A file that cannot be opened gives an empty text; the tests therefore pair checks that
    // something is absent with checks that something is present.
    QString logText() const
    {
        QFile file(logPath);
        file.open(QIODevice::ReadOnly);
        return QString::fromLatin1(file.readAll());
    }

    // Declared before the log and so destroyed after it: the folder is removed only when nothing
    // writes there any more.
    QTemporaryDir dir;
    QString logPath;
    std::unique_ptr<Log> log;
};

// Options that serve files from these folders (and read the login settings).
VarnodOptions folders(const QString& resources, const QString& programs)
{
    // The map is read at the moment of the call, so settings that a test changes later do not
    // reach these options.
    VarnodOptions options = VarnodOptions::fromSettings(settings.values);
    options.general.resourcePath = resources;
    options.tessel.programPath = programs;
    return options;
}

// The head of a request as a browser sends it: by default, from a page of
// the robot's own address.
class HeadDetails : public RequestDetails
{
public:
    // The default origin is a null string, which stands for a request that sends no Origin header.
    explicit HeadDetails(QString host = QStringLiteral("127.0.0.1:8080"), QString origin = QString())
        : host(std::move(host))
        , origin(std::move(origin))
    {
    }
    QString header(const QString& name) const override
    {
        // HTTP header names have no fixed case, so "host" and "Host" must both be found. Any
        // header other than Host and Origin reads as absent.
        if (name.compare("Host", Qt::CaseInsensitive) == 0) {
            return host;
        }
        return name.compare("Origin", Qt::CaseInsensitive) == 0 ? origin : QString();
    }
    QString text() const override { return QString(); }

private:
    const QString host;
    const QString origin;
};

HttpRequest requestOf(HttpMethod method, const QString& path, const QString& sid = QString(),
                      const QByteArray& body = QByteArray())
{
    HttpRequest plain;
    plain.method = method;
    // The path is taken as it stands, with its percent escapes: the routes see
    // "/data/servicestatus/ssh%20d" and not the decoded text.
    plain.path = path;
    plain.details = std::make_shared<HeadDetails>();
    // An empty sid leaves the query entry out altogether, which makes a caller that names no
    // session instead of one with an empty name.
    if (!sid.isEmpty()) {
        plain.query["sid"] = sid;
    }
    plain.body = body;
    plain.declaredBodySize = body.size();
    return plain;
}

// The head of a request: what the edge has of it before the body is read.
HttpRequest headOf(HttpRequest request)
{
    // The request was passed by value, so the caller's copy keeps its body. The declared size
    // stays: for the body "[1]" the head still announces 3 bytes, as a real head does before its
    // body has arrived.
    request.body.clear();
    return request;
}

// Serves the request with what the table admitted and returns its reply,
// waiting for it when the route answers later.
HttpReply dispatched(const RouteTable& table, const HttpRequest& plain, const RouteMatch& match)
{
    // Some routes answer later from another thread (the heavy-work queue).
    auto sent = std::make_shared<std::promise<HttpReply>>();
    // The promise is shared with the responder's function. If the wait below gives up, a late
    // answer still finds a live promise and not one that went away with this call.
    std::future<HttpReply> reply = sent->get_future();
    {
        // The responder lives only inside this block, so during the wait just what the route has
        // kept of it remains. A route that answered twice would make set_value throw, because a
        // promise takes one value.
        const Responder responder([sent](HttpReply&& answer) { sent->set_value(std::move(answer)); });
        table.dispatch(plain, responder, match);
    }
    // The time limit turns a lost answer into a failed test with the path in its message, where a
    // plain get() would block the whole run. The empty reply lets the caller's own checks go on.
    if (reply.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer: " << plain.path.toStdString();
        return HttpReply();
    }
    return reply.get();
}

// Runs one request through the table as the edge does: its head is admitted
// (and perhaps answered at once), then the whole request served.
HttpReply request(const RouteTable& table, HttpMethod method, const QString& path, const QString& sid = QString(),
                  const QByteArray& body = QByteArray())
{
    const HttpRequest plain = requestOf(method, path, sid, body);
    Admission admission = table.admit(headOf(plain));
    // A reply here means that the body is not needed. PUT /data/unknown, for instance, ends in the
    // fallback row and gets its 400 from the head alone, so dispatch() must not run for it as
    // well.
    if (admission.reply) {
        return std::move(*admission.reply);
    }
    return dispatched(table, plain, admission.match);
}

// Routes that record which one served.
RouteTable recordingTable(QStringList& served)
{
    // The rows hold a reference to the list, so a test declares the list before the table and lets
    // it live longer. The name is copied into the inner function, since the parameter is gone when
    // the route is called.
    auto read = [&served](const QString& name) {
        return [&served, name](const RouteCall& call) {
            served << name + " " + call.request.path;
            return name.toUtf8();
        };
    };
    // The result decides the status and not the body: a row that returns false is answered with
    // 400 but still sends its name. This lets a test tell a row that ran and failed from one that
    // was never reached.
    auto write = [&served](const QString& name, bool result) {
        return [&served, name, result](const QByteArray& body, QByteArray& reply) {
            served << name + " " + QString::fromUtf8(body);
            reply = name.toUtf8();
            return result;
        };
    };
    // The rows for single paths stand before the prefix rows that take what is left. Reads have a
    // fallback only below "/data", so a GET sent to this table has to start with that text; writes
    // have one for every path.
    return RouteTable({
        route::get("/data/config").least(Admin).answer(read("config")),
        route::get("/data/wlanconfig").least(Operator).answer(read("wlanconfig")),
        route::get("/data/servicestatus/").prefix().answer(read("status")),
        route::get("/data/odometry").answer(read("odometry")),
        route::get("/data").prefix().answerUnknown(),
        route::write("/data/login").answer(write("login", true)),
        route::write("/data/omnidrive").least(Operator).answer(write("drive", true)),
        route::write("/data/activateService").least(Admin).answer(write("activate", false)),
        route::write(QString()).prefix().answerUnknown(),
    });
}

// The whole table of varnod: method, path and role lead to one route (named
// by its path, with "*" after a prefix), or to none.
TEST_F(RoutesTest, EveryPathAndRoleFindsItsRoute)
{
    // CameraAccess() has no functions set, which is enough here because routes are only looked up
    // and none is served.
    const handler h(folders(dir.path(), dir.path()), CameraAccess());
    struct Case
    {
        RouteMethod method;
        QString path;
        AccessManager::Role role;
        // A prefix is compared as plain text and not by segment, which is why "/database.json"
        // falls under "/data*" and "/cam0.jpg" under "/cam0*". A row that the role may not use is
        // passed over, and the search goes on to a wider one: "/data/config" as operator ends at
        // "/data*".
        QString route;
    } cases[] = {
        {RouteMethod::Read, "/data/odometry", Guest, "/data/odometry"},
        {RouteMethod::Read, "/data/odometry/", Guest, "/data*"},
        {RouteMethod::Read, "/data/Odometry", Guest, "/data*"},
        {RouteMethod::Read, "/data/config", Admin, "/data/config"},
        {RouteMethod::Read, "/data/config", Operator, "/data*"},
        {RouteMethod::Read, "/data/wlanconfig", Operator, "/data/wlanconfig"},
        {RouteMethod::Read, "/data/wlanconfig", Guest, "/data*"},
        {RouteMethod::Read, "/data/servicestatus/ssh%20d", Guest, "/data/servicestatus/*"},
        {RouteMethod::Read, "/data/servicestatus", Guest, "/data*"},
        {RouteMethod::Read, "/database.json", Guest, "/data*"},
        {RouteMethod::Read, "/download/program/a%20b.prog", Guest, "/download/program/*"},
        {RouteMethod::Read, "/download/program", Guest, "*"},
        {RouteMethod::Read, "/cam0/stream", Operator, "/cam0/stream"},
        {RouteMethod::Read, "/cam0/stream", Guest, "/cam0/stream"}, // the one that answers 403
        {RouteMethod::Read, "/data/stream", Guest, "/data/stream"},
        {RouteMethod::Read, "/metrics", Admin, "/metrics"},
        {RouteMethod::Read, "/metrics", Operator, "/metrics"}, // the one that admits scrapers or answers 403
        {RouteMethod::Read, "/metrics/x", Admin, "*"},
        {RouteMethod::Read, "/cam0", Operator, "/cam0*"},
        {RouteMethod::Read, "/cam0.jpg", Admin, "/cam0*"},
        {RouteMethod::Read, "/cam0", Guest, "*"},
        {RouteMethod::Read, "/", Guest, "*"},
        {RouteMethod::Read, "/js/app.js", Guest, "*"},
        {RouteMethod::Write, "/data/login", Guest, "/data/login"},
        {RouteMethod::Write, "/data/Login", Admin, "*"},
        {RouteMethod::Write, "/data/omnidrive", Operator, "/data/omnidrive"},
        {RouteMethod::Write, "/data/omnidrive", Guest, "*"},
        {RouteMethod::Write, "/data/activateService", Operator, "*"},
        {RouteMethod::Write, "/data/activateService", Admin, "/data/activateService"},
        {RouteMethod::Write, "/data/config", Admin, "/data/config"},
        {RouteMethod::Read, "/data/networkconfirm", Guest, "/data/networkconfirm"},
        {RouteMethod::Write, "/data/networkconfirm", Admin, "/data/networkconfirm"},
        {RouteMethod::Write, "/data/networkconfirm", Operator, "*"},
        {RouteMethod::Write, "/data/uploadProgram", Operator, "/data/uploadProgram"},
        {RouteMethod::Write, "/data/odometry", Admin, "*"},
        {RouteMethod::Write, "/anything", Admin, "*"},
        {RouteMethod::Delete, "/data/config", Guest, "*"},
    };
    for (const Case& c : cases) {
        // find() takes the role as a function, so that it can leave it uncalled when no row needs
        // it. Here the function returns the role of the case, and no login is involved.
        const Route* route = h.routes().find(c.method, c.path, [&c] { return c.role; });
        // ASSERT and not EXPECT, because the next lines read through the pointer.
        ASSERT_NE(route, nullptr) << c.path.toStdString();
        EXPECT_EQ(route->path + (route->prefix ? "*" : ""), c.route)
            << int(c.method) << " " << c.path.toStdString() << " as " << c.role;
        // The name alone is not enough: reads, writes and deletes each have a row that shows as
        // "*".
        EXPECT_EQ(route->method, c.method);
    }
}

TEST_F(RoutesTest, OnlyLoginAndWlanCarrySecrets)
{
    const handler h(folders(dir.path(), dir.path()), CameraAccess());
    QStringList secretBodies;
    QStringList secretReplies;
    // The lists are compared in table order, so moving these rows also changes what is expected. A
    // path can carry a secret one way only: /data/config has one in its reply but is not marked
    // for its body.
    for (const Route& route : h.routes().routes()) {
        if (route.secretBody) secretBodies << route.path;
        if (route.secretReply) secretReplies << route.path;
    }
    EXPECT_EQ(secretBodies, QStringList({"/data/login", "/data/wlanconfig"}));
    EXPECT_EQ(secretReplies, QStringList({"/data/config", "/data/wlanconfig"}));
}

// The reading stream publishes the reads its rows mark, each under the
// name of its path, in the order of their places; the information texts as
// texts.
TEST_F(RoutesTest, ReadingsAreStreamTopicsInTheirPlaces)
{
    const handler h(folders(dir.path(), dir.path()), CameraAccess());
    std::vector<const Route*> rows;
    for (const Route& route : h.routes().routes()) {
        if (route.topic) {
            EXPECT_EQ(route.method, RouteMethod::Read);
            EXPECT_EQ(route.path, "/data/" + route.topic->name);
            EXPECT_TRUE(route.topic->read);
            // The address of the row itself is kept, so the loop has to run by reference; with a
            // copy the pointer would be dead after each turn. The handler stays in scope until the
            // names have been read.
            rows.push_back(&route);
        }
    }
    // Rows with an equal place keep their table order, which makes the result below the same on
    // every run.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Route* a, const Route* b) { return a->topic->place < b->topic->place; });
    QStringList topics;
    for (const Route* route : rows) {
        topics << route->topic->name + (route->topic->text ? " (text)" : "");
    }
    EXPECT_EQ(topics, QStringList({"odometry", "bumper", "distancesensorarray", "analoginputarray",
                                   "digitalinputarray", "powermanagement", "charger0", "charger1", "scan0",
                                   "controllerinfo (text)", "toolcharger (text)"}));
}

TEST_F(RoutesTest, ReadsMatchWholePathsOrPrefixRowsAndCheckRoles)
{
    const auto access = accessWithPasswords();
    // The arguments are the session, the wanted role and its password. The session "guest" in the
    // cases below is never logged in and so counts as a guest, just like a request without a sid.
    access->login("op", AccessManager::Operator, "op");
    access->login("ad", AccessManager::Admin, "adm");
    QStringList served;
    const RouteTable table = recordingTable(served);

    struct Case
    {
        QString path;
        QString sid;
        QByteArray expected;
    } cases[] = {
        {"/data/config", "ad", "config"},
        {"/data/config", "op", ""},
        {"/data/config", "", ""},
        {"/data/wlanconfig", "op", "wlanconfig"},
        {"/data/wlanconfig", "guest", ""},
        {"/data/servicestatus/ssh%20d", "", "status"},
        {"/data/servicestatus", "", ""},
        {"/data/odometry", "", "odometry"},
        {"/data/odometry/", "", ""},
        {"/data/Odometry", "", ""},
        {"/database.json", "", ""},
    };
    for (const Case& c : cases) {
        const HttpReply reply = request(table, HttpMethod::Get, c.path, c.sid);
        // Reads that find no row are answered with 200 too, only with an empty body. The status
        // therefore proves nothing about the route; the body, the list of served rows and the log
        // do.
        EXPECT_EQ(reply.status, 200);
        // JSON is said only of a body; an empty one carries no type.
        EXPECT_EQ(reply.contentType, c.expected.isEmpty() ? "" : "application/json; charset=utf-8")
            << c.path.toStdString();
        EXPECT_EQ(reply.body, c.expected) << c.path.toStdString() << " " << c.sid.toStdString();
    }
    // Four of the requests reached a recording row. Those with too low a role or an inexact path
    // must not appear here, since an empty body alone would not show that the row was left unrun.
    EXPECT_EQ(served, QStringList({"config /data/config", "wlanconfig /data/wlanconfig",
                                   "status /data/servicestatus/ssh%20d", "odometry /data/odometry"}));
    const QString text = logText();
    EXPECT_TRUE(text.contains("DataHandler::data with path /data/config\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("invalid -- /data/config\n"));
    // The line feed pins the end of the path, so that a longer one such as
    // "/data/servicestatus/ssh%20d" could not satisfy this check.
    EXPECT_TRUE(text.contains("invalid -- /data/servicestatus\n"));
    EXPECT_TRUE(text.contains("invalid -- /database.json"));
}

TEST_F(RoutesTest, WritesCheckRolesAndFallBackToFalse)
{
    // With only the administrator password set, a caller without a login counts as operator. That
    // is why /data/omnidrive works below without a sid while /data/activateService still needs the
    // login "ad".
    settings.values["Login/administrator"] = "adm"; // default role operator
    AccessManager access(VarnodOptions::fromSettings(settings.values).login);
    access.login("ad", AccessManager::Admin, "adm");
    QStringList served;
    const RouteTable table = recordingTable(served);

    // The two cases of /data/activateService both give 400 for different reasons. Without a sid
    // the role is too low, the fallback answers and the body is empty; with "ad" the row runs,
    // returns false and its text "activate" is sent along.
    struct Case
    {
        QString path;
        QString sid;
        int status;
        QByteArray reply;
    } cases[] = {
        {"/data/omnidrive", "", 200, "drive"},
        {"/data/activateService", "", 400, ""},
        {"/data/activateService", "ad", 400, "activate"},
        {"/data/Login", "", 400, ""},
        {"/data/unknown", "", 400, ""},
    };
    for (const Case& c : cases) {
        // PUT and POST have to behave alike, so each case runs twice.
        for (const HttpMethod method : {HttpMethod::Put, HttpMethod::Post}) {
            const HttpReply reply = request(table, method, c.path, c.sid, "[1]");
            EXPECT_EQ(reply.status, c.status) << c.path.toStdString();
            EXPECT_EQ(reply.body, c.reply) << c.path.toStdString();
            EXPECT_EQ(reply.contentType, c.reply.isEmpty() ? "" : "application/json; charset=utf-8")
                << c.path.toStdString();
        }
    }
    // Five cases with two methods make ten requests, of which four reach a recording row: drive
    // and activate, once for each method.
    EXPECT_EQ(served, QStringList({"drive [1]", "drive [1]", "activate [1]", "activate [1]"}));
    const QString text = logText();
    EXPECT_TRUE(text.contains("DataHandler::setData with path /data/omnidrive and data [1]\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("Error: DataHandler::setData with path /data/activateService\n"));
    EXPECT_TRUE(text.contains("Error: DataHandler::setData with path /data/Login\n"));
    EXPECT_FALSE(text.contains("Error: DataHandler::setData with path /data/omnidrive"));
}

// A request's head is admitted once: its route and, only when a row of the
// path needs more than guest, the caller's role. Serving goes by that match
// and asks nothing again.
TEST_F(RoutesTest, TheHeadDecidesRouteAndRoleOnce)
{
    const auto access = accessWithPasswords();
    access->login("op", AccessManager::Operator, "op");
    QStringList served;
    const RouteTable table = recordingTable(served);

    // The value that a match holds as its role when admission had no reason to look the caller up.
    constexpr int notAsked = -1;
    struct Case
    {
        HttpMethod method;
        QString path;
        QString sid;
        QString route; // the row's path, "*" after a prefix
        // The role is noted even when it did not suffice. For "/data/config" the admin row makes
        // the table ask, the answer is operator, the row is passed over, and the match names
        // "/data*" with the role Operator.
        int role;
        int status; // of a reply at once; 0: none, the request is served
    } cases[] = {
        {HttpMethod::Get, "/data/odometry", "op", "/data/odometry", notAsked, 0},
        {HttpMethod::Get, "/data/servicestatus/ssh", "op", "/data/servicestatus/*", notAsked, 0},
        {HttpMethod::Get, "/data/nothing", "op", "/data*", notAsked, 0},
        {HttpMethod::Get, "/data/config", "op", "/data*", Operator, 0}, // asked for the admin row
        {HttpMethod::Get, "/data/wlanconfig", "op", "/data/wlanconfig", Operator, 0},
        {HttpMethod::Put, "/data/login", "op", "/data/login", notAsked, 0},
        {HttpMethod::Post, "/data/omnidrive", "op", "/data/omnidrive", Operator, 0},
        {HttpMethod::Put, "/data/omnidrive", "", "*", Guest, 400}, // the fallback needs no body
        {HttpMethod::Put, "/data/activateService", "op", "*", Operator, 400},
    };
    for (const Case& c : cases) {
        // The body is taken away first, which proves that route, role and a possible early 400
        // follow from the head alone.
        const Admission admission = table.admit(headOf(requestOf(c.method, c.path, c.sid, "[1]")));
        ASSERT_NE(admission.match.route, nullptr) << c.path.toStdString();
        EXPECT_EQ(admission.match.route->path + (admission.match.route->prefix ? "*" : ""), c.route)
            << c.path.toStdString();
        EXPECT_EQ(admission.match.role, c.role) << c.path.toStdString();
        EXPECT_EQ(admission.reply ? admission.reply->status : 0, c.status) << c.path.toStdString();
    }
    // Admission only chooses; no row may have run up to this point.
    EXPECT_TRUE(served.isEmpty());

    // The write is served by what its head found, although the caller has
    // logged out while its body came; the next request is a guest's.
    const HttpRequest drive = requestOf(HttpMethod::Put, "/data/omnidrive", "op", "[1]");
    const Admission admission = table.admit(headOf(drive));
    // Logging in as guest, which takes no password, is how the session gives up its role. It has
    // to happen between admit() and dispatch(), or the test would not show that the role is not
    // asked a second time.
    access->login("op", AccessManager::Guest, QString());
    EXPECT_EQ(dispatched(table, drive, admission.match).status, 200);
    EXPECT_EQ(served, QStringList({"drive [1]"}));
    // request() admits anew, finds a guest this time, passes over the operator row and gets 400
    // from the fallback.
    EXPECT_EQ(request(table, HttpMethod::Put, "/data/omnidrive", "op", "[1]").status, 400);
}

// Before any route: requests for another host name (421), then writes from
// another web site (403). Each is counted once, without a route.
TEST_F(RoutesTest, RefusalsComeFirstAndCountWithoutARoute)
{
    AccessManager access(VarnodOptions::fromSettings(settings.values).login); // no passwords: admin
    QStringList served;
    RouteTable table = recordingTable(served);
    // Shared, because the table counts into the object while the test keeps its own hold on it to
    // read the figures at the end.
    const auto metrics = std::make_shared<RequestMetrics>();
    table.setMetrics(metrics);
    // No further host names or origins are allowed by these empty lists. The robot's own address
    // in the cases is accepted without being listed.
    table.setHostCheck(std::make_shared<HostCheck>(QStringList(), QStringList()));
    table.setOriginCheck(std::make_shared<OriginCheck>("http", QStringList()));

    const QString own = "127.0.0.1:8080";
    struct Case
    {
        HttpMethod method;
        QString path;
        QString host;
        QString origin;
        // The second case breaks both rules and expects 421, which shows that the host is checked
        // before the origin. The case of the foreign read is admitted, since the origin matters
        // for writes only.
        int status; // 0: admitted
    } cases[] = {
        {HttpMethod::Get, "/data/odometry", "robot.evil.example", "", 421},
        {HttpMethod::Put, "/data/omnidrive", "robot.evil.example", "http://evil.example", 421},
        {HttpMethod::Post, "/data/omnidrive", own, "http://evil.example", 403},
        {HttpMethod::Put, "/data/unknown", own, "http://evil.example", 403},
        {HttpMethod::Get, "/data/odometry", own, "http://evil.example", 0}, // reads pass
        {HttpMethod::Put, "/data/omnidrive", own, "http://" + own, 0},
        {HttpMethod::Put, "/data/unknown", own, "http://" + own, 400}, // the route's answer
    };
    for (const Case& c : cases) {
        HttpRequest head = headOf(requestOf(c.method, c.path, QString(), "[1]"));
        // Replaces the details that requestOf() filled in, whose host and origin would pass both
        // checks.
        head.details = std::make_shared<HeadDetails>(c.host, c.origin);
        const Admission admission = table.admit(head);
        EXPECT_EQ(admission.reply ? admission.reply->status : 0, c.status)
            << c.path.toStdString() << " " << c.host.toStdString() << " " << c.origin.toStdString();
        // A match has a route in two situations: the request was admitted, or the route itself
        // gave the 400. After a 421 or 403 there is none, because the refusal came before the
        // search.
        EXPECT_EQ(admission.match.route != nullptr, !admission.reply || admission.reply->status == 400);
    }
    EXPECT_TRUE(served.isEmpty());
    QByteArray figures;
    metrics->write(figures);
    // Four is two answers of 421 and two of 403, all in the class 4xx. The single count for "*" is
    // the 400 of the fallback row. The two admitted requests are never dispatched, so no answer of
    // theirs is counted and no "/data/" path appears.
    EXPECT_TRUE(figures.contains("varnod_http_requests_total{route=\"(none)\",code=\"4xx\"} 4\n")) << figures.data();
    EXPECT_TRUE(figures.contains("varnod_http_requests_total{route=\"*\",code=\"4xx\"} 1\n")) << figures.data();
    EXPECT_FALSE(figures.contains("/data/"));
}

// Text a client sends goes into the log escaped: it can never start a line
// of its own that looks like the daemon's.
TEST_F(RoutesTest, ClientTextInTheLogCannotForgeLines)
{
    AccessManager access(VarnodOptions::fromSettings(settings.values).login); // no passwords: admin
    QStringList served;
    const RouteTable table = recordingTable(served);
    // The body holds a real line feed followed by text in the form of a log line. The log has to
    // show a backslash and an "n" in its place, which is what "\\n" in the check stands for.
    request(table, HttpMethod::Put, "/data/omnidrive", QString(), "[1]\n12:00:00.000 | Logged in as admin");
    // The same for the path, with a carriage return as well. This request ends in the fallback,
    // whose error line names the path.
    request(table, HttpMethod::Put, "/data/unknown\r\nforged", QString(), "x");
    const QString text = logText();
    EXPECT_TRUE(text.contains("and data [1]\\n12:00:00.000 | Logged in as admin")) << text.toStdString();
    EXPECT_TRUE(text.contains("Error: DataHandler::setData with path /data/unknown\\r\\nforged"));
    // Whatever form the escaping takes, no line of the file may begin with text that the client
    // put after its line feed.
    for (const QString& line : text.split('\n')) {
        EXPECT_FALSE(line.startsWith("12:00:00.000") || line.startsWith("forged")) << line.toStdString();
    }
}

// Qt's JSON parser leaks the earlier value of a key that an object repeats
// when that value is an array or an object, so such bodies never reach a row.
TEST(RepeatedContainerKey, FindsKeysRepeatedAfterAnArrayOrObjectValue)
{
    struct Case
    {
        QByteArray body;
        // Three things have to come together: the same object, the same key once escapes are
        // decoded, and an array or object as the earlier value. In [{"x":[1],"y":2,"x":3}] the key
        // between them changes nothing. Text that ends early or is no JSON counts as not repeated
        // and is left for the parser to judge.
        bool repeated;
    } cases[] = {
        {R"({"":[{}],"":""})", true},
        {R"({"a":{"b":1},"a":2})", true},
        {R"({"a" : [1] , "a":[2]})", true},
        {R"([{"x":[1],"y":2,"x":3}])", true},
        {R"({"a":[1],"\u0061":2})", true},   // the same key once escaped
        {R"({"a\"b":{},"a\"b":1})", true},
        {R"({"a":1,"a":2})", false},         // scalars: the parser drops nothing
        {R"({"a":1,"a":[2]})", false},       // the container comes last
        {R"({"a":[1],"b":{"a":2}})", false}, // same key, other object
        {R"([{"a":[1]},{"a":[2]}])", false},
        {R"(["a",{"b":"a"}])", false},
        {R"({"s":"{\"a\":[1],\"a\":2}"})", false}, // inside a string
        {"", false},
        {"{\"a\":[1],\"a", false},           // cut off
        {"not json at all", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hasRepeatedContainerKey(c.body), c.repeated) << c.body.toStdString();
    }
}

TEST_F(RoutesTest, BodiesWithARepeatedContainerKeyAreRefusedBeforeAnyRow)
{
    QStringList served;
    const RouteTable table = recordingTable(served);
    // The head without its body is admitted as usual, so the refusal has to come from dispatch(),
    // before the login row is called.
    HttpReply reply = request(table, HttpMethod::Put, "/data/login", QString(), R"({"role":[1],"role":"admin"})");
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(reply.body.isEmpty());
    EXPECT_TRUE(served.isEmpty());
    const QString text = logText();
    EXPECT_TRUE(text.contains("Error: DataHandler::setData - Refused body with a repeated key for path /data/login"))
        << text.toStdString();

    // The same key twice, but with a number first: nothing is held back, and the row gets the body
    // exactly as it was sent.
    reply = request(table, HttpMethod::Put, "/data/login", QString(), R"({"role":1,"role":"admin"})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(served, QStringList({R"(login {"role":1,"role":"admin"})"}));
}

TEST_F(RoutesTest, SecretBodiesStayOutOfTheLogWhateverTheRole)
{
    settings.values["Login/administrator"] = "s3cret-admin";
    settings.values["Login/operator"] = "op";
    AccessManager access(VarnodOptions::fromSettings(settings.values).login);
    const handler h(folders(dir.path(), dir.path()), CameraAccess());
    // A successful login is sent because its body holds the real password: the checks on the log
    // below would show little if the request had been turned away earlier.
    const HttpReply login = request(h.routes(), HttpMethod::Put, "/data/login", "a",
                                    R"({"role":"admin","password":"s3cret-admin"})");
    EXPECT_EQ(QJsonDocument::fromJson(login.body).object().value("message").toString(), "Logged in as admin");
    // A guest's WLAN write is refused, and its key is still not logged:
    // also when the refusing row is run with the body.
    const HttpRequest wlan = requestOf(HttpMethod::Put, "/data/wlanconfig", "guest", R"({"psk":"wlan-key-123"})");
    const Admission admission = h.routes().admit(headOf(wlan));
    // The route found is the fallback, which has no secrets of its own. The mark comes from the
    // row that the path belongs to, so a refused caller's key is protected like an accepted one's.
    EXPECT_TRUE(admission.match.secretBody);
    // request() would stop at the early reply. Dispatching by hand sends the body through the
    // refusing row, which is where it could get into the log.
    EXPECT_EQ(dispatched(h.routes(), wlan, admission.match).status, 400);

    const QString text = logText();
    // The line feed right after "data " shows that the line is written with the body left out, and
    // not dropped as a whole.
    EXPECT_TRUE(text.contains("DataHandler::setData with path /data/login and data \n")) << text.toStdString();
    EXPECT_TRUE(text.contains("DataHandler::setData with path /data/wlanconfig and data \n"));
    EXPECT_TRUE(text.contains("Error: DataHandler::setData with path /data/wlanconfig"));
    EXPECT_FALSE(text.contains("s3cret-admin"));
    EXPECT_FALSE(text.contains("wlan-key-123"));
}

TEST_F(RoutesTest, VarnodTablesServeLoginAndUserRole)
{
    const auto access = accessWithPasswords();
    const handler h(folders(dir.path(), dir.path()), CameraAccess());
    // Asks over the route and not the access manager, so the answer also proves that the session
    // "x" of the login below is the one that later requests are judged by.
    auto role = [&h] {
        const HttpReply reply = request(h.routes(), HttpMethod::Get, "/data/userrole", "x");
        return QJsonDocument::fromJson(reply.body).object().value("role").toString();
    };
    EXPECT_EQ(role(), "guest");
    EXPECT_EQ(request(h.routes(), HttpMethod::Post, "/data/login", "x", R"({"role":"operator","password":"op"})").status,
              200);
    EXPECT_EQ(role(), "operator");
    // Comparisons are exact.
    EXPECT_TRUE(request(h.routes(), HttpMethod::Get, "/data/userrole/", "x").body.isEmpty());
}

// The routes outside /data: files, downloads, the camera and DELETE.
TEST_F(RoutesTest, FilesDownloadsCameraAndDelete)
{
    const auto access = accessWithPasswords();
    access->login("op", AccessManager::Operator, "op");
    // A folder apart from the resources, so that a download which looked in the wrong one would
    // fail.
    QTemporaryDir programs;
    // ASSERT_TRUE leaves only this function and not the test, which then goes on without the file
    // and fails at the case that needs it.
    auto put = [](const QString& path, const QByteArray& content) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    };
    put(dir.path() + "/index.html", "<html>");
    // A file with the name of the camera path. A guest passes over the camera row and gets this
    // file from the file route, while an operator gets the picture, so the two answers cannot be
    // confused.
    put(dir.path() + "/cam0", "not a camera");
    put(programs.path() + "/my prog.txt", "drive");
    int fetched = 0;
    CameraAccess camera;
    // The counter is taken by reference and has to outlive the handler. The function is set before
    // the handler is built, which receives the camera access in its constructor.
    camera.fetch = [&fetched] {
        ++fetched;
        return ImageReply{200, "image/jpeg", "JPEG"};
    };
    const handler h(folders(dir.path(), programs.path()), camera);

    struct Case
    {
        HttpMethod method;
        // Names after "/download/program/" are decoded before they are judged: "my%20prog.txt"
        // finds the file with a space, "%2e%2e%2fx" becomes "../x" and is refused, and "%zz" is no
        // valid escape. The refusals look just like a missing file, so the answer does not tell
        // which of them it was.
        QString path;
        QString sid;
        int status;
        QString contentType;
        QString file; // the file sent, empty for a body in memory
        QByteArray body;
    } cases[] = {
        {HttpMethod::Get, "/", "", 200, "text/html; charset=utf-8", "", "<html>"},
        {HttpMethod::Get, "/missing.js", "", 500, "text/plain; charset=utf-8", "", "INTERNAL ERROR "},
        {HttpMethod::Get, "/../test_log.txt", "", 500, "text/plain; charset=utf-8", "", "INTERNAL ERROR "},
        {HttpMethod::Get, "/cam0", "", 200, "text/html; charset=utf-8", "", "not a camera"},
        {HttpMethod::Get, "/cam0", "op", 200, "image/jpeg", "", "JPEG"},
        // Read through the one descriptor that was checked to be a regular file.
        {HttpMethod::Get, "/download/program/my%20prog.txt", "", 200, "application/octet-stream", "", "drive"},
        {HttpMethod::Get, "/download/program/..", "", 500, "text/plain; charset=utf-8", "", "INTERNAL ERROR "},
        {HttpMethod::Get, "/download/program/%2e%2e%2fx", "", 500, "text/plain; charset=utf-8", "", "INTERNAL ERROR "},
        {HttpMethod::Get, "/download/program/%zz", "", 500, "text/plain; charset=utf-8", "", "INTERNAL ERROR "},
    };
    for (const Case& c : cases) {
        const HttpReply reply = request(h.routes(), c.method, c.path, c.sid);
        EXPECT_EQ(reply.status, c.status) << c.path.toStdString();
        EXPECT_EQ(reply.contentType, c.contentType) << c.path.toStdString();
        EXPECT_EQ(reply.filePath, c.file) << c.path.toStdString();
        EXPECT_EQ(reply.body, c.body) << c.path.toStdString();
    }
    // One picture for the operator's request; the guest's request for the same path must not have
    // touched the camera.
    EXPECT_EQ(fetched, 1);
}

// The robot's information texts are read as JSON whatever the robot sends:
// its text when that is JSON, else the text as a JSON string; nothing before
// the first text, without a content type.
TEST_F(RoutesTest, InformationTextsAnswerJson)
{
    const handler h(folders(dir.path(), dir.path()), CameraAccess());
    MyControllerInfo controllerInfo;
    MyToolCharger toolCharger;
    // The routes read these objects through global pointers, so both have to point at live objects
    // before the first request is sent.
    myControllerInfo = &controllerInfo;
    myToolCharger = &toolCharger;
    struct Case
    {
        QByteArray text;
        // The test is whether the whole text is JSON. "42" is a value by itself and passes
        // unchanged, while "1, 2" and "[1, 2" are not valid and come back in quotes. Valid text
        // keeps its own spacing, as in {"firmware": "1.4"}.
        QByteArray body;
    } cases[] = {
        {"", ""},
        {"firmware 1.4\nboard B", R"("firmware 1.4\nboard B")"},
        {R"({"firmware": "1.4"})", R"({"firmware": "1.4"})"},
        {"[1, 2", R"("[1, 2")"},
        {"1, 2", R"("1, 2")"},
        {"42", "42"},
    };
    for (const Case& c : cases) {
        // Each event replaces the text of the case before it. The empty text stands first and
        // gives an empty body without a content type.
        controllerInfo.infoChangedEvent(c.text.constData(), c.text.size());
        toolCharger.infoChangedEvent(c.text.constData(), c.text.size());
        for (const QString path : {"/data/controllerinfo", "/data/toolcharger"}) {
            const HttpReply reply = request(h.routes(), HttpMethod::Get, path);
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.body, c.body) << path.toStdString() << " " << c.text.toStdString();
            EXPECT_EQ(reply.contentType, c.body.isEmpty() ? "" : "application/json; charset=utf-8");
        }
    }
    // The objects end with this test, and a later one must not find pointers to them. The checks
    // above are EXPECTs, which do not leave the test, so a failed case still gets here.
    myControllerInfo = nullptr;
    myToolCharger = nullptr;
}

} // namespace
