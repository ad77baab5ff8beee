/*
 * Checks the token test that guards the metrics and the text that RequestMetrics writes. A route
 * name is first turned into a slot, answers are recorded under that slot with status and duration,
 * and write() then prints counters and duration buckets for the slots that have answers.
 */
#include "metricspage.h"

#include <gtest/gtest.h>

#include <chrono>

TEST(BearerToken, AdmitsOnlyTheConfiguredToken)
{
    const BearerToken token(QStringLiteral("s3cret-token"));
    ASSERT_TRUE(token.isSet());
    const struct
    {
        const char* header;
        // The scheme word may be in any case and have extra spaces round it, but the token has to
        // match exactly: one character less, one more or another case is refused.
        bool admitted;
    } cases[] = {
        {"Bearer s3cret-token", true},
        {"bearer s3cret-token", true},
        {"  BEARER   s3cret-token  ", true},
        {"Bearer s3cret-toke", false},
        {"Bearer s3cret-token2", false},
        {"Bearer S3CRET-TOKEN", false},
        {"Basic s3cret-token", false},
        {"s3cret-token", false},
        {"Bearer", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(token.admits(QString::fromLatin1(c.header)), c.admitted) << c.header;
    }
}

TEST(BearerToken, NoTokenAdmitsNoOne)
{
    const BearerToken none{QString()};
    EXPECT_FALSE(none.isSet());
    // Without a configured token, an empty token in the header must not count as equal to it.
    EXPECT_FALSE(none.admits(QStringLiteral("Bearer ")));
    EXPECT_FALSE(none.admits(QString()));
}

TEST(RequestMetrics, CountsByRouteAndStatusClassWithCumulativeBuckets)
{
    RequestMetrics metrics;
    const int odometry = metrics.slotOf(QStringLiteral("/data/odometry"));
    // Asking again for a known name gives the same slot, so its counts stay together.
    EXPECT_EQ(metrics.slotOf(QStringLiteral("/data/odometry")), odometry);
    // A quote and a backslash in the name must come out escaped, or they would break the label in
    // the output.
    const int quoted = metrics.slotOf(QStringLiteral("/a\"b\\c"));
    using std::chrono::milliseconds;
    metrics.record(odometry, 200, milliseconds(3));
    metrics.record(odometry, 204, milliseconds(30));
    metrics.record(odometry, 400, milliseconds(3000));
    metrics.record(quoted, 503, milliseconds(20000));
    metrics.record(metrics.unrouted(), 421, milliseconds(0));

    QByteArray out;
    metrics.write(out);
    const QString text = QString::fromUtf8(out);
    // Buckets are cumulative. Of 3 ms, 30 ms and 3000 ms, one is within 0.005, two are within 0.05
    // and all three within 5; their sum is 3.033 seconds. The 20 s answer lies above the bucket of
    // 10 and shows only in +Inf.
    for (const char* line : {
             "varnod_http_requests_total{route=\"/data/odometry\",code=\"2xx\"} 2\n",
             "varnod_http_requests_total{route=\"/data/odometry\",code=\"4xx\"} 1\n",
             "varnod_http_requests_total{route=\"/a\\\"b\\\\c\",code=\"5xx\"} 1\n",
             "varnod_http_requests_total{route=\"(none)\",code=\"4xx\"} 1\n",
             "varnod_http_request_duration_seconds_bucket{route=\"/data/odometry\",le=\"0.005\"} 1\n",
             "varnod_http_request_duration_seconds_bucket{route=\"/data/odometry\",le=\"0.025\"} 1\n",
             "varnod_http_request_duration_seconds_bucket{route=\"/data/odometry\",le=\"0.05\"} 2\n",
             "varnod_http_request_duration_seconds_bucket{route=\"/data/odometry\",le=\"2.5\"} 2\n",
             "varnod_http_request_duration_seconds_bucket{route=\"/data/odometry\",le=\"5\"} 3\n",
             "varnod_http_request_duration_seconds_bucket{route=\"/data/odometry\",le=\"+Inf\"} 3\n",
             "varnod_http_request_duration_seconds_sum{route=\"/data/odometry\"} 3.033\n",
             "varnod_http_request_duration_seconds_count{route=\"/data/odometry\"} 3\n",
             "varnod_http_request_duration_seconds_bucket{route=\"/a\\\"b\\\\c\",le=\"10\"} 0\n",
             "varnod_http_request_duration_seconds_bucket{route=\"/a\\\"b\\\\c\",le=\"+Inf\"} 1\n",
         }) {
        EXPECT_TRUE(text.contains(QString::fromUtf8(line))) << line << "\nin:\n" << text.toStdString();
    }
    // A route without answers is left out.
    metrics.slotOf(QStringLiteral("/quiet"));
    // The first page is dropped, so the check looks at what this second write gives.
    out.clear();
    metrics.write(out);
    EXPECT_FALSE(out.contains("/quiet"));
}
