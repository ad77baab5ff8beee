/*
 * Builds the Prometheus metrics page and checks the bearer token of scrapers. MetricsPage::text()
 * gathers the request metrics, the figures of the sources that are set and the process figures in
 * one buffer, which reply() wraps as a 200. BearerToken hashes the configured token once, at
 * construction; admits() hashes what a request presents the same way and compares the two digests.
 */
#include "metricspage.h"

#include "processfigures.h"

#include <sodium.h>

namespace {

// Unkeyed hash of fixed length, so the comparison in admits() covers equally many bytes however
// long the presented token is.
QByteArray tokenDigest(const QByteArray& token)
{
    QByteArray digest(crypto_generichash_BYTES, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), size_t(digest.size()),
                       reinterpret_cast<const unsigned char*>(token.constData()), size_t(token.size()), nullptr, 0);
    return digest;
}

void header(QByteArray& out, const char* name, const char* type, const char* help)
{
    out += QByteArray("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

} // namespace

BearerToken::BearerToken(const QString& token)
{
    // sodium_init() returns 1 when the library is already initialised, so only a negative result
    // is a failure; the object then stays unset and admits() refuses everyone.
    if (sodium_init() < 0 || token.isEmpty()) {
        return;
    }
    set = true;
    digest = tokenDigest(token.toUtf8());
}

bool BearerToken::admits(const QString& authorization) const
{
    // Must come before the comparison: an unset digest is empty, and comparing zero bytes would
    // count as a match.
    if (!set) {
        return false;
    }
    static const QString scheme = QStringLiteral("bearer ");
    const QString value = authorization.trimmed();
    if (!value.startsWith(scheme, Qt::CaseInsensitive)) {
        return false;
    }
    // Extra blanks around the token are dropped: "BEARER  abc " is hashed as "abc".
    const QByteArray presented = tokenDigest(value.mid(scheme.size()).trimmed().toUtf8());
    return sodium_memcmp(presented.constData(), digest.constData(), size_t(digest.size())) == 0;
}

MetricsPage::MetricsPage(std::shared_ptr<const RequestMetrics> requests, MetricsSources sources)
    : requests(std::move(requests))
    , sources(std::move(sources))
{
}

QByteArray MetricsPage::text() const
{
    QByteArray out;
    out.reserve(16 * 1024);
    if (requests) {
        requests->write(out);
    }
    if (sources.cameraStreams || sources.readingStreams) {
        // Both kinds are samples of one metric, whose HELP and TYPE lines may appear only once.
        header(out, "varnod_streams_open", "gauge", "Live streams open, by kind.");
        if (sources.cameraStreams) {
            out += "varnod_streams_open{kind=\"camera\"} " + QByteArray::number(sources.cameraStreams()) + "\n";
        }
        if (sources.readingStreams) {
            out += "varnod_streams_open{kind=\"readings\"} " + QByteArray::number(sources.readingStreams()) + "\n";
        }
    }
    if (sources.robotConnected) {
        header(out, "varnod_robot_connected", "gauge", "1 while varnod is connected to the robot's RPC server.");
        out += QByteArray("varnod_robot_connected ") + (sources.robotConnected() ? "1" : "0") + "\n";
    }
    if (sources.loginFailures) {
        header(out, "varnod_login_failures_total", "counter",
               "Logins refused: wrong passwords, and logins refused while their address was locked out or the checks "
               "were busy.");
        out += "varnod_login_failures_total " + QByteArray::number(sources.loginFailures()) + "\n";
    }
    writeProcessFigures(out);
    return out;
}

HttpReply MetricsPage::reply() const
{
    return HttpReply::text(200, text(), QStringLiteral("text/plain; version=0.0.4"));
}
