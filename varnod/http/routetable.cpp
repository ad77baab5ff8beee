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

RouteCall::RouteCall(const HttpRequest& request, const Responder& responder)
    : request(request)
    , responder(responder)
    , started(std::chrono::steady_clock::now())
{
}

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
        AccessManager* accessManager = AccessManager::instance();
        role_ = accessManager ? AccessManager::Role(accessManager->role(request.query)) : AccessManager::Guest;
    }
    return *role_;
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
            secretRows.push_back(at);
        }
        MethodIndex& methodIndex = index[int(route.method)];
        if (route.prefix) {
            methodIndex.prefixes.push_back(at);
        } else {
            methodIndex.exact[route.path].push_back(at);
        }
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
    metricSlots.clear();
    countRows();
}

void RouteTable::countRows()
{
    if (!requestMetrics) {
        return;
    }
    while (metricSlots.size() < rows.size()) {
        metricSlots.push_back(requestMetrics->slotOf(metricRoute(rows[metricSlots.size()])));
    }
}

void RouteTable::count(const RouteCall& call, int slot, int status) const
{
    requestMetrics->record(slot, status, std::chrono::steady_clock::now() - call.started);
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
    while (nextExact != exact.end() || nextPrefix != methodIndex.prefixes.end()) {
        size_t at;
        if (nextPrefix == methodIndex.prefixes.end()
            || (nextExact != exact.end() && *nextExact < *nextPrefix)) {
            at = *nextExact++;
        } else {
            at = *nextPrefix++;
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

std::optional<HttpReply> RouteTable::answerFromHead(const HttpRequest& head) const
{
    if (std::optional<HttpReply> refused = refusal(head)) {
        if (requestMetrics) {
            requestMetrics->record(requestMetrics->unrouted(), refused->status, std::chrono::nanoseconds(0));
        }
        return refused;
    }
    const std::optional<RouteMethod> method = routeMethodOf(head.method);
    if (!method) {
        return std::nullopt;
    }
    std::optional<HttpReply> answer;
    const Responder responder([&answer](HttpReply&& reply) { answer = std::move(reply); });
    RouteCall call(head, responder);
    const Route* route = find(*method, head.path, [&call] { return call.role(); });
    if (!route || route->readsBody) {
        return std::nullopt;
    }
    dispatch(call);
    return answer;
}

void RouteTable::dispatch(RouteCall& call) const
{
    if (std::optional<HttpReply> refused = refusal(call.request)) {
        if (requestMetrics) {
            count(call, requestMetrics->unrouted(), refused->status);
        }
        call.responder.send(std::move(*refused));
        return;
    }
    const std::optional<RouteMethod> method = routeMethodOf(call.request.method);
    const Route* found = nullptr;
    if (method) {
        for (const size_t index : secretRows) {
            const Route& route = rows[index];
            if (route.matches(*method, call.request.path)) {
                call.secretBody = call.secretBody || route.secretBody;
                call.secretReply = call.secretReply || route.secretReply;
            }
        }
        found = find(*method, call.request.path, [&call] { return call.role(); });
    }
    if (!found) {
        HttpReply error = HttpReply::internalError();
        if (requestMetrics) {
            count(call, requestMetrics->unrouted(), error.status);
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
    const Responder counted([metrics = requestMetrics, slot, started = call.started,
                             inner = call.responder](HttpReply&& reply) {
        metrics->record(slot, reply.status, std::chrono::steady_clock::now() - started);
        inner.send(std::move(reply));
    });
    RouteCall countedCall(call, counted);
    found->action(countedCall);
}
