/*
 * Turns CBOR maps into length-prefixed frames, splits a received byte stream back into maps, and
 * builds and checks some of the messages. Received bytes go in through FrameDecoder::append();
 * next() and nextPayload() both take the next whole frame from framePayload(), after which next()
 * builds the map with decodePayload() while nextPayload() walks it with scanMap() and hands out
 * the bytes. The decoder's state is its buffer, the offset of the first unread byte and an error
 * text that doubles as the error flag. A caller reads until NeedMore, appends more bytes, and
 * gives up the stream at Error.
 */
#include "zor/rpc/protocol.h"

#include <QCborParserError>
#include <QCborStreamReader>
#include <QCborValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QtEndian>

#include <cstring>

namespace zor {
namespace rpc {
namespace protocol {

namespace {

// True when no text or byte string of a CBOR payload declares more bytes than
// the payload holds after its head. Qt's decoder reserves a string's declared
// length before it reads the string, so a frame of a few bytes could
// otherwise make it allocate gigabytes and end the process. The items of a
// CBOR payload lie one after the other in pre-order, so one pass over the
// heads reaches every string, nested or in chunks. Other malformations stop
// the pass and are left to the decoder.
bool stringLengthsFit(const uchar* data, qsizetype size)
{
    qsizetype pos = 0;
    while (pos < size) {
        // The top three bits of a head are the major type. The low five are the argument itself
        // when below 24; 24 to 27 say that it follows in 1, 2, 4 or 8 big-endian bytes.
        const int major = data[pos] >> 5;
        const int info = data[pos] & 0x1f;
        ++pos;
        quint64 argument = quint64(info);
        if (info >= 24 && info <= 27) {
            const int bytes = 1 << (info - 24);
            // The head is cut off. True does not accept the payload here, it leaves the refusal to
            // the decoder; stopping also keeps the loop below from reading past the end.
            if (size - pos < bytes) {
                return true;
            }
            argument = 0;
            for (int i = 0; i < bytes; ++i) {
                argument = (argument << 8) | data[pos++];
            }
        } else if (info >= 28 && info <= 30) {
            return true;
        }
        const bool isString = major == 2 || major == 3;
        // Info 31 on a string means that it comes in chunks and declares no length; each chunk
        // follows with its own head and is checked in its turn.
        if (isString && info != 31) {
            // Comparing with the bytes left, rather than adding to pos, cannot overflow. Example:
            // 5a 7f ff ff ff declares a byte string of 2147483647 bytes with 0 left, so the result
            // is false.
            if (argument > quint64(size - pos)) {
                return false;
            }
            // The contents must be skipped, or they would be read as heads. The cast is exact
            // because the argument is at most size - pos here.
            pos += qsizetype(argument);
        }
    }
    return true;
}

// A whole text string at the reader, or false when it is malformed.
bool readText(QCborStreamReader& reader, QString* text)
{
    // The reader hands out one chunk per call and has passed the string only once it reports
    // EndOfString, so even a string in one piece takes a second call.
    text->clear();
    auto chunk = reader.readString();
    while (chunk.status == QCborStreamReader::Ok) {
        *text += chunk.data;
        chunk = reader.readString();
    }
    return chunk.status == QCborStreamReader::EndOfString;
}

// Walks a payload without building it: true when it is one well-formed CBOR
// map with nothing after it; *type gets the text of its type member ("t").
bool scanMap(const QByteArray& payload, QString* type, QString* error)
{
    type->clear();
    QCborStreamReader reader(payload);
    // Reads the reader's last error when called, so it has to run before anything else moves the
    // reader.
    const auto malformed = [&] {
        *error = QStringLiteral("payload is not valid CBOR: %1").arg(reader.lastError().toString());
        return false;
    };
    if (reader.lastError() != QCborError::NoError) {
        return malformed();
    }
    if (!reader.isMap()) {
        *error = QStringLiteral("payload is not a CBOR map");
        return false;
    }
    if (!reader.enterContainer()) {
        return malformed();
    }
    QString key;
    bool typeFound = false;
    // Each round consumes one key and its value. next() skips a whole item with all it contains,
    // so a "t" inside a nested map is not taken for the message type.
    while (reader.lastError() == QCborError::NoError && reader.hasNext()) {
        bool typeKey = false;
        if (reader.isString()) {
            if (!readText(reader, &key)) {
                return malformed();
            }
            // Of a repeated key the first counts, as in a decoded map.
            typeKey = !typeFound && key == QLatin1String("t");
            typeFound = typeFound || typeKey;
        } else if (!reader.next()) {
            return malformed();
        }
        // A "t" whose value is not text is skipped like any other member and leaves *type empty,
        // which is also what messageType() gives for such a map.
        if (typeKey && reader.isString()) {
            if (!readText(reader, type)) {
                return malformed();
            }
        } else if (!reader.next()) {
            return malformed();
        }
    }
    // The loop also ends on a reader error, so that is ruled out before the map is left;
    // leaveContainer() needs all its items consumed.
    if (reader.lastError() != QCborError::NoError || !reader.leaveContainer()) {
        return malformed();
    }
    if (reader.currentOffset() != payload.size()) {
        *error = QStringLiteral("payload has %1 bytes after its CBOR item").arg(payload.size() - reader.currentOffset());
        return false;
    }
    return true;
}

} // namespace

// The header counts the payload without itself. Example: {"t": "vel"} encodes to 7 bytes, so the
// frame has 11 and starts with 00 00 00 07. Even an empty map takes one byte, so no frame made
// here has the length 0 that framePayload() refuses.
QByteArray encodeFrame(const QCborMap& message)
{
    const QByteArray payload = message.toCborValue().toCbor();
    QByteArray frame;
    frame.resize(HeaderSize + payload.size());
    qToBigEndian<quint32>(quint32(payload.size()), frame.data());
    std::memcpy(frame.data() + HeaderSize, payload.constData(), size_t(payload.size()));
    return frame;
}

QString messageType(const QCborMap& message)
{
    return message.value(QStringLiteral("t")).toString();
}

// checkHello() reads "t", "proto" and "role" of this map; "name" takes no part in the check.
QCborMap helloMessage(const QString& role, const QString& name)
{
    QCborMap hello;
    hello.insert(QStringLiteral("t"), QString::fromLatin1(type::Hello));
    hello.insert(QStringLiteral("proto"), Version);
    hello.insert(QStringLiteral("role"), role);
    hello.insert(QStringLiteral("name"), name);
    return hello;
}

// Checks type, version and role in that order and reports the first mismatch. error is written
// only on failure and must not be null.
bool checkHello(const QCborMap& message, const QString& expectedRole, QString* error)
{
    if (messageType(message) != QLatin1String(type::Hello)) {
        *error = QStringLiteral("first message is \"%1\", not a hello").arg(messageType(message));
        return false;
    }
    const QCborValue proto = message.value(QStringLiteral("proto"));
    // The type is tested as well as the value: a "proto" that is missing or is text fails here and
    // shows as "?" in the error.
    if (!proto.isInteger() || proto.toInteger() != Version) {
        *error = QStringLiteral("protocol version %1 is not supported (we speak %2)")
                     .arg(proto.isInteger() ? QString::number(proto.toInteger())
                                            : QStringLiteral("?"))
                     .arg(Version);
        return false;
    }
    if (message.value(QStringLiteral("role")).toString() != expectedRole) {
        *error = QStringLiteral("peer is not a %1").arg(expectedRole);
        return false;
    }
    return true;
}

QCborMap subscribeMessage(const QString& topic, bool on)
{
    QCborMap message;
    message.insert(QStringLiteral("t"), QString::fromLatin1(type::Subscribe));
    message.insert(QStringLiteral("topic"), topic);
    message.insert(QStringLiteral("on"), on);
    return message;
}

// json and data go in as byte strings, not text; readJsonMessage() refuses any other type for
// them.
QCborMap jsonMessage(int number, const QByteArray& json, const QByteArray& data)
{
    QCborMap message;
    message.insert(QStringLiteral("t"), QString::fromLatin1(type::JsonMessage));
    message.insert(QStringLiteral("number"), number);
    message.insert(QStringLiteral("json"), json);
    message.insert(QStringLiteral("data"), data);
    return message;
}

bool readJsonMessage(const QCborMap& message, int* number, QByteArray* json, QByteArray* data,
                     QString* error)
{
    // All three members are fetched and checked before the first output is written, which is what
    // leaves the outputs alone on failure. If both byte strings are wrong, the error names "json".
    const QCborValue n = message.value(QStringLiteral("number"));
    const QCborValue j = message.value(QStringLiteral("json"));
    const QCborValue d = message.value(QStringLiteral("data"));
    if (!n.isInteger()) {
        *error = QStringLiteral("\"number\" is missing or not an integer");
        return false;
    }
    if (!j.isByteArray() || !d.isByteArray()) {
        *error = QStringLiteral("\"%1\" is missing or not a byte string")
                     .arg(j.isByteArray() ? QStringLiteral("data") : QStringLiteral("json"));
        return false;
    }
    *number = int(n.toInteger());
    *json = j.toByteArray();
    *data = d.toByteArray();
    return true;
}

bool isJsonText(const QByteArray& text, QString* error)
{
    // Qt reads only objects and arrays as a document; inside an array any
    // value is read, and a second value or stray bytes show as an error or as
    // a second item.
    QJsonParseError parseError;
    // The added brackets decide the cases: "1, 2" becomes [1, 2] with two items, an empty text
    // becomes [] with none, and "1],[2" becomes [1],[2], a parse error after the first array. The
    // reported offset is reduced by one for the opening bracket and kept within the text.
    const QJsonDocument document = QJsonDocument::fromJson("[" + text + "]", &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        if (error) {
            *error = QStringLiteral("%1 at offset %2")
                         .arg(parseError.errorString())
                         .arg(qMax(0, qMin(parseError.offset - 1, text.size())));
        }
        return false;
    }
    if (document.array().size() != 1) {
        if (error) {
            *error = document.array().isEmpty() ? QStringLiteral("no value")
                                                : QStringLiteral("more than one value");
        }
        return false;
    }
    return true;
}

// Shifting the bits out makes the byte order the same on any host. Example: -1.5f has the bits
// 0xBFC00000 and is stored as 00 00 C0 BF.
QByteArray packFloats(const float* values, int count)
{
    QByteArray bytes;
    bytes.resize(count * 4);
    auto* p = reinterpret_cast<unsigned char*>(bytes.data());
    for (int i = 0; i < count; ++i, p += 4) {
        quint32 bits;
        std::memcpy(&bits, &values[i], sizeof bits);
        p[0] = uchar(bits);
        p[1] = uchar(bits >> 8);
        p[2] = uchar(bits >> 16);
        p[3] = uchar(bits >> 24);
    }
    return bytes;
}

FrameDecoder::FrameDecoder(quint32 maxFrameSize) : maxFrameSize_(maxFrameSize) {}

void FrameDecoder::append(const QByteArray& data)
{
    append(data.constData(), data.size());
}

void FrameDecoder::append(const char* data, qsizetype size)
{
    // After an error new bytes are dropped, so the buffer of a failed stream does not grow.
    if (hasError() || size <= 0) {
        return;
    }
    // Drop what has been consumed before the buffer grows again.
    if (offset_ > 0 && (offset_ == buffer_.size() || offset_ >= 65536)) {
        // Moves the unread tail to the front. With a tail present this waits until 65536 bytes are
        // consumed, so small frames do not cost a move on each append. It also invalidates views
        // from framePayload(), which therefore must not outlive the call that fetched them.
        buffer_.remove(0, int(offset_));
        offset_ = 0;
    }
    buffer_.append(data, int(size));
}

// Leaves offset_ alone: the caller moves it past the frame once the payload has been accepted.
// Until then, or on NeedMore, a repeated call looks at the same header again.
FrameDecoder::Result FrameDecoder::framePayload(QByteArray* view)
{
    if (hasError()) {
        return Result::Error;
    }
    const qsizetype available = buffer_.size() - offset_;
    if (available < HeaderSize) {
        return Result::NeedMore;
    }
    const char* head = buffer_.constData() + offset_;
    const quint32 length = qFromBigEndian<quint32>(head);
    if (length == 0) {
        return fail(QStringLiteral("empty frame"));
    }
    // Tested before waiting for the body, so an oversized frame is refused as soon as its four
    // header bytes are there.
    if (length > maxFrameSize_) {
        return fail(QStringLiteral("frame of %1 bytes exceeds the limit of %2 bytes")
                        .arg(length)
                        .arg(maxFrameSize_));
    }
    if (available - HeaderSize < qsizetype(length)) {
        return Result::NeedMore;
    }
    // Both readers pass through here, so the check precedes any use of Qt's CBOR code on the
    // frame.
    if (!stringLengthsFit(reinterpret_cast<const uchar*>(head + HeaderSize), qsizetype(length))) {
        return fail(QStringLiteral("payload is not valid CBOR: a string is longer than the frame"));
    }
    *view = QByteArray::fromRawData(head + HeaderSize, int(length));
    return Result::Message;
}

FrameDecoder::Result FrameDecoder::next(QCborMap* message)
{
    QByteArray payload;
    const Result result = framePayload(&payload);
    if (result != Result::Message) {
        return result;
    }
    // fromCbor copies what it keeps, so the raw view may go away afterwards.
    QString error;
    if (!decodePayload(payload, message, &error)) {
        return fail(error);
    }
    // The view still knows its size here, as neither the buffer nor the view has changed since
    // framePayload().
    offset_ += HeaderSize + payload.size();
    return Result::Message;
}

FrameDecoder::Result FrameDecoder::nextPayload(QByteArray* payload, QString* type)
{
    QByteArray view;
    const Result result = framePayload(&view);
    if (result != Result::Message) {
        return result;
    }
    QString error;
    if (!scanMap(view, type, &error)) {
        return fail(error);
    }
    // Only the offset moves; the buffer stays as it is, so the view can still be copied from
    // afterwards. The copy is needed because a later append() or fail() changes the buffer.
    offset_ += HeaderSize + view.size();
    *payload = QByteArray(view.constData(), view.size());
    return Result::Message;
}

// Does not run stringLengthsFit() itself, so the payload should have come through a FrameDecoder.
// *message is written only on success.
bool decodePayload(const QByteArray& payload, QCborMap* message, QString* error)
{
    QCborParserError parseError;
    const QCborValue value = QCborValue::fromCbor(payload, &parseError);
    if (parseError.error != QCborError::NoError) {
        *error = QStringLiteral("payload is not valid CBOR: %1").arg(parseError.errorString());
        return false;
    }
    // fromCbor() reads one item and stops; the offset then tells where it ended, and anything
    // short of the payload's size means stray bytes.
    if (parseError.offset != payload.size()) {
        *error = QStringLiteral("payload has %1 bytes after its CBOR item").arg(payload.size() - parseError.offset);
        return false;
    }
    if (!value.isMap()) {
        *error = QStringLiteral("payload is not a CBOR map");
        return false;
    }
    *message = value.toMap();
    return true;
}

// hasError() tests the text for emptiness, so error must not be empty or the failure would not
// last. Clearing the buffer ends any view into it.
FrameDecoder::Result FrameDecoder::fail(const QString& error)
{
    error_ = error;
    buffer_.clear();
    offset_ = 0;
    return Result::Error;
}

} // namespace protocol
} // namespace rpc
} // namespace zor
