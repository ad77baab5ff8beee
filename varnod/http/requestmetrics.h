#pragma once
// The HTTP requests varnod has answered, per route of the route table and
// class of status, and how long the answers took, in the Prometheus text
// format. A route is the table's path (a prefix route ends in "*"), never
// the path a client sent, so that no client can make the figures grow.

#include <QByteArray>
#include <QHash>
#include <QString>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

class RequestMetrics
{
public:
    // Upper bounds of the duration histogram's buckets, in seconds.
    static constexpr std::array<double, 11> bucketBounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                         0.5,   1.0,  2.5,   5.0,  10.0};

    RequestMetrics();

    // The slot of a route's label; the same label gives the same slot. Only
    // while the route table is built, before requests are counted.
    int slotOf(const QString& route);
    // The slot of requests no route took (refused before any route, or
    // unknown).
    int unrouted() const { return 0; }

    // Counts one answer. Any thread, without a lock.
    void record(int slot, int status, std::chrono::steady_clock::duration took);

    // varnod_http_requests_total and varnod_http_request_duration_seconds;
    // routes that have answered nothing yet are left out.
    void write(QByteArray& out) const;

private:
    struct Slot
    {
        QString route;
        std::array<std::atomic<std::uint64_t>, 5> byClass{}; // 1xx to 5xx
        std::array<std::atomic<std::uint64_t>, bucketBounds.size() + 1> buckets{}; // the last: above every bound
        std::atomic<std::uint64_t> nanoseconds{0};
    };

    std::vector<std::unique_ptr<Slot>> counters;
    QHash<QString, int> byRoute;
};

// A label value of the text format: backslash, double quote and line feed
// escaped.
QByteArray metricLabelValue(const QString& value);
