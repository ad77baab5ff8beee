/*
 * Decides whether a request may proceed given the web site it comes from. The constructor reduces
 * the configured origins to one canonical form, and allows() reduces the request's Origin header
 * the same way, so the comparison is plain set membership. A request that names no origin and is
 * not marked cross-site passes. Refusals go to logRefusal(), which reports a given origin text at
 * most once.
 */
#include "origincheck.h"

#include "log.h"
#include "logtext.h"

#include <QUrl>

using zor::kestro::daemons::logMessage;
using zor::kestro::daemons::logSafe;

namespace {

// Origins logged at most; further ones are refused without a log line, so a
// client cannot grow the set without bound.
constexpr int maxLoggedOrigins = 64;

int defaultPort(const QString& scheme)
{
    return scheme == QLatin1String("https") ? 443 : 80;
}

} // namespace

OriginCheck::OriginCheck(const QString& scheme, const QStringList& allowedOrigins)
    : scheme(scheme.toLower())
{
    for (const QString& origin : allowedOrigins) {
        const QString form = canonical(origin.trimmed());
        // Unusable entries are dropped, so the empty string canonical() returns on failure never
        // matches the set.
        if (!form.isEmpty()) {
            allowed.insert(form);
        }
    }
}

QString OriginCheck::canonical(const QString& origin)
{
    const QUrl url(origin, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        || url.host().isEmpty() || !url.userInfo().isEmpty() || !(url.path().isEmpty() || url.path() == "/")
        || url.hasQuery() || url.hasFragment()) {
        return QString();
    }
    QString host = url.host(QUrl::FullyEncoded).toLower();
    // host() returns an IPv6 address without brackets; they are restored to keep its colons apart
    // from the port.
    if (host.contains(QLatin1Char(':'))) {
        host = "[" + host + "]";
    }
    return QString("%1://%2:%3").arg(scheme, host).arg(url.port(defaultPort(scheme)));
}

bool OriginCheck::allows(const HttpRequest& request) const
{
    const QString fetchSite = request.header(QStringLiteral("Sec-Fetch-Site")).trimmed();
    const QString origin = request.header(QStringLiteral("Origin")).trimmed();
    if (fetchSite.compare(QLatin1String("cross-site"), Qt::CaseInsensitive) != 0) {
        if (origin.isEmpty()) {
            return true;
        }
        const QString form = canonical(origin);
        if (!form.isEmpty()) {
            if (allowed.contains(form)) {
                return true;
            }
            const QString host = request.header(QStringLiteral("Host")).trimmed();
            if (!host.isEmpty() && form == canonical(scheme + "://" + host)) {
                return true;
            }
        }
    } else if (allowed.contains(canonical(origin))) {
        return true;
    }
    logRefusal(origin.isEmpty() ? QStringLiteral("(no origin, cross-site)") : origin);
    return false;
}

void OriginCheck::logRefusal(const QString& origin) const
{
    {
        // Guards the set only; the lock is released before the message is written.
        std::lock_guard<std::mutex> locker(mutex);
        if (logged.contains(origin) || logged.size() >= maxLoggedOrigins) {
            return;
        }
        logged.insert(origin);
    }
    logMessage(QString("Error: OriginCheck::allows - Refused writes from the web site %1").arg(logSafe(origin)), 0);
}
