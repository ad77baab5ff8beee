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
#include <stdexcept>
#include <type_traits>
#include <vector>

class ScriptRunner;

// The JSON interface under /data: its routes, in the order in which they are
// searched, and the reading streams fed by the reads they mark. A read always
// answers 200 (an empty body when refused or unknown); a write answers 200 or
// 400 by its result, with the body the write gives back.
class DataHandler
{
public:
    // The completion of a read that finishes later, on any thread: its JSON
    // text.
    using ReadDone = std::function<void(const QByteArray& body)>;
    // The completion of a write that finishes later, on any thread: its
    // result and the body to send back.
    using WriteDone = std::function<void(bool ok, const QByteArray& reply)>;

    // Creates the program runner and the reading streams (whose live viewers
    // count against limit).
    DataHandler(const VarnodOptions& options, StreamLimit& limit);
    // Deletes the program runner.
    ~DataHandler();
    DataHandler(const DataHandler&) = delete;
    DataHandler& operator=(const DataHandler&) = delete;

    // The /data routes: the reads, then "/data" (any other read), then the
    // writes, then any other write.
    std::vector<Route> routes() const { return rows; }

    // Ends the reading streams and stops feeding them (at shut-down, before
    // the robot objects go).
    void stopStreams();

    // Takes the readings for the live reading streams and writes what
    // changed. The streams keep no time of their own: the owner calls this
    // 10 times a second, on one thread.
    void tickReadingStreams();

    // Live reading streams open now.
    int readingStreamCount() const;

    // The queue of requests that take much CPU, for routes of other parts.
    WorkQueue* heavyWorkQueue() const { return heavyWork.get(); }

private:
    std::vector<Route> table();

    const VarnodOptions options;
    ScriptRunner* scriptRunner = nullptr; // the program runner, owned
    // Requests that take much CPU are served here, not on the HTTP workers.
    std::unique_ptr<WorkQueue> heavyWork;
    const std::vector<Route> rows;
    // GET /data/stream: the readings as server-sent events, the topics those
    // that rows mark.
    std::unique_ptr<ReadingStreams> readingStreams;
};

// One row of the route table, described by named setters and finished by
// answer(action). What the action takes and gives back decides how the row
// answers:
//
// The /data interface, which logs each request ("DataHandler::data with
// path ...", "DataHandler::setData with path ... and data ...") and answers
// JSON:
//   QByteArray()                        a read, answered at once; only this
//                                       form can be a stream topic
//   QByteArray(const RouteCall&)        a read, answered at once
//   void(const RouteCall&, ReadDone)    a read, answered later
//   bool(const QByteArray& body)        a write: 200 or 400 by its result
//   bool(const QByteArray& body, QByteArray& reply)
//                                       a write that gives a body back
//   void(const RouteCall&, WriteDone)   a write, answered later
// Any other route:
//   HttpReply(const RouteCall&)         the reply, sent at once
//   void(const RouteCall&)              answers through call.responder,
//                                       at once or later
// A form that does not fit the row's method is refused with
// std::logic_error when the table is built.
class RouteBuilder
{
public:
    RouteBuilder(RouteMethod method, const QString& path);

    // Matches every path that begins with the path.
    RouteBuilder& prefix();
    // The least role the caller must hold; a caller below it goes on to the
    // next row that matches.
    RouteBuilder& least(AccessManager::Role role);
    // The body (of a write) or the reply carries a password or a key: it is
    // never logged, whatever row of the path serves the request.
    RouteBuilder& secretBody();
    RouteBuilder& secretReply();
    // Answers what no earlier row of its method takes; no endpoint of its
    // own.
    RouteBuilder& fallback();
    // The read answers one of the robot's information texts: its GET
    // answers the text's JSON value (see asJsonValue), a stream a JSON
    // string of it.
    RouteBuilder& text();
    // The reading stream publishes the read as the topic name, at place in
    // every tick (topics go in ascending places).
    RouteBuilder& topic(const QString& name, int place);
    // The same, with a read of the value as compact JSON, written as such
    // (the stream then never makes the indented answer nor compacts it).
    RouteBuilder& topic(const QString& name, int place, std::function<QByteArray()> compactRead);

    template <typename Action>
    Route answer(Action action) const;

    // The interface's answer to a path it does not know, or a role too low:
    // a read logs "invalid -- PATH" and gets 200 with an empty body; a write
    // logs "Error: DataHandler::setData with path PATH" and gets 400, its
    // body never read.
    Route answerUnknown() const;

private:
    using Call = const RouteCall&;

    // Whether the action, called with args, gives back a Result.
    template <typename Result, typename Action, typename... Args>
    static constexpr bool gives()
    {
        if constexpr (std::is_invocable_v<Action, Args...>) {
            return std::is_same_v<std::invoke_result_t<Action, Args...>, Result>;
        } else {
            return false;
        }
    }

    Route jsonRead(std::function<QByteArray(Call)> serve, std::function<QByteArray()> bare) const;
    Route jsonReadLater(std::function<void(Call, DataHandler::ReadDone)> serve) const;
    Route jsonWrite(std::function<bool(const QByteArray&, QByteArray&)> serve) const;
    Route jsonWriteLater(std::function<void(Call, DataHandler::WriteDone)> serve) const;
    Route own(Route::Action action) const;
    // The row so far, checked for the method an answer form belongs to.
    Route row(std::optional<RouteMethod> formMethod) const;
    // Refuses the row being built with std::logic_error, saying why.
    [[noreturn]] void refuse(const char* why) const;

    Route base;
    bool answersText = false;
    std::optional<QString> topicName;
    int topicPlace = 0;
    std::function<QByteArray()> topicCompactRead;
};

// The builders of the three methods varnod routes.
namespace route {
inline RouteBuilder get(const QString& path) { return RouteBuilder(RouteMethod::Read, path); }
// PUT or POST.
inline RouteBuilder write(const QString& path) { return RouteBuilder(RouteMethod::Write, path); }
inline RouteBuilder remove(const QString& path) { return RouteBuilder(RouteMethod::Delete, path); }
} // namespace route

template <typename Action>
Route RouteBuilder::answer(Action action) const
{
    if constexpr (gives<QByteArray, Action>()) {
        return jsonRead([action](Call) { return action(); }, action);
    } else if constexpr (gives<QByteArray, Action, Call>()) {
        return jsonRead(std::move(action), nullptr);
    } else if constexpr (gives<void, Action, Call, DataHandler::ReadDone>()) {
        return jsonReadLater(std::move(action));
    } else if constexpr (gives<bool, Action, const QByteArray&>()) {
        return jsonWrite([action](const QByteArray& body, QByteArray&) { return action(body); });
    } else if constexpr (gives<bool, Action, const QByteArray&, QByteArray&>()) {
        return jsonWrite(std::move(action));
    } else if constexpr (gives<void, Action, Call, DataHandler::WriteDone>()) {
        return jsonWriteLater(std::move(action));
    } else if constexpr (gives<HttpReply, Action, Call>()) {
        return own([action](Call call) { call.responder.send(action(call)); });
    } else if constexpr (gives<void, Action, Call>()) {
        return own(std::move(action));
    } else {
        static_assert(!std::is_same_v<Action, Action>, "the action has none of the forms a route answers by");
    }
}
