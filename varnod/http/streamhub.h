#pragma once
// Live replies that many viewers keep open: one thread makes each new piece
// of data once and hands it to every viewer that wants it. A viewer that
// reads slowly holds at most one piece per key (the newest wins); one that
// went away is dropped with everything it held.

#include "httpmessage.h"
#include "streamlimit.h"

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QSet>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

class StreamHub
{
public:
    // tickInterval: how often the hub's own thread (start()) looks for new
    // data while viewers exist.
    StreamHub(StreamLimit& limit, std::chrono::milliseconds tickInterval);
    virtual ~StreamHub();
    StreamHub(const StreamHub&) = delete;
    StreamHub& operator=(const StreamHub&) = delete;

    // Ends every stream; streams asked for later are refused. At shut-down.
    void closeAll();
    // Ends every stream and the thread, and waits for a tick that runs now:
    // no more data is looked for (before the objects the data comes from
    // go). Subclasses call it first in their destructor; later calls change
    // nothing.
    void stop();

    int viewerCount() const;

    // One tick: looks for new data for the viewers there are (produce()) and
    // writes it, with the heartbeats due. The hub's own thread calls it; the
    // owner of a hub that was never started calls it instead, on a thread of
    // its choosing, never two at once. Does nothing without viewers or after
    // stop().
    void tick();

protected:
    // Starts the hub's own thread, which ticks every tickInterval; the last
    // step of the constructor of a subclass that keeps its own time.
    void start();

    // A reply that opens a stream with this content type for a viewer of the
    // keys, or 503 (with Retry-After) when too many streams are open; guest:
    // the viewer counts against the guests' share (see StreamLimit). The
    // reply's place is taken now and given back when its sink ends; a sink
    // that has ended when it is handed over gives it back at once.
    HttpReply open(const QString& contentType, const QSet<QString>& keys, bool guest);

    // Called once per tick while viewers exist: looks for
    // new data and hands it on with publish(). wanted: the keys some viewer
    // wants.
    virtual void produce(const QSet<QString>& wanted) = 0;
    // What a new viewer of the keys gets first (may be empty). Called on
    // the thread that opens the stream, without the hub's lock, but never
    // while produce() runs, and no tick passes between a viewer's greeting
    // and its joining: what produce() publishes next reaches it.
    virtual QByteArray greeting(const QSet<QString>& keys) = 0;
    // Written to a viewer that got nothing for a second, so that a viewer
    // that went away is noticed and proxies keep the stream open.
    virtual QByteArray heartbeat() = 0;

    // Hands bytes of a key to every viewer of it (written at the end of the
    // tick, in the order published; a viewer that lags keeps only the newest
    // of each key).
    void publish(const QString& key, const QByteArray& bytes);

private:
    struct Viewer
    {
        std::shared_ptr<StreamSink> sink;
        QSet<QString> keys;
        // Newest per key while the viewer lags, in the order they were
        // published (so events keep their order, and their ids ascend).
        std::vector<std::pair<QString, QByteArray>> waiting;
        std::chrono::steady_clock::time_point lastWrite;
        bool guest = false; // taken from the guests' share of the limit
    };

    void run();
    // Under the lock: writes what waits once the viewer has taken the last.
    void flush(Viewer& viewer, std::chrono::steady_clock::time_point now);
    void write(Viewer& viewer, const QByteArray& bytes, std::chrono::steady_clock::time_point now);

    StreamLimit& limit;
    const std::chrono::milliseconds tickInterval;
    mutable std::mutex mutex;
    // Held while a tick or a greeting runs; taken before mutex.
    std::mutex producing;
    std::condition_variable wake;
    std::list<Viewer> viewers;
    // Made again under the lock whenever viewers come or go: the keys some
    // viewer wants, and the viewers of each key.
    void viewersChanged();
    QSet<QString> wantedKeys;
    QHash<QString, std::vector<Viewer*>> viewersByKey;
    bool stopping = false;
    bool closed = false;
    std::thread thread;
};
