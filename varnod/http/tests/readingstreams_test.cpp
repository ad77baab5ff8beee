#include "qt_print.h"
#include "readingstreams.h"
#include "scriptedsink.h"
#include "waituntil.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <mutex>

namespace {

// The compact value of an answer as the reads write it (Qt's indented form)
// is what Qt writes compactly, numbers and strings untouched.
TEST(ReadingStreams, CompactValuesOfJsonAnswersAreQtsCompactForm)
{
    const QJsonDocument documents[] = {
        QJsonDocument(QJsonArray{0.1, -2.5e-7, 3, 123456789.125, 0, 7}),
        QJsonDocument(QJsonObject{{"voltage", 24.137}, {"batteryType", "lead acid \"AGM\""}, {"low", false}}),
        QJsonDocument(QJsonObject{{"text", "a\tb\nc \\ d"}, {"nested", QJsonObject{{"x", QJsonArray{}}}}}),
        QJsonDocument(QJsonArray{QJsonObject{}, QJsonArray{1, 2}, "  spaced  "}),
    };
    for (const QJsonDocument& document : documents) {
        const QByteArray indented = document.toJson(QJsonDocument::Indented);
        EXPECT_EQ(ReadingStreams::compactValue(indented, false), document.toJson(QJsonDocument::Compact))
            << indented.toStdString();
    }
    // A read without an answer (no robot object) is null.
    EXPECT_EQ(ReadingStreams::compactValue(QByteArray(), false), "null");
}

TEST(ReadingStreams, TextAnswersBecomeJsonStrings)
{
    struct Case
    {
        QByteArray answer;
        QByteArray value;
    } cases[] = {
        {"firmware 1.4", R"("firmware 1.4")"},
        {"{\"looks\": \"like json\"}", R"("{\"looks\": \"like json\"}")"},
        {"two\nlines", R"("two\nlines")"},
        {"", R"("")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadingStreams::compactValue(c.answer, true), c.value) << c.answer.toStdString();
    }
}

// Readings whose answers the test sets. Every read is counted, so that the
// test knows when the streams have looked again.
class Readings
{
public:
    void set(const QString& topic, const QByteArray& answer)
    {
        std::lock_guard<std::mutex> locker(mutex);
        answers[topic] = answer;
    }

    // Odometry, bumper and a scanner that never answers.
    std::vector<ReadingStreams::Topic> topics()
    {
        std::vector<ReadingStreams::Topic> list;
        for (const char* name : {"odometry", "bumper", "scan0"}) {
            list.push_back({name, [this, name] { return read(name); }});
        }
        return list;
    }

    // Waits until the streams have read the odometry on n more ticks, so
    // that what the earlier ticks found has been written.
    bool waitTicks(int n)
    {
        const int start = readsOf("odometry");
        return testsupport::waitUntil([&] { return readsOf("odometry") > start + n; }, 10000);
    }

    int readsOf(const QString& topic)
    {
        std::lock_guard<std::mutex> locker(mutex);
        return reads.value(topic);
    }

private:
    QByteArray read(const QString& topic)
    {
        std::lock_guard<std::mutex> locker(mutex);
        reads[topic] += 1;
        return answers.value(topic);
    }

    std::mutex mutex;
    QMap<QString, QByteArray> answers;
    QMap<QString, int> reads;
};

std::shared_ptr<ScriptedSink> watch(ReadingStreams& streams, const QString& topics)
{
    HttpReply reply = streams.open(QueryMap{{"topics", topics}}, false);
    EXPECT_EQ(reply.status, 200);
    auto sink = std::make_shared<ScriptedSink>(true);
    if (reply.kind == HttpReply::Body::Stream) {
        reply.streamOpened(sink);
    }
    return sink;
}

// What a viewer was sent, without the events' id lines; fails the test
// unless every event has an id above the one before.
QList<QByteArray> withoutIds(const QList<QByteArray>& written)
{
    static const QRegularExpression idLine(QStringLiteral("^id: (\\d+)\n"), QRegularExpression::MultilineOption);
    QList<QByteArray> plain;
    qulonglong last = 0;
    for (const QByteArray& piece : written) {
        const QString text = QString::fromUtf8(piece);
        auto ids = idLine.globalMatch(text);
        while (ids.hasNext()) {
            const qulonglong id = ids.next().captured(1).toULongLong();
            EXPECT_GT(id, last) << text.toStdString();
            last = id;
        }
        EXPECT_EQ(text.count(QStringLiteral("event: ")), text.count(idLine)) << text.toStdString();
        plain.append(QString(text).remove(idLine).toUtf8());
    }
    return plain;
}

// Each viewer gets every topic's value at once and later only its changes:
// no second event for a value that stayed, nor for one a viewer got in its
// first events, nor for a topic without an answer.
TEST(ReadingStreams, AViewerGetsEachValueOnceAndThenOnlyItsChanges)
{
    Readings readings;
    readings.set("odometry", "[\n    1,\n    2\n]\n");
    readings.set("bumper", "{\n    \"hit\": false\n}\n");
    StreamLimit limit(4);
    ReadingStreams streams(limit, readings.topics());

    const auto first = watch(streams, "odometry,bumper,scan0");
    EXPECT_EQ(first->written(),
              QList<QByteArray>({"id: 1\nevent: odometry\ndata: [1,2]\n\n"
                                 "id: 2\nevent: bumper\ndata: {\"hit\":false}\n\n"
                                 "id: 3\nevent: scan0\ndata: null\n\n"}));
    ASSERT_TRUE(readings.waitTicks(3));
    EXPECT_EQ(first->written().size(), 1);

    readings.set("bumper", "{\n    \"hit\": true\n}\n");
    ASSERT_TRUE(testsupport::waitUntil([&] { return first->written().size() >= 2; }, 10000));
    const auto second = watch(streams, "odometry,bumper");
    ASSERT_TRUE(readings.waitTicks(3));
    EXPECT_EQ(first->written().value(1), "id: 4\nevent: bumper\ndata: {\"hit\":true}\n\n");
    EXPECT_EQ(first->written().size(), 2);
    EXPECT_EQ(withoutIds(second->written()), QList<QByteArray>({"event: odometry\ndata: [1,2]\n\n"
                                                                "event: bumper\ndata: {\"hit\":true}\n\n"}));

    // A new viewer may find a change before the streams' next look: each
    // viewer gets it once all the same.
    readings.set("odometry", "[\n    3,\n    4\n]\n");
    const auto third = watch(streams, "odometry");
    ASSERT_TRUE(readings.waitTicks(3));
    EXPECT_EQ(withoutIds(third->written()), QList<QByteArray>({"event: odometry\ndata: [3,4]\n\n"}));
    EXPECT_EQ(withoutIds(first->written()).mid(2), QList<QByteArray>({"event: odometry\ndata: [3,4]\n\n"}));
    EXPECT_EQ(withoutIds(second->written()).mid(1), QList<QByteArray>({"event: odometry\ndata: [3,4]\n\n"}));
}

// A viewer that lags gets the newest value of each topic in the order the
// values came, so the ids it sees still ascend.
TEST(ReadingStreams, ALaggingViewerGetsTheNewestValuesInTheirOrder)
{
    Readings readings;
    readings.set("odometry", "[1]");
    readings.set("bumper", "{\"hit\":false}");
    StreamLimit limit(4);
    ReadingStreams streams(limit, readings.topics());
    HttpReply reply = streams.open(QueryMap{{"topics", "odometry,bumper"}}, false);
    ASSERT_EQ(reply.kind, HttpReply::Body::Stream);
    const auto viewer = std::make_shared<ScriptedSink>(false); // takes nothing until told
    reply.streamOpened(viewer);
    for (int i = 2; i < 6; ++i) {
        readings.set("odometry", "[" + QByteArray::number(i) + "]");
        ASSERT_TRUE(readings.waitTicks(1));
        readings.set("bumper", i % 2 ? "{\"hit\":false}" : "{\"hit\":true}");
        ASSERT_TRUE(readings.waitTicks(1));
    }
    EXPECT_EQ(viewer->written().size(), 1); // the first events, still not taken
    viewer->take();
    ASSERT_TRUE(testsupport::waitUntil([&] { return viewer->written().size() >= 2; }, 10000));
    EXPECT_EQ(withoutIds(viewer->written()).mid(1),
              QList<QByteArray>({"event: odometry\ndata: [5]\n\nevent: bumper\ndata: {\"hit\":false}\n\n"}));
}

// Streams whose owner keeps the time look at the readings only when the
// owner ticks them, and not at all once stopped.
TEST(ReadingStreams, AnOwnerThatKeepsTheTimeDecidesWhenReadingsAreTaken)
{
    Readings readings;
    readings.set("odometry", "[1]");
    StreamLimit limit(4);
    ReadingStreams streams(limit, readings.topics(), ReadingStreams::Ticks::Owner);
    const auto viewer = watch(streams, "odometry");
    ASSERT_EQ(viewer->written().size(), 1);

    readings.set("odometry", "[2]");
    // An own thread would have looked three times by now (10 a second).
    ASSERT_FALSE(testsupport::waitUntil([&] { return viewer->written().size() > 1; }, 400));
    streams.tick();
    EXPECT_EQ(withoutIds(viewer->written()).mid(1), QList<QByteArray>({"event: odometry\ndata: [2]\n\n"}));

    readings.set("odometry", "[3]");
    streams.stop();
    streams.tick();
    EXPECT_EQ(viewer->written().size(), 2);
    EXPECT_TRUE(viewer->hasEnded());
}

// A topic is read while some viewer wants it: from the tick after its
// first viewer came (or its greeting) until the tick that finds its last
// viewer gone.
TEST(ReadingStreams, OnlyTheTopicsThatViewersWantAreRead)
{
    Readings readings;
    readings.set("odometry", "[1]");
    StreamLimit limit(4);
    ReadingStreams streams(limit, readings.topics(), ReadingStreams::Ticks::Owner);
    const auto moving = watch(streams, "odometry");
    streams.tick();
    EXPECT_EQ(readings.readsOf("scan0"), 0);
    EXPECT_EQ(readings.readsOf("bumper"), 0);

    const auto scanning = watch(streams, "scan0");
    const int greeted = readings.readsOf("scan0");
    streams.tick();
    streams.tick();
    EXPECT_EQ(readings.readsOf("scan0"), greeted + 2);

    scanning->close(); // the viewer went away
    streams.tick();    // finds it gone
    const int lastRead = readings.readsOf("scan0");
    streams.tick();
    streams.tick();
    EXPECT_EQ(readings.readsOf("scan0"), lastRead);

    const auto bumping = watch(streams, "bumper");
    const int bumperGreeted = readings.readsOf("bumper");
    streams.tick();
    streams.tick();
    EXPECT_EQ(readings.readsOf("bumper"), bumperGreeted + 2);
    EXPECT_EQ(readings.readsOf("scan0"), lastRead);
    EXPECT_GE(readings.readsOf("odometry"), 5);
}

// A topic with a compact read is sent as that read gives it (nothing as
// null, once); its other read is never made.
TEST(ReadingStreams, ACompactReadIsSentAsItStands)
{
    std::mutex mutex;
    QByteArray value;
    int fullReads = 0;
    std::vector<ReadingStreams::Topic> topics{{"scan0",
                                               [&] {
                                                   std::lock_guard<std::mutex> locker(mutex);
                                                   ++fullReads;
                                                   return QByteArray("{\n}\n");
                                               },
                                               false,
                                               [&] {
                                                   std::lock_guard<std::mutex> locker(mutex);
                                                   return value;
                                               }}};
    StreamLimit limit(4);
    ReadingStreams streams(limit, topics, ReadingStreams::Ticks::Owner);
    const auto viewer = watch(streams, "scan0");
    streams.tick(); // still nothing: null, sent already
    {
        std::lock_guard<std::mutex> locker(mutex);
        value = "{\"seq\":1}";
    }
    streams.tick();
    streams.tick(); // the same value: no event
    EXPECT_EQ(withoutIds(viewer->written()),
              QList<QByteArray>({"event: scan0\ndata: null\n\n", "event: scan0\ndata: {\"seq\":1}\n\n"}));
    EXPECT_EQ(fullReads, 0);
}

// The topics may come percent-encoded, as URL libraries write a comma.
TEST(ReadingStreams, TopicsAreReadPercentDecoded)
{
    Readings readings;
    readings.set("odometry", "[1]");
    readings.set("bumper", "{}");
    StreamLimit limit(8);
    ReadingStreams streams(limit, readings.topics());
    const auto both = watch(streams, "odometry%2Cbumper");
    ASSERT_EQ(both->written().size(), 1);
    EXPECT_EQ(withoutIds(both->written()).value(0), "event: odometry\ndata: [1]\n\nevent: bumper\ndata: {}\n\n");
    struct Case
    {
        QString topics;
        int status;
    } cases[] = {
        {"odometry%2cbumper", 200},
        {"%6Fdometry", 200},
        {"odometry%2", 400},
        {"odometry%2Cnothing", 400},
        {"odometry%252Cbumper", 400},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(streams.open(QueryMap{{"topics", c.topics}}, false).status, c.status) << c.topics.toStdString();
    }
}

} // namespace
