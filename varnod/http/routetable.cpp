/*
 * Takes a request through the refusal rules, the search for its route and the route's action.
 * admit() works from the head alone: it replies at once to a refused request or for a route that
 * reads no body, and otherwise hands back a match that dispatch() uses to run the action. The
 * match carries the caller's role once looked up, so it is not asked for again. The index, the
 * secret rows and the metric slots refer to rows by position and a match points into them, so rows
 * are only ever appended, and not while a match is in use.
 */
#include "routetable.h"

std::optional<RouteMethod> routeMethodOf(HttpMethod method)
{
    switch (method) {
    case HttpMethod::Get: return RouteMethod::Read;
    case HttpMethod::Put:
    case HttpMethod::Post: return RouteMethod::Write;
    case HttpMethod::Delete: return RouteMethod::Delete;
    case HttpMethod::Other: break;
    }
    return std::nullopt;
}

namespace {

// The role AccessManager holds for the request's sid.
AccessManager::Role roleOf(const HttpRequest& request)
{
    AccessManager* accessManager = AccessManager::instance();
    // Without an AccessManager the caller counts as a guest.
    return accessManager ? AccessManager::Role(accessManager->role(request.query)) : AccessManager::Guest;
}

} // namespace

// The call keeps references to the request and the responder, so both must outlive it; an action
// that answers later needs its own copies.
RouteCall::RouteCall(const HttpRequest& request, const Responder& responder, const RouteMatch& match)
    : request(request)
    , responder(responder)
    , secretBody(match.secretBody)
    , secretReply(match.secretReply)
    , started(std::chrono::steady_clock::now())
{
    // A negative role means it was not looked up yet; role_ then stays empty and role() asks on
    // first use.
    if (match.role >= 0) {
        role_ = AccessManager::Role(match.role);
    }
}

// The start time is taken over rather than set anew, so the measured time still runs from the
// first call, and a role already looked up is kept.
RouteCall::RouteCall(const RouteCall& call, const Responder& responder)
    : request(call.request)
    , responder(responder)
    , secretBody(call.secretBody)
    , secretReply(call.secretReply)
    , started(call.started)
    , role_(call.role_)
{
}

AccessManager::Role RouteCall::role() const
{
    if (!role_) {
        role_ = roleOf(request);
    }
    return *role_;
}

RouteMatch RouteCall::match() const
{
    RouteMatch known;
    known.role = role_ ? int(*role_) : -1;
    known.secretBody = secretBody;
    known.secretReply = secretReply;
    return known;
}

bool Route::matches(RouteMethod requestMethod, const QString& requestPath) const
{
    return method == requestMethod && (prefix ? requestPath.startsWith(path) : requestPath == path);
}

RouteTable::RouteTable(std::vector<Route> routes)
{
    append(std::move(routes));
}

void RouteTable::append(std::vector<Route> more)
{
    for (Route& route : more) {
        const size_t at = rows.size();
        if (route.secretBody || route.secretReply) {
            // Positions are handed out in rising order, so this list and those of the index are
            // sorted without further work; the merge in find() relies on that.
            secretRows.push_back(at);
        }
        MethodIndex& methodIndex = index[int(route.method)];
        if (route.prefix) {
            methodIndex.prefixes.push_back(at);
        } else {
            methodIndex.exact[route.path].push_back(at);
        }
        // The move comes last because the lines above still read the route's path and flags.
        rows.push_back(std::move(route));
    }
    countRows();
}

namespace {

// A route's name in the figures: its path, with "*" after a prefix.
QString metricRoute(const Route& route)
{
    return route.prefix ? route.path + QLatin1Char('*') : route.path;
}

} // namespace

void RouteTable::setMetrics(std::shared_ptr<RequestMetrics> metrics)
{
    requestMetrics = std::move(metrics);
    // Slot numbers belong to the metrics object that gave them, so a new object needs them all
    // again.
    metricSlots.clear();
    countRows();
}

void RouteTable::countRows()
{
    if (!requestMetrics) {
        return;
    }
    // metricSlots[i] is the slot of rows[i], and only rows without one are added, so metrics may
    // be set before or after an append. Rows with the same label, such as a GET and a PUT of one
    // path, share a slot.
    while (metricSlots.size() < rows.size()) {
        metricSlots.push_back(requestMetrics->slotOf(metricRoute(rows[metricSlots.size()])));
    }
}

void RouteTable::setOriginCheck(std::shared_ptr<const OriginCheck> check)
{
    originCheck = std::move(check);
}

void RouteTable::setHostCheck(std::shared_ptr<const HostCheck> check)
{
    hostCheck = std::move(check);
}

std::optional<HttpReply> RouteTable::refusal(const HttpRequest& request) const
{
    if (hostCheck && !hostCheck->allows(request)) {
        return HttpReply::text(421, QByteArrayLiteral("Misdirected Request"), QStringLiteral("text/plain"));
    }
    if (request.isWrite() && originCheck && !originCheck->allows(request)) {
        return HttpReply::text(403, QByteArrayLiteral("Forbidden"), QStringLiteral("text/plain"));
    }
    return std::nullopt;
}

const Route* RouteTable::find(RouteMethod method, const QString& path,
                              const std::function<AccessManager::Role()>& role) const
{
    // The routes that match, in table order: the exact ones of this path
    // merged with the prefix routes that the path begins with.
    const MethodIndex& methodIndex = index[int(method)];
    static const std::vector<size_t> none;
    const auto found = methodIndex.exact.constFind(path);
    const std::vector<size_t>& exact = found == methodIndex.exact.constEnd() ? none : *found;
    auto nextExact = exact.begin();
    auto nextPrefix = methodIndex.prefixes.begin();
    // Both lists are ascending, so taking the smaller head each time gives table order: exact rows
    // 4 and 9 with prefix rows 2 and 7 are tried as 2, 4, 7, 9. An earlier row thus wins whatever
    // its kind.
    while (nextExact != exact.end() || nextPrefix != methodIndex.prefixes.end()) {
        size_t at;
        if (nextPrefix == methodIndex.prefixes.end()
            || (nextExact != exact.end() && *nextExact < *nextPrefix)) {
            at = *nextExact++;
        } else {
            at = *nextPrefix++;
            // The list holds every prefix route of the method, so each is tested against the path;
            // the exact rows came from the hash by path and need no test.
            if (!path.startsWith(rows[at].path)) {
                continue;
            }
        }
        const Route& route = rows[at];
        if (route.minRole > AccessManager::Guest && role() < route.minRole) {
            continue;
        }
        return &route;
    }
    return nullptr;
}

Admission RouteTable::admit(const HttpRequest& head) const
{
    Admission admission;
    if (std::optional<HttpReply> refused = refusal(head)) {
        if (requestMetrics) {
            requestMetrics->record(requestMetrics->unrouted(), refused->status, std::chrono::nanoseconds(0));
        }
        admission.reply = std::move(refused);
        return admission;
    }
    const std::optional<RouteMethod> method = routeMethodOf(head.method);
    // A method that is not served leaves with neither route nor reply; dispatch() answers such a
    // match with the internal error.
    if (!method) {
        return admission;
    }
    RouteMatch& match = admission.match;
    // The flags are gathered apart from the search: when a caller's role is too low for the row
    // that takes a password, another row may answer, yet the body still carries the password and
    // must be marked.
    for (const size_t index : secretRows) {
        const Route& route = rows[index];
        if (route.matches(*method, head.path)) {
            match.secretBody = match.secretBody || route.secretBody;
            match.secretReply = match.secretReply || route.secretReply;
        }
    }
    // The role is stored in the match, so several rows that ask for it, and later the call made
    // from the match, share one lookup.
    match.route = find(*method, head.path, [&match, &head] {
        if (match.role < 0) {
            match.role = roleOf(head);
        }
        return AccessManager::Role(match.role);
    });
    if (match.route && !match.route->readsBody) {
        // Settled by the head alone: its body is never read.
        std::optional<HttpReply> answer;
        {
            // The responder writes to a local variable, so the action of a route with readsBody
            // false must send its reply before it returns.
            const Responder responder([&answer](HttpReply&& reply) { answer = std::move(reply); });
            dispatch(head, responder, match);
        }
        admission.reply = std::move(answer);
    }
    return admission;
}

void RouteTable::dispatch(const HttpRequest& request, const Responder& responder, const RouteMatch& match) const
{
    const Route* found = match.route;
    RouteCall call(request, responder, match);
    if (!found) {
        HttpReply error = HttpReply::internalError();
        if (requestMetrics) {
            requestMetrics->record(requestMetrics->unrouted(), error.status,
                                   std::chrono::steady_clock::now() - call.started);
        }
        call.responder.send(std::move(error));
        return;
    }
    if (!requestMetrics) {
        found->action(call);
        return;
    }
    // The answer is counted when it is sent, whichever thread sends it.
    const int slot = metricSlots[size_t(found - rows.data())];
    // The slot is found by the row's position, so the match must come from this table. The lambda
    // captures by value because the answer may be sent after dispatch() has returned and its call
    // is gone.
    const Responder counted([metrics = requestMetrics, slot, started = call.started,
                             inner = call.responder](HttpReply&& reply) {
        // The status is read before the reply is moved on to the inner responder.
        metrics->record(slot, reply.status, std::chrono::steady_clock::now() - started);
        inner.send(std::move(reply));
    });
    RouteCall countedCall(call, counted);
    found->action(countedCall);
}
