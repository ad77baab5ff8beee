/*
 * Decides which web origins get CORS headers and builds those headers. The constructor and
 * allows() put origins through the same OriginCheck::canonical(), so listed and received texts
 * compare alike. replyHeaders() and preflightHeaders() differ only in the fixed list they pass to
 * forListed(), which returns nothing for an unlisted origin.
 */
#include "corspolicy.h"

#include "origincheck.h"

namespace {

const QByteArray allowOrigin = QByteArrayLiteral("Access-Control-Allow-Origin");

} // namespace

CorsPolicy::CorsPolicy(const QStringList& origins)
{
    for (const QString& origin : origins) {
        const QString form = OriginCheck::canonical(origin.trimmed());
        // An empty form in the set would make isActive() true for a list without one usable
        // origin.
        if (!form.isEmpty()) {
            allowed.insert(form);
        }
    }
}

bool CorsPolicy::allows(const QByteArray& origin) const
{
    if (allowed.isEmpty() || origin.isEmpty()) {
        return false;
    }
    const QString form = OriginCheck::canonical(QString::fromLatin1(origin.trimmed()));
    return !form.isEmpty() && allowed.contains(form);
}

CorsPolicy::Headers CorsPolicy::replyHeaders(const QByteArray& origin) const
{
    // Browsers hide these headers from a page's scripts unless they are named here.
    static const Headers readable = {{QByteArrayLiteral("Access-Control-Expose-Headers"),
                                      QByteArrayLiteral("Content-Range, Accept-Ranges, ETag, Retry-After")}};
    return forListed(origin, readable);
}

CorsPolicy::Headers CorsPolicy::preflightHeaders(const QByteArray& origin) const
{
    static const Headers preflight = {
        {QByteArrayLiteral("Access-Control-Allow-Methods"), QByteArrayLiteral("GET, HEAD, PUT, POST, DELETE")},
        {QByteArrayLiteral("Access-Control-Allow-Headers"), QByteArrayLiteral("Content-Type, Range, Last-Event-ID")},
        {QByteArrayLiteral("Access-Control-Max-Age"), QByteArray::number(maxAgeSeconds)}};
    return forListed(origin, preflight);
}

CorsPolicy::Headers CorsPolicy::forListed(const QByteArray& origin, const Headers& more) const
{
    Headers headers;
    if (allows(origin)) {
        // The origin exactly as the browser sent it: it compares the texts.
        headers.append({allowOrigin, origin.trimmed()});
        headers.append(more);
    }
    return headers;
}

void CorsPolicy::addVary(Headers& headers, const QByteArray& name)
{
    for (auto& header : headers) {
        if (header.first.compare("Vary", Qt::CaseInsensitive) == 0) {
            // "Origin" followed by "Accept-Encoding" becomes "Origin, Accept-Encoding". Names
            // already there are not looked for, so add each one once.
            header.second += ", " + name;
            return;
        }
    }
    headers.append({QByteArrayLiteral("Vary"), name});
}
