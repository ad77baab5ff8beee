#include "qt_print.h"
#include "scriptedsink.h"
#include "streamhub.h"
#include "waituntil.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <utility>

namespace {

// A hub whose data the test hands in: each tick publishes the next piece
// posted, if any.
class ScriptedHub : public StreamHub
{
public:
    explicit ScriptedHub(StreamLimit& limit)
        : StreamHub(limit, std::chrono::milliseconds(5))
    {
        start();
    }
    ~ScriptedHub() override { stop(); }

    HttpReply watch(const QSet<QString>& keys) { return open(QStringLiteral("text/plain"), keys, false); }

    void post(const QString& key, const QByteArray& bytes)
    {
        std::lock_guard<std::mutex> locker(mutex);
        posted.emplace_back(key, bytes);
    }

    // Waits until every piece posted is published and the tick that published
    // the last one has written what it could (the next tick has begun).
    bool settle()
    {
        int last = -1;
        return testsupport::waitUntil([&] {
            std::lock_guard<std::mutex> locker(mutex);
            if (!posted.empty()) {
                return false;
            }
            if (last < 0) {
                last = ticks;
            }
            return ticks > last;
        }, 10000, 1);
    }

protected:
    void produce(const QSet<QString>&) override
    {
        std::pair<QString, QByteArray> next;
        {
            std::lock_guard<std::mutex> locker(mutex);
            ++ticks;
            if (posted.empty()) {
                return;
            }
            next = posted.front();
            posted.pop_front();
        }
        publish(next.first, next.second);
    }
    QByteArray greeting(const QSet<QString>&) override { return QByteArrayLiteral("hello\n"); }
    QByteArray heartbeat() override { return QByteArray(); }

private:
    std::mutex mutex;
    std::deque<std::pair<QString, QByteArray>> posted;
    int ticks = 0;
};

std::shared_ptr<ScriptedSink> openViewer(ScriptedHub& hub, bool keepsUp)
{
    HttpReply reply = hub.watch({QStringLiteral("cam")});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.kind, HttpReply::Body::Stream);
    auto sink = std::make_shared<ScriptedSink>(keepsUp);
    reply.streamOpened(sink);
    return sink;
}

// A viewer whose connection has not taken its last write gets nothing more
// until it has; then one write with the newest piece of each key, the
// older ones dropped. A viewer that keeps up gets every piece.
TEST(StreamHub, AViewerThatLagsGetsOnlyTheNewestPieceOnceItsConnectionIsFree)
{
    StreamLimit limit(2);
    ScriptedHub hub(limit);
    const std::shared_ptr<ScriptedSink> slow = openViewer(hub, false);
    const std::shared_ptr<ScriptedSink> quick = openViewer(hub, true);
    EXPECT_EQ(hub.viewerCount(), 2);
    // The two viewers hold both places of the limit: a third is refused.
    EXPECT_EQ(hub.watch({QStringLiteral("cam")}).status, 503);

    // The greeting stays pending on the slow viewer's connection.
    const QList<QByteArray> frames = {"frame 1\n", "frame 2\n", "frame 3\n"};
    for (const QByteArray& frame : frames) {
        hub.post(QStringLiteral("cam"), frame);
    }
    ASSERT_TRUE(hub.settle());
    EXPECT_EQ(slow->written(), QList<QByteArray>({"hello\n"})) << "written while the connection was busy";
    EXPECT_EQ(quick->written(), QList<QByteArray>({"hello\n"}) + frames);

    slow->take();
    EXPECT_TRUE(testsupport::waitUntil([&] { return slow->written().size() >= 2; }, 10000, 1));
    // Nothing else waited for it: the next tick writes nothing more.
    ASSERT_TRUE(hub.settle());
    EXPECT_EQ(slow->written(), QList<QByteArray>({"hello\n", "frame 3\n"}));
}

} // namespace
