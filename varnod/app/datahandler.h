#pragma once

#include "options.h"
#include "readingstreams.h"
#include "routetable.h"
#include "streamlimit.h"
#include "workqueue.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class ScriptRunner;

// The JSON interface under /data: its routes, in the order in which they are
// searched, and the two operations that every /data request passes through.
// A read always answers 200 (an empty body when refused or unknown); a write
// answers 200 or 400 by its result, with the body the write gives back.
class DataHandler
{
public:
    // Serves a read: the JSON text, or empty.
    using ReadFn = std::function<QByteArray(const RouteCall& call)>;
    // Serves a read that finishes later, on any thread: done(JSON text).
    using ReadDone = std::function<void(const QByteArray& body)>;
    using AsyncReadFn = std::function<void(const RouteCall& call, ReadDone done)>;
    // Serves a write: its result; reply receives the body to send back.
    using WriteFn = std::function<bool(const RouteCall& call, QByteArray& reply)>;
    // Serves a write that finishes later, on any thread: done(result, reply).
    using Done = std::function<void(bool ok, const QByteArray& reply)>;
    using AsyncWriteFn = std::function<void(const RouteCall& call, Done done)>;

    // Creates the program runner; live reading streams count against limit.
    DataHandler(const VarnodOptions& options, StreamLimit& limit);
    // Deletes the program runner.
    ~DataHandler();
    DataHandler(const DataHandler&) = delete;
    DataHandler& operator=(const DataHandler&) = delete;

    // The /data routes: the reads, then "/data" (any other read), then the
    // writes, then any other write.
    std::vector<Route> routes() const;

    // Ends the reading streams and stops feeding them (at shut-down, before
    // the robot objects go).
    void stopStreams();

    // Live reading streams open now.
    int readingStreamCount() const;

    // The queue of requests that take much CPU, for routes of other parts.
    WorkQueue* heavyWorkQueue() const { return heavyWork.get(); }

    // A read route served by serve; a null serve is the fallback that logs
    // "invalid -- path".
    static Route readRoute(const QString& path, bool prefix, AccessManager::Role minRole, ReadFn serve,
                           bool secretReply = false);
    static Route asyncReadRoute(const QString& path, bool prefix, AccessManager::Role minRole, AsyncReadFn serve,
                                bool secretReply = false);
    // A write route served by serve; a null serve is the fallback that logs
    // the unknown path and fails.
    static Route writeRoute(const QString& path, bool prefix, AccessManager::Role minRole, WriteFn serve,
                            bool secretBody = false);
    static Route asyncWriteRoute(const QString& path, AccessManager::Role minRole, AsyncWriteFn serve,
                                 bool secretBody = false);

    // Logs the read, serves it and replies (a null serve: the path is
    // unknown or the role too low).
    static void data(const RouteCall& call, const AsyncReadFn& serve);
    // Logs the write (not its body when secret), refuses a body with a
    // repeated container key, serves it and replies (a null serve: the path
    // is unknown or the role too low).
    static void setData(const RouteCall& call, const AsyncWriteFn& serve);

private:
    // The log line of a read; the reply to a read with its body (logged at
    // level 3 unless secret).
    static void logRead(const RouteCall& call);
    static void replyToRead(const Responder& responder, bool secretReply, const QByteArray& body);
    // A read row of the table, without its action.
    static Route readRow(const QString& path, bool prefix, AccessManager::Role minRole, bool secretReply);

    const VarnodOptions options;
    ScriptRunner* scriptRunner = nullptr; // the program runner, owned
    // Requests that take much CPU are served here, not on the HTTP workers.
    std::unique_ptr<WorkQueue> heavyWork;
    // GET /data/stream: the readings as server-sent events.
    std::unique_ptr<ReadingStreams> readingStreams;
};
