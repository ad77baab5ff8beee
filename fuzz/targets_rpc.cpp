// Frame decoder of the robot RPC protocol.
//
// Input layout: a byte choosing the frame size limit (0: the default limit,
// else that many bytes), a byte seeding the chunk sizes, then the byte
// stream a peer sent.

#include "targets.h"

#include <zor/kestro/rpc/codec.h>
#include <zor/rpc/protocol.h>

#include <QCborArray>
#include <QCborValue>

#include <vector>

namespace fuzz {

namespace proto = zor::rpc::protocol;
namespace codec = zor::kestro::rpc::codec;

namespace {

const char* const target = "rpc_frame";

// What a decoder made of a stream: the messages, re-encoded, and how it ended.
struct Decoded
{
    QList<QByteArray> frames;
    bool error = false;
    QString errorText;
    qsizetype buffered = 0;
};

// Touches every helper a receiver applies to a message of a peer.
void inspect(const QCborMap& message)
{
    QString why;
    proto::checkHello(message, QStringLiteral("client"), &why);
    proto::checkHello(message, QStringLiteral("server"), &why);
    proto::messageType(message);
    std::vector<float> floats;
    for (const char* key : {"ranges", "intensities", "json", "data"}) {
        proto::unpackFloats(message.value(QLatin1String(key)).toByteArray(), &floats);
    }
    int number = 0;
    QByteArray json, data;
    proto::readJsonMessage(message, &number, &json, &data, &why);
    // Every decoder of the robot's messages, whatever the type says.
    codec::Sensors sensors;
    codec::decodeState(message, &sensors, &why);
    codec::Robot robot;
    codec::decodeRobot(message, &robot, &why);
    codec::Scan scan;
    codec::decodeScan(message, &scan, &why);
    codec::Image image;
    codec::decodeImage(message, &image, &why);
    codec::Info info;
    codec::decodeInfo(message, &info, &why);
    codec::Velocity velocity;
    codec::decodeVelocity(message, &velocity, &why);
    std::vector<int> switches;
    codec::decodeSwitches(message, 8, &switches, &why);
}

// Feeds the stream in pieces of the given sizes (cycled) and drains the
// decoder after each piece, as a connection does.
Decoded decode(const QByteArray& stream, quint32 limit, const std::vector<int>& pieces)
{
    Decoded decoded;
    proto::FrameDecoder decoder(limit);
    qsizetype offset = 0;
    size_t piece = 0;
    while (offset < stream.size()) {
        const qsizetype size = qMin<qsizetype>(pieces.at(piece++ % pieces.size()), stream.size() - offset);
        decoder.append(stream.constData() + offset, size);
        offset += size;
        for (;;) {
            QCborMap message;
            const proto::FrameDecoder::Result result = decoder.next(&message);
            if (result == proto::FrameDecoder::Result::Message) {
                inspect(message);
                decoded.frames.append(proto::encodeFrame(message));
                continue;
            }
            if (result == proto::FrameDecoder::Result::Error) {
                decoded.error = true;
                decoded.errorText = decoder.errorString();
            }
            break;
        }
        if (decoded.error) {
            break;
        }
    }
    decoded.buffered = decoder.bufferedBytes();
    return decoded;
}

} // namespace

QString rpcFrame(Environment&, const QByteArray& input)
{
    const quint8 limitByte = input.size() > 0 ? quint8(input.at(0)) : 0;
    const quint8 seed = input.size() > 1 ? quint8(input.at(1)) : 0;
    const QByteArray stream = input.mid(2);
    const quint32 limit = limitByte == 0 ? proto::DefaultMaxFrameSize : limitByte;

    const Decoded whole = decode(stream, limit, {int(qMax<qsizetype>(stream.size(), 1))});

    std::vector<int> pieces;
    uint state = seed;
    for (int i = 0; i < 16; ++i) {
        state = state * 1103515245u + 12345u;
        pieces.push_back(1 + int((state >> 16) % 9));
    }
    const Decoded chunked = decode(stream, limit, pieces);

    // How the stream arrives must not change what is decoded from it.
    if (whole.frames != chunked.frames || whole.error != chunked.error
        || whole.errorText != chunked.errorText) {
        return detail::failure(target, "decoding in pieces gives another result than at once");
    }
    if (!whole.error && whole.buffered != chunked.buffered) {
        return detail::failure(target, "decoding in pieces leaves another number of bytes buffered");
    }
    if (whole.error && whole.buffered != 0) {
        return detail::failure(target, "a decoder in error keeps buffered bytes");
    }

    // Every decoded message encodes into a frame that decodes to itself.
    for (const QByteArray& frame : whole.frames) {
        proto::FrameDecoder again;
        again.append(frame);
        QCborMap message;
        if (again.next(&message) != proto::FrameDecoder::Result::Message) {
            return detail::failure(target, "a re-encoded message does not decode: " + again.errorString());
        }
        if (proto::encodeFrame(message) != frame) {
            return detail::failure(target, "a re-encoded message changes when decoded again");
        }
        if (again.next(&message) != proto::FrameDecoder::Result::NeedMore || again.bufferedBytes() != 0) {
            return detail::failure(target, "a re-encoded frame leaves bytes behind");
        }
    }
    return QString();
}

} // namespace fuzz
