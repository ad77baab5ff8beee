#pragma once
// Cross-origin reads for the web sites listed in Network/alloworigins: a
// page of such a site (a dashboard served elsewhere) may read varnod's
// replies and send writes; pages of any other site get no CORS header, so
// the browser keeps every reply from them.
//
// The session key travels in the query (sid), never in a cookie or an
// Authorization header, so no reply allows credentials: a page of a listed
// site acts only with the sid it holds itself.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

class CorsPolicy
{
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    // How long a browser may keep a preflight's answer.
    static constexpr int maxAgeSeconds = 600;

    // origins: "scheme://host[:port]" texts; what is no origin is left out.
    explicit CorsPolicy(const QStringList& origins);

    // True when some origin is listed (then every reply varies by Origin).
    bool isActive() const { return !allowed.isEmpty(); }

    // True when the Origin header, as a browser sends it, names a listed site.
    bool allows(const QByteArray& origin) const;

    // The headers of a reply to a request with this Origin header: for a
    // listed origin the origin itself and the reply headers a page may read.
    Headers replyHeaders(const QByteArray& origin) const;

    // The headers that answer a preflight (an OPTIONS request with
    // Access-Control-Request-Method) from a listed origin; empty for any
    // other origin.
    Headers preflightHeaders(const QByteArray& origin) const;

    // Adds name to the Vary field of the headers (the one field, comma
    // separated).
    static void addVary(Headers& headers, const QByteArray& name);

private:
    // For a listed origin: Access-Control-Allow-Origin, then these headers;
    // none for any other origin.
    Headers forListed(const QByteArray& origin, const Headers& more) const;

    QSet<QString> allowed; // canonical forms
};
