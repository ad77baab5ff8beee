#include "readingstreams.h"

#include "jsontext.h"
#include "staticfiles.h"

#include <QStringList>

namespace {

// One event per topic and tick at most: 10 a second. The robot library
// delivers its readings 10 times a second; looking more often would find
// the same values and cost the CPU for nothing.
constexpr std::chrono::milliseconds readingTick(100);

} // namespace

ReadingStreams::ReadingStreams(StreamLimit& limit, std::vector<Topic> topics, Ticks ticks)
    : StreamHub(limit, readingTick)
    , topics(std::move(topics))
{
    if (ticks == Ticks::OwnThread) {
        start();
    }
}

ReadingStreams::~ReadingStreams()
{
    stop();
}

HttpReply ReadingStreams::open(const QueryMap& query, bool guest)
{
    QSet<QString> keys;
    // Clients that build the query with a URL library send the commas as
    // %2C: the list is read decoded (an invalid escape stays as it is and
    // names no topic).
    const QString value = query.value(QStringLiteral("topics"));
    bool decodedOk = false;
    const QString decoded = percentDecoded(value, &decodedOk);
    const QStringList asked = (decodedOk ? decoded : value).split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& name : asked) {
        const bool known = std::any_of(topics.begin(), topics.end(), [&](const Topic& t) { return t.name == name; });
        if (!known) {
            return HttpReply::text(400, "Unknown topic: " + name.toUtf8(), QStringLiteral("text/plain"));
        }
        keys.insert(name);
    }
    if (keys.isEmpty()) {
        for (const Topic& topic : topics) {
            keys.insert(topic.name);
        }
    }
    return StreamHub::open(QStringLiteral("text/event-stream"), keys, guest);
}

QByteArray ReadingStreams::compactValue(const QByteArray& answer, bool text)
{
    if (text) {
        return jsonString(answer);
    }
    // The reads write well-formed JSON: leaving out the white space outside
    // strings gives its compact form without parsing and writing the numbers
    // again.
    QByteArray compact(answer.size(), Qt::Uninitialized);
    char* out = compact.data();
    const char* in = answer.constData();
    const char* const end = in + answer.size();
    bool inString = false;
    while (in < end) {
        const char c = *in++;
        if (inString) {
            *out++ = c;
            if (c == '\\' && in < end) {
                *out++ = *in++;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
            *out++ = c;
        } else if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
            *out++ = c;
        }
    }
    compact.truncate(int(out - compact.constData()));
    return compact.isEmpty() ? QByteArrayLiteral("null") : compact;
}

QByteArray ReadingStreams::nextEvent(const QString& topic, const QByteArray& value)
{
    return "id: " + QByteArray::number(++lastId) + "\nevent: " + topic.toUtf8() + "\ndata: " + value + "\n\n";
}

bool ReadingStreams::refresh(const Topic& topic)
{
    Record& record = records[topic.name];
    if (topic.compactRead) {
        QByteArray value = topic.compactRead();
        if (value.isEmpty()) {
            value = QByteArrayLiteral("null"); // as compactValue() writes nothing
        }
        if (record.known && value == record.value) {
            return false;
        }
        record.value = value;
        record.known = true;
        return true;
    }
    // An answer like the last one (often the very same shared text) is the
    // same value: the reads write their answers the same way every time.
    const QByteArray answer = topic.read();
    if (record.known && answer == record.answer) {
        return false;
    }
    record.answer = answer;
    record.value = compactValue(answer, topic.text);
    record.known = true;
    return true;
}

void ReadingStreams::produce(const QSet<QString>& wanted)
{
    for (const Topic& topic : topics) {
        if (wanted.contains(topic.name) && refresh(topic)) {
            publish(topic.name, nextEvent(topic.name, records.value(topic.name).value));
        }
    }
}

QByteArray ReadingStreams::greeting(const QSet<QString>& keys)
{
    QByteArray first;
    for (const Topic& topic : topics) {
        if (!keys.contains(topic.name)) {
            continue;
        }
        // Read now: the value last sent may be old when nobody watched. A
        // change goes to the viewers there are as well (the new one is not
        // among them yet), so that every viewer was last sent the recorded
        // value and the next tick sends it to nobody again.
        const bool changed = refresh(topic);
        const QByteArray current = nextEvent(topic.name, records.value(topic.name).value);
        if (changed) {
            publish(topic.name, current);
        }
        first += current;
    }
    return first;
}

QByteArray ReadingStreams::heartbeat()
{
    return QByteArrayLiteral(": keep-alive\n\n");
}
