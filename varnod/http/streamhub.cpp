/*
 * Fans produced data out to the open streams that want its key. A tick copies the wanted keys,
 * lets produce() queue pieces for each viewer through publish(), then drops ended viewers and
 * writes to the others. Two locks order this: producing is held for a whole tick or greeting,
 * mutex for the viewer state, and whoever needs both takes producing first. A slot of the shared
 * limit is taken before its viewer exists and given back once, by whichever path closes, drops or
 * turns away the stream.
 */
#include "streamhub.h"

#include <algorithm>

namespace {

using Clock = std::chrono::steady_clock;

// A viewer that got nothing for this long gets the heartbeat.
constexpr auto heartbeatInterval = std::chrono::seconds(1);

} // namespace

StreamHub::StreamHub(StreamLimit& limit, std::chrono::milliseconds tickInterval)
    : limit(limit)
    , tickInterval(tickInterval)
{
}

StreamHub::~StreamHub() = default;

void StreamHub::start()
{
    thread = std::thread([this] { run(); });
}

void StreamHub::stop()
{
    closeAll();
    {
        std::lock_guard<std::mutex> locker(mutex);
        // Set under the mutex, so that run() cannot find the flag false, miss the notification and
        // then sleep without end for lack of viewers.
        stopping = true;
    }
    wake.notify_all();
    // Not joinable when start() was never called or an earlier stop() has joined it.
    if (thread.joinable()) {
        thread.join();
    }
    // A tick that the owner runs on a thread of its own ends first; any
    // later one finds the hub stopped.
    std::lock_guard<std::mutex> turn(producing);
}

void StreamHub::closeAll()
{
    std::lock_guard<std::mutex> locker(mutex);
    // Stays set: an open() whose sink arrives later finds it under the same lock and closes that
    // sink itself.
    closed = true;
    for (Viewer& viewer : viewers) {
        viewer.sink->close();
        limit.release(viewer.guest);
    }
    viewers.clear();
    viewersChanged();
}

void StreamHub::viewersChanged()
{
    // viewersByKey points into the list. List nodes keep their address when others come or go, but
    // an erased viewer's pointers dangle until this has run, so it must follow each change before
    // the lock is let go.
    wantedKeys.clear();
    viewersByKey.clear();
    for (Viewer& viewer : viewers) {
        wantedKeys.unite(viewer.keys);
        for (const QString& key : viewer.keys) {
            viewersByKey[key].push_back(&viewer);
        }
    }
}

int StreamHub::viewerCount() const
{
    std::lock_guard<std::mutex> locker(mutex);
    return int(viewers.size());
}

HttpReply StreamHub::open(const QString& contentType, const QSet<QString>& keys, bool guest)
{
    {
        std::lock_guard<std::mutex> locker(mutex);
        if (closed) {
            return HttpReply::text(503, QByteArrayLiteral("Too many streams are open"), QStringLiteral("text/plain"));
        }
        // Counted when the reply is made, not when its sink arrives, so replies still on their way
        // to opening hold their slots too.
        if (!limit.take(guest)) {
            HttpReply busy =
                HttpReply::text(503, QByteArrayLiteral("Too many streams are open"), QStringLiteral("text/plain"));
            busy.headers.append({QByteArrayLiteral("Retry-After"), QByteArray::number(StreamLimit::retryAfterSeconds)});
            return busy;
        }
    }
    // Keys and guest flag are copied, but the hub is captured by pointer and must still exist when
    // the sink is handed over.
    HttpReply reply = HttpReply::stream(contentType, [this, keys, guest](const std::shared_ptr<StreamSink>& sink) {
        if (sink->hasEnded()) {
            // No body goes out (a HEAD, or a viewer gone before the head was
            // sent): the place is free again at once.
            limit.release(guest);
            return;
        }
        {
            // No tick between the greeting and the joining: a change that
            // produce() finds after the greeting reaches this viewer too.
            std::lock_guard<std::mutex> turn(producing);
            const QByteArray first = greeting(keys);
            std::lock_guard<std::mutex> locker(mutex);
            // The hub may have closed since the reply was made; the sink is then closed and the
            // slot returned below.
            if (!closed) {
                viewers.push_back(Viewer{sink, keys, {}, Clock::now(), guest});
                viewersChanged();
                if (!first.isEmpty()) {
                    write(viewers.back(), first, Clock::now());
                }
                // Ends the unbounded wait in run() when this is the first viewer.
                wake.notify_all();
                return;
            }
        }
        sink->close();
        limit.release(guest);
    });
    reply.headers.append({QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache")});
    return reply;
}

void StreamHub::publish(const QString& key, const QByteArray& bytes)
{
    // Written at the end of the tick, with everything else of the tick, in
    // one write per viewer; every viewer shares the same bytes.
    std::lock_guard<std::mutex> locker(mutex);
    const auto found = viewersByKey.constFind(key);
    if (found == viewersByKey.constEnd()) {
        return;
    }
    for (Viewer* viewer : *found) {
        auto& waiting = viewer->waiting;
        // The older piece is removed and the new one appended, not replaced in place: a1, b1
        // followed by a2 leaves b1, a2, the order of publishing.
        waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                     [&key](const std::pair<QString, QByteArray>& piece) {
                                         return piece.first == key;
                                     }),
                      waiting.end());
        waiting.emplace_back(key, bytes);
    }
}

void StreamHub::write(Viewer& viewer, const QByteArray& bytes, Clock::time_point now)
{
    viewer.sink->write(bytes);
    viewer.lastWrite = now;
}

void StreamHub::flush(Viewer& viewer, Clock::time_point now)
{
    // While earlier bytes are pending the pieces stay queued, where publish() can still replace
    // them; the next tick tries again.
    if (viewer.waiting.empty() || viewer.sink->pending() > 0) {
        return;
    }
    std::vector<QByteArray> pieces;
    pieces.reserve(viewer.waiting.size());
    for (auto& piece : viewer.waiting) {
        pieces.push_back(std::move(piece.second));
    }
    viewer.waiting.clear();
    viewer.sink->writePieces(pieces);
    viewer.lastWrite = now;
}

void StreamHub::run()
{
    std::unique_lock<std::mutex> locker(mutex);
    for (;;) {
        // A new viewer's notification does not shorten this wait, as only stopping ends it early.
        wake.wait_for(locker, tickInterval, [this] { return stopping; });
        if (stopping) {
            return;
        }
        if (viewers.empty()) {
            // No ticks run without viewers. After waking, the loop starts over, so a full interval
            // passes before the first tick.
            wake.wait(locker, [this] { return stopping || !viewers.empty(); });
            continue;
        }
        // tick() takes producing and then mutex; keeping mutex here would deadlock.
        locker.unlock();
        tick();
        locker.lock();
    }
}

void StreamHub::tick()
{
    std::lock_guard<std::mutex> turn(producing);
    QSet<QString> wanted;
    {
        std::lock_guard<std::mutex> locker(mutex);
        if (stopping || viewers.empty()) {
            return;
        }
        wanted = wantedKeys;
    }
    // Runs without mutex, because publish() locks it and it is not recursive.
    produce(wanted);
    const QByteArray beat = heartbeat();
    std::lock_guard<std::mutex> locker(mutex);
    const auto now = Clock::now();
    bool gone = false;
    for (auto it = viewers.begin(); it != viewers.end();) {
        if (it->sink->hasEnded()) {
            limit.release(it->guest);
            it = viewers.erase(it);
            gone = true;
            continue;
        }
        flush(*it, now);
        // A flush just above has set lastWrite to now, so data and heartbeat never go out in the
        // same tick. A lagging viewer gets no beat, which keeps beats from piling up in its sink.
        if (now - it->lastWrite >= heartbeatInterval && it->sink->pending() == 0 && !beat.isEmpty()) {
            write(*it, beat, now);
        }
        ++it;
    }
    if (gone) {
        viewersChanged();
    }
}
