#pragma once
// Every path varnod answers, in one ordered table: method, exact path or
// prefix, the least role the caller must hold, whether the request body or the
// reply carries a secret, and the action. Access rules are checked here and
// nowhere else.

#include "accessmanager.h"
#include "hostcheck.h"
#include "httpmessage.h"
#include "httpserver.h"
#include "origincheck.h"
#include "requestmetrics.h"

#include <QHash>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// GET; PUT or POST (one method for both); DELETE.
enum class RouteMethod { Read, Write, Delete };

// The route method of an HTTP method; nothing for methods varnod does not serve.
std::optional<RouteMethod> routeMethodOf(HttpMethod method);

// One request on its way through a route: the request, its caller's role
// (looked up once, when first asked, unless the admission already did) and
// the secrecy of its path.
class RouteCall
{
public:
    RouteCall(const HttpRequest& request, const Responder& responder, const RouteMatch& match = RouteMatch());
    // The same call answered through another responder.
    RouteCall(const RouteCall& call, const Responder& responder);

    const HttpRequest& request;
    const Responder& responder;

    // The role of the request's sid.
    AccessManager::Role role() const;

    // What is known of the call beyond its request (the role if it was
    // looked up, the secrecy), for a call made again from a copy of the
    // request elsewhere; no route.
    RouteMatch match() const;

    // Whether some route of this path (whatever its role) marks the body or
    // the reply secret; set by the table.
    bool secretBody = false;
    bool secretReply = false;

    // When the call was made: the start of the time its answer takes.
    std::chrono::steady_clock::time_point started;

private:
    mutable std::optional<AccessManager::Role> role_;
};

// A read that the reading stream publishes too: under name, at its place in
// every tick (ascending), its answer as JSON or, for a text, as a JSON
// string.
struct RouteTopic
{
    QString name;
    int place = 0;
    bool text = false;
    std::function<QByteArray()> read; // the row's read, without a request
    std::function<QByteArray()> compactRead = {}; // optional: its value as compact JSON
};

struct Route
{
    using Action = std::function<void(const RouteCall& call)>;

    RouteMethod method = RouteMethod::Read;
    QString path;
    bool prefix = false; // match paths that begin with path
    AccessManager::Role minRole = AccessManager::Guest;
    bool secretBody = false;  // the body carries a password or a key: never logged
    bool secretReply = false; // the reply carries one: never logged
    bool readsBody = true;    // false: answered from the request's head, its body never read
    bool fallback = false;    // answers what no other route of its method takes (not an endpoint of its own)
    std::optional<RouteTopic> topic; // a read the reading stream publishes
    Action action;

    bool matches(RouteMethod requestMethod, const QString& requestPath) const;
};

class RouteTable
{
public:
    RouteTable() = default;
    explicit RouteTable(std::vector<Route> routes);

    void append(std::vector<Route> more);

    // Writes from other web sites are refused with 403 before any route runs
    // (no check: every origin passes).
    void setOriginCheck(std::shared_ptr<const OriginCheck> check);

    // Requests for a Host that is not one of the robot's names are refused
    // with 421 before any route runs, reads included (no check: every host
    // passes).
    void setHostCheck(std::shared_ptr<const HostCheck> check);

    // Counts every answer of admit() and dispatch() by route and status.
    // Before requests arrive.
    void setMetrics(std::shared_ptr<RequestMetrics> metrics);

    // The refusal of a request by the rules that hold before any route: 421
    // "Misdirected Request" for a request sent to another host name, 403
    // "Forbidden" for a write from another web site. Nothing when it may go
    // on.
    std::optional<HttpReply> refusal(const HttpRequest& request) const;

    // The first route of the method whose path matches and whose role the
    // caller holds. A match whose role the caller lacks lets the search go
    // on. The caller's role is asked only for a route that needs more than
    // guest. Null when nothing matches.
    const Route* find(RouteMethod method, const QString& path,
                      const std::function<AccessManager::Role()>& role) const;

    // The one pass of the table over a request's head: the refusal rules,
    // then the route (see find()) with the caller's role if that was asked,
    // and the secrecy of the path, from every route of it whatever its role.
    // The reply comes at once for a refusal (counted as unrouted) and for a
    // route that reads no body (a write to an unknown path or with a role too
    // low), which runs here.
    Admission admit(const HttpRequest& head) const;

    // Runs the route that admit() found for the request (a match of this
    // table); a request without one is answered 500 "INTERNAL ERROR ".
    void dispatch(const HttpRequest& request, const Responder& responder, const RouteMatch& match) const;

    const std::vector<Route>& routes() const { return rows; }

private:
    std::vector<Route> rows;
    std::vector<size_t> secretRows; // indices of the routes that mark a secret
    // For the search, per method: the exact routes by path, and the prefix
    // routes; indices into rows, ascending.
    struct MethodIndex
    {
        QHash<QString, std::vector<size_t>> exact;
        std::vector<size_t> prefixes;
    };
    MethodIndex index[3];
    std::shared_ptr<RequestMetrics> requestMetrics;
    std::vector<int> metricSlots; // per row, while metrics are counted
    void countRows();
    std::shared_ptr<const HostCheck> hostCheck;
    std::shared_ptr<const OriginCheck> originCheck;
};
