#pragma once

#include <QByteArray>
#include <QCborMap>
#include <QString>

#include <cstdint>
#include <cstring>

// Wire protocol between the robot client library and the RPC server; the
// byte layout and every message are described in platform/PROTOCOL.md.

namespace zor {
namespace rpc {
namespace protocol {

constexpr int Version = 1;
constexpr quint16 DefaultPort = 12080;
// Largest payload a peer accepts unless configured otherwise.
constexpr quint32 DefaultMaxFrameSize = 16u * 1024u * 1024u;
constexpr int HeaderSize = 4;

// Message types (the "t" member of every payload).
namespace type {
constexpr char Hello[] = "hello";
constexpr char Velocity[] = "vel";
constexpr char DigitalOutputs[] = "dout";
constexpr char Relays[] = "relay";
constexpr char Subscribe[] = "sub";
constexpr char Custom[] = "custom";
constexpr char LogLevel[] = "loglevel";
constexpr char StateInterval[] = "stateinterval";
constexpr char Robot[] = "robot";
constexpr char State[] = "state";
constexpr char Info[] = "info";
constexpr char Scan[] = "scan";
constexpr char Image[] = "image";
constexpr char JsonMessage[] = "json";
} // namespace type

// Topics a client subscribes to; their data flows only while subscribed.
namespace topic {
constexpr char Camera[] = "camera";
constexpr char Scan[] = "scan";
} // namespace topic

// One frame: 4-byte big-endian payload length, then the CBOR-encoded map.
QByteArray encodeFrame(const QCborMap& message);

// The type text of a decoded message, empty when it has none.
QString messageType(const QCborMap& message);

// The hello message each side sends first. role is "client" or "server".
QCborMap helloMessage(const QString& role, const QString& name);

// Checks a peer's first message: a hello of our protocol version from the
// expected role. On failure error tells why.
bool checkHello(const QCborMap& message, const QString& expectedRole, QString* error);

// Message "sub": starts (on true) or stops the data of a topic for the sender.
QCborMap subscribeMessage(const QString& topic, bool on);

// Message "json": a JSON message the server publishes under a number.
QCborMap jsonMessage(int number, const QByteArray& json, const QByteArray& data);
// Reads a "json" message. False, with error telling why and the outputs left
// alone, when a member is missing or of another type.
bool readJsonMessage(const QCborMap& message, int* number, QByteArray* json, QByteArray* data,
                     QString* error);

// Whether text is one JSON value (an object, array, string, number, true,
// false or null) with nothing but white space around it. When it is not,
// error tells why and where.
bool isJsonText(const QByteArray& text, QString* error = nullptr);

// Float arrays travel as byte strings of little-endian IEEE-754 singles.
QByteArray packFloats(const float* values, int count);
// Unpacks into out (resized); false when the size is not a multiple of 4.
template <typename Vector>
bool unpackFloats(const QByteArray& bytes, Vector* out);

// Splits a byte stream into frames and decodes their payloads. A frame whose
// length is 0 or above the limit, a payload that is not well-formed CBOR, or
// one that is not a map puts the decoder into a lasting error state: the
// connection it reads cannot be trusted any more and has to be closed.
class FrameDecoder
{
public:
    enum class Result {
        NeedMore,  // no complete frame buffered yet
        Message,   // *message holds the next message
        Error,     // see errorString(); stays so
    };

    explicit FrameDecoder(quint32 maxFrameSize = DefaultMaxFrameSize);

    void append(const QByteArray& data);
    void append(const char* data, qsizetype size);

    Result next(QCborMap* message);

    // The next frame's payload (a copy of its bytes) and its message type
    // (the "t" member; empty when it has none), checked to be one well-formed
    // CBOR map and nothing after it, without building the message: a reader
    // that keeps only the newest of some messages decodes just those it uses
    // (decodePayload()).
    Result nextPayload(QByteArray* payload, QString* type);

    QString errorString() const { return error_; }
    bool hasError() const { return !error_.isEmpty(); }
    qsizetype bufferedBytes() const { return buffer_.size() - offset_; }
    quint32 maxFrameSize() const { return maxFrameSize_; }

private:
    Result fail(const QString& error);
    // The next whole frame's payload as a view into the buffer, not consumed.
    Result framePayload(QByteArray* view);

    quint32 maxFrameSize_;
    QByteArray buffer_;
    qsizetype offset_ = 0;
    QString error_;
};

// The message of a payload that FrameDecoder::nextPayload() accepted; false,
// with error telling why, when it holds no CBOR map.
bool decodePayload(const QByteArray& payload, QCborMap* message, QString* error);

template <typename Vector>
bool unpackFloats(const QByteArray& bytes, Vector* out)
{
    if (bytes.size() % 4 != 0) {
        return false;
    }
    const int count = bytes.size() / 4;
    out->resize(count);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    for (int i = 0; i < count; ++i, p += 4) {
        const quint32 bits = quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16)
                             | (quint32(p[3]) << 24);
        float value;
        static_assert(sizeof(value) == sizeof(bits), "IEEE-754 single expected");
        std::memcpy(&value, &bits, sizeof value);
        (*out)[i] = value;
    }
    return true;
}

} // namespace protocol
} // namespace rpc
} // namespace zor
