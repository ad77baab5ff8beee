#pragma once
// GET /metrics: the daemon's figures in the Prometheus text format (0.0.4)
// for admin sessions and for scrapers that present the configured token.

#include "httpmessage.h"
#include "requestmetrics.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

// Where the figures beyond the requests come from; each is asked when the
// page is made. A missing one is left out.
struct MetricsSources
{
    std::function<int()> cameraStreams;  // live camera streams open
    std::function<int()> readingStreams; // live reading streams open
    std::function<bool()> robotConnected;
    std::function<quint64()> loginFailures;
};

// The token a scraper sends as "Authorization: Bearer TOKEN" (Metrics/token).
// Only a digest of it is kept, and presented tokens are compared by digest in
// constant time, so that neither the token's text nor its length shows in
// the time an answer takes.
class BearerToken
{
public:
    // An empty token admits no one.
    explicit BearerToken(const QString& token);

    bool isSet() const { return set; }
    // True when the value of an Authorization header is "Bearer " and the
    // token (the scheme in any case).
    bool admits(const QString& authorization) const;

private:
    bool set = false;
    QByteArray digest;
};

class MetricsPage
{
public:
    MetricsPage(std::shared_ptr<const RequestMetrics> requests, MetricsSources sources);

    QByteArray text() const;
    // 200, "text/plain; version=0.0.4; charset=utf-8".
    HttpReply reply() const;

private:
    std::shared_ptr<const RequestMetrics> requests;
    MetricsSources sources;
};
