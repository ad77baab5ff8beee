/*
 * Counts answered HTTP requests in one slot of atomics per route label and writes the figures as
 * Prometheus text. slotOf() builds the slot list while the routes are set up; from then on
 * record() only adds to atomics of slots that exist, so it needs no lock and may run while write()
 * reads. This holds only as long as no slot is added once requests are counted, since slotOf()
 * changes the vector and the hash without a lock. Durations are kept as plain counts per bucket
 * and a sum in nanoseconds, which write() turns into cumulative buckets and seconds.
 */
#include "requestmetrics.h"

#include <QLocale>

namespace {

// The shortest text that reads back as the same double ("0.005", not
// "0.0050000000000000001").
QByteArray number(double value)
{
    return QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
}

} // namespace

constexpr std::array<double, 11> RequestMetrics::bucketBounds;

QByteArray metricLabelValue(const QString& value)
{
    QByteArray out;
    // The text is walked as UTF-8 bytes; the bytes of a multi-byte character are never one of the
    // three ASCII characters escaped here, so they pass unchanged.
    for (const char c : value.toUtf8()) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        default: out += c;
        }
    }
    return out;
}

RequestMetrics::RequestMetrics()
{
    // The first slot made gets index 0, the one unrouted() returns, so this must come before any
    // other slotOf().
    slotOf(QStringLiteral("(none)"));
}

int RequestMetrics::slotOf(const QString& route)
{
    const auto found = byRoute.constFind(route);
    if (found != byRoute.constEnd()) {
        return *found;
    }
    // Atomics can be neither copied nor moved, so the vector holds pointers to the slots and can
    // still grow.
    auto slot = std::make_unique<Slot>();
    slot->route = route;
    counters.push_back(std::move(slot));
    const int index = int(counters.size()) - 1;
    byRoute.insert(route, index);
    return index;
}

void RequestMetrics::record(int slot, int status, std::chrono::steady_clock::duration took)
{
    if (slot < 0 || slot >= int(counters.size())) {
        slot = unrouted();
    }
    Slot& counts = *counters[size_t(slot)];
    // 404 gives 404 / 100 - 1 = 3, the "4xx" class; a status outside 100 to 599 is counted as
    // "5xx".
    const int statusClass = status >= 100 && status < 600 ? status / 100 - 1 : 4;
    counts.byClass[size_t(statusClass)].fetch_add(1, std::memory_order_relaxed);
    const double seconds = std::chrono::duration<double>(took).count();
    // A duration equal to a bound stays in that bound's bucket, as "le" demands: 0.03 s passes
    // 0.025 and stops at index 3 (0.05), while anything above 10 s ends at index 11, the extra
    // bucket.
    size_t bucket = 0;
    while (bucket < bucketBounds.size() && seconds > bucketBounds[bucket]) {
        ++bucket;
    }
    counts.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    // A negative duration adds 0, because the cast to unsigned would make a huge number of it.
    counts.nanoseconds.fetch_add(std::uint64_t(nanoseconds > 0 ? nanoseconds : 0), std::memory_order_relaxed);
}

void RequestMetrics::write(QByteArray& out) const
{
    static const char* const classNames[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
    // The format wants all samples of a metric together under its header, but the loop goes slot
    // by slot, so each metric gathers in its own buffer.
    QByteArray requests;
    QByteArray durations;
    for (const auto& slot : counters) {
        const QByteArray route = metricLabelValue(slot->route);
        std::uint64_t total = 0;
        for (size_t c = 0; c < slot->byClass.size(); ++c) {
            const std::uint64_t count = slot->byClass[c].load(std::memory_order_relaxed);
            if (count > 0) {
                requests += "varnod_http_requests_total{route=\"" + route + "\",code=\"" + classNames[c] + "\"} "
                            + QByteArray::number(quint64(count)) + "\n";
            }
            total += count;
        }
        if (total == 0) {
            continue;
        }
        // The buckets are read one by one while others count on: the
        // cumulative figures and the count are taken from the same reads,
        // so they agree with each other.
        std::uint64_t cumulative = 0;
        // Each bucket holds only its own answers, the format wants all up to the bound: counts of
        // 2, 1, 0 are written as 2, 3, 3. The last figure, "+Inf", is the count.
        for (size_t b = 0; b < slot->buckets.size(); ++b) {
            cumulative += slot->buckets[b].load(std::memory_order_relaxed);
            const QByteArray bound = b < bucketBounds.size() ? number(bucketBounds[b]) : QByteArrayLiteral("+Inf");
            durations += "varnod_http_request_duration_seconds_bucket{route=\"" + route + "\",le=\"" + bound + "\"} "
                         + QByteArray::number(quint64(cumulative)) + "\n";
        }
        durations += "varnod_http_request_duration_seconds_sum{route=\"" + route + "\"} "
                     + number(double(slot->nanoseconds.load(std::memory_order_relaxed)) / 1e9) + "\n";
        durations += "varnod_http_request_duration_seconds_count{route=\"" + route + "\"} "
                     + QByteArray::number(quint64(cumulative)) + "\n";
    }
    out += "# HELP varnod_http_requests_total HTTP requests answered, by route and class of status.\n"
           "# TYPE varnod_http_requests_total counter\n";
    out += requests;
    out += "# HELP varnod_http_request_duration_seconds Time from a request's arrival at its route to its answer.\n"
           "# TYPE varnod_http_request_duration_seconds histogram\n";
    out += durations;
}
