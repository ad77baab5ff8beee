#pragma once

#include "querymap.h"
#include "streamhub.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <functional>
#include <vector>

// The robot's readings as server-sent events (GET /data/stream): for each
// topic the viewer asks for, "id: N", "event: TOPIC" and "data: VALUE", N
// numbering the events the daemon makes (ascending in every stream, for
// EventSource's lastEventId; a stream that reconnects starts again with
// every topic's current value, so the id asks for nothing), VALUE being
// what the topic's read answers, as compact JSON (for a topic whose read
// answers a text, a JSON string of it). A topic's first event comes at once, later ones
// when its value changes, at most once per tick (10 a second, the rate at
// which the robot library delivers readings); a viewer that
// reads slowly gets the newest value of each topic.
class ReadingStreams : public StreamHub
{
public:
    struct Topic
    {
        QString name;
        std::function<QByteArray()> read; // the topic's read, as for its GET
        bool text = false;                // the read answers a text, not JSON
        // Optional: the read's value as compact JSON, written as such; taken
        // instead of read (whose answer is then never made nor compacted).
        std::function<QByteArray()> compactRead = {};
    };

    // Who keeps the time: the streams' own thread, which ticks 10 times a
    // second, or the owner, which calls tick() itself (varnod: the timer that
    // pumps the robot library, right after each pump, so that taking the
    // readings costs no wake-up of a thread of its own).
    enum class Ticks { OwnThread, Owner };

    ReadingStreams(StreamLimit& limit, std::vector<Topic> topics, Ticks ticks = Ticks::OwnThread);
    ~ReadingStreams() override;

    // The reply of a stream request with the query parameter "topics" (names
    // separated by commas; absent or empty: every topic): the stream, 400 for
    // an unknown topic, or 503 when too many streams are open. guest: the
    // caller is a guest (see StreamLimit).
    HttpReply open(const QueryMap& query, bool guest);

    // A read's answer as the compact JSON value of an event: a JSON answer
    // (as the reads write it) without the blanks and line breaks outside its
    // strings, nothing as null; a text as a JSON string.
    static QByteArray compactValue(const QByteArray& answer, bool text);

protected:
    void produce(const QSet<QString>& wanted) override;
    QByteArray greeting(const QSet<QString>& keys) override;
    QByteArray heartbeat() override;

private:
    // What a topic was last sent as: its read's answer and the event's value.
    struct Record
    {
        QByteArray answer;
        QByteArray value;
        bool known = false;
    };

    // Reads the topic now and records its value; true when it differs from
    // the one recorded (or none was).
    bool refresh(const Topic& topic);
    // The event of a topic's value, under the next id.
    QByteArray nextEvent(const QString& topic, const QByteArray& value);

    const std::vector<Topic> topics;
    // Per topic; produce() and greeting() keep it, which the hub never runs
    // at the same time.
    QMap<QString, Record> records;
    quint64 lastId = 0; // the id of the last event made; kept like records
};
