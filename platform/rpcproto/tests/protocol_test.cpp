/*
 * Tests the framing, the hello check, float packing and the JSON helpers by feeding bytes or maps
 * in and comparing what comes out. The decoder tests build frames with encodeFrame(), or with
 * header() and rawFrame() where the bytes have to be malformed, and read them through next(),
 * nextPayload() or both. Each test makes its own decoder, as a decoder that has failed cannot be
 * used again.
 */
#include "zor/rpc/protocol.h"

#include <QCborArray>
#include <QtEndian>

#include <gtest/gtest.h>

#include <functional>

#include <vector>

using namespace zor::rpc::protocol;
using Result = FrameDecoder::Result;

namespace {

// The smallest message the tests need: a type, and a number that shows which of several messages
// came out.
QCborMap message(const QString& type, int n)
{
    QCborMap m;
    m.insert(QStringLiteral("t"), type);
    m.insert(QStringLiteral("n"), n);
    return m;
}

// Takes any length, so a test can announce one that no body matches.
QByteArray header(quint32 length)
{
    QByteArray h(4, '\0');
    qToBigEndian<quint32>(length, h.data());
    return h;
}

// Puts a correct length before arbitrary bytes, so that a failure comes from the payload and not
// from the header.
QByteArray rawFrame(const QByteArray& payload)
{
    return header(quint32(payload.size())) + payload;
}

} // namespace

// The frame has 14 bytes: 4 of header and 10 of payload. The first 3 of the 13 NeedMore results
// come from the incomplete header, the other 10 from the incomplete payload.
TEST(FrameDecoder, FrameFedByteByByteIsDecodedOnceComplete)
{
    const QByteArray frame = encodeFrame(message(QStringLiteral("vel"), 7));
    FrameDecoder decoder;
    QCborMap out;
    for (int i = 0; i < frame.size() - 1; ++i) {
        decoder.append(frame.constData() + i, 1);
        ASSERT_EQ(decoder.next(&out), Result::NeedMore) << "after byte " << i;
    }
    decoder.append(frame.constData() + frame.size() - 1, 1);
    ASSERT_EQ(decoder.next(&out), Result::Message);
    EXPECT_EQ(messageType(out), QStringLiteral("vel"));
    EXPECT_EQ(out.value(QStringLiteral("n")).toInteger(), 7);
    EXPECT_EQ(decoder.next(&out), Result::NeedMore);
    // Counts unread bytes only; the consumed frame itself stays in the buffer until the next
    // append().
    EXPECT_EQ(decoder.bufferedBytes(), 0);
}

TEST(FrameDecoder, SeveralFramesInOneChunkComeOutInOrderWithTheSplitTail)
{
    QByteArray chunk;
    for (int i = 0; i < 5; ++i) {
        chunk += encodeFrame(message(QStringLiteral("state"), i));
    }
    const QByteArray last = encodeFrame(message(QStringLiteral("state"), 5));
    chunk += last.left(3);  // the next frame's header is cut in two

    FrameDecoder decoder;
    decoder.append(chunk);
    QCborMap out;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(decoder.next(&out), Result::Message);
        EXPECT_EQ(out.value(QStringLiteral("n")).toInteger(), i);
    }
    EXPECT_EQ(decoder.next(&out), Result::NeedMore);
    // Five frames of 16 bytes are consumed and 3 bytes are unread, so this append keeps the 80 old
    // bytes in front and the last frame is read from offset 80.
    decoder.append(last.mid(3));
    ASSERT_EQ(decoder.next(&out), Result::Message);
    EXPECT_EQ(out.value(QStringLiteral("n")).toInteger(), 5);
}

TEST(FrameDecoder, LargeBinaryPayloadSurvivesTheRoundTrip)
{
    QByteArray image(300000, '\0');
    for (int i = 0; i < image.size(); ++i) {
        // 31 is odd, so the bytes run through all 256 values before they repeat, and a lost or
        // shifted piece would show in the comparison.
        image[i] = char(i * 31);
    }
    QCborMap m = message(QStringLiteral("image"), 1);
    m.insert(QStringLiteral("data"), image);
    const QByteArray frame = encodeFrame(m);

    FrameDecoder decoder;
    QCborMap out;
    // Arrives in socket-sized pieces.
    for (int pos = 0; pos < frame.size(); pos += 1500) {
        // The frame has 300026 bytes and so arrives in 201 pieces, the last of 26 bytes. Each
        // round first checks that what has arrived so far is not taken for a whole frame.
        EXPECT_EQ(decoder.next(&out), Result::NeedMore);
        decoder.append(frame.mid(pos, 1500));
    }
    ASSERT_EQ(decoder.next(&out), Result::Message);
    EXPECT_EQ(out.value(QStringLiteral("data")).toByteArray(), image);
}

TEST(FrameDecoder, BadFramesPutTheDecoderIntoALastingError)
{
    QCborArray notAMap{1, 2, 3};
    // name labels a failure, bytes follow a good frame, and error is a part of the expected
    // errorString(). The plain text case fails on its length: "GET " read as a big-endian number
    // is 1195725856, far above the limit of 1024 used below.
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* error;
    } cases[] = {
        {"length above the limit", header(1025) + QByteArray(1025, 'x'), "exceeds the limit"},
        // Refused from the header alone, before the body is buffered.
        {"announced length above the limit", header(0xFFFFFFFFu), "exceeds the limit"},
        {"empty frame", header(0), "empty frame"},
        {"garbage payload", rawFrame(QByteArray("\xff\xff\xff\xff\x1c", 5)), "not valid CBOR"},
        {"truncated CBOR", rawFrame(QByteArray("\xa2\x61t", 3)), "not valid CBOR"},
        {"payload is not a map", rawFrame(QCborValue(notAMap).toCbor()), "not a CBOR map"},
        {"bytes after the item",
         rawFrame(message(QStringLiteral("x"), 1).toCborValue().toCbor() + "zz"), "after its CBOR"},
        {"plain text instead of frames", QByteArray("GET / HTTP/1.1\r\n\r\n"), "exceeds the limit"},
    };
    // Both ways of reading: decoded messages, and payloads checked undecoded.
    const std::function<Result(FrameDecoder&)> readers[] = {
        [](FrameDecoder& decoder) {
            QCborMap out;
            return decoder.next(&out);
        },
        [](FrameDecoder& decoder) {
            QByteArray payload;
            QString type;
            return decoder.nextPayload(&payload, &type);
        },
    };
    for (const auto& read : readers) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            FrameDecoder decoder(1024);
            // A good frame first: it is still delivered.
            decoder.append(encodeFrame(message(QStringLiteral("ok"), 1)));
            // Both frames are buffered before the first read, so the bad one must not spoil the
            // good one ahead of it.
            decoder.append(c.bytes);
            ASSERT_EQ(read(decoder), Result::Message);
            ASSERT_EQ(read(decoder), Result::Error);
            EXPECT_TRUE(decoder.errorString().contains(QLatin1String(c.error)))
                << decoder.errorString().toStdString();
            // Later good data does not revive the stream.
            decoder.append(encodeFrame(message(QStringLiteral("ok"), 2)));
            // append() has dropped the new frame, and the reader reports the stored error without
            // looking at the buffer.
            EXPECT_EQ(read(decoder), Result::Error);
        }
    }
}

TEST(FrameDecoder, PayloadsComeWithTheirTypeAndDecodeToTheMessage)
{
    // The inner map has a "t" of its own, which must not be reported as the type of the message.
    QCborMap nested = message(QStringLiteral("state"), 7);
    nested.insert(QStringLiteral("power"), QCborMap{{QStringLiteral("t"), QStringLiteral("not the type")}});
    nested.insert(QStringLiteral("odo"), QCborArray{1.5, 2, QByteArray("\x00\x01", 2)});
    QCborMap untyped;
    untyped.insert(QStringLiteral("seq"), 1);
    QCborMap numericType;
    // A "t" that is not text counts as no type; the payload is still accepted.
    numericType.insert(QStringLiteral("t"), 3);
    FrameDecoder decoder;
    for (const QCborMap& m : {nested, untyped, numericType}) {
        decoder.append(encodeFrame(m));
    }
    const struct {
        QCborMap message;
        const char* type;
    } expected[] = {{nested, "state"}, {untyped, ""}, {numericType, ""}};
    for (const auto& e : expected) {
        QByteArray payload;
        QString type;
        ASSERT_EQ(decoder.nextPayload(&payload, &type), Result::Message);
        EXPECT_EQ(type, QLatin1String(e.type));
        QCborMap decoded;
        QString error;
        // Decoding the copied payload must give the map that was encoded, which ties the undecoded
        // way of reading to decodePayload().
        ASSERT_TRUE(decodePayload(payload, &decoded, &error)) << error.toStdString();
        EXPECT_EQ(decoded, e.message);
    }
    QByteArray payload;
    QString type;
    EXPECT_EQ(decoder.nextPayload(&payload, &type), Result::NeedMore);
}

TEST(Hello, AcceptsOurVersionAndRoleOnly)
{
    QString error;
    EXPECT_TRUE(checkHello(helloMessage(QStringLiteral("server"), QStringLiteral("s")),
                           QStringLiteral("server"), &error));

    QCborMap otherVersion = helloMessage(QStringLiteral("server"), QStringLiteral("s"));
    // insert() replaces the value already there, so version and nothing else differs from the
    // accepted hello.
    otherVersion.insert(QStringLiteral("proto"), Version + 1);
    EXPECT_FALSE(checkHello(otherVersion, QStringLiteral("server"), &error));
    EXPECT_TRUE(error.contains(QLatin1String("version")));

    EXPECT_FALSE(checkHello(helloMessage(QStringLiteral("client"), QStringLiteral("c")),
                            QStringLiteral("server"), &error));
    // This message lacks "proto" and "role" too, but is refused for its type, which is checked
    // first.
    EXPECT_FALSE(checkHello(message(QStringLiteral("vel"), 1), QStringLiteral("server"), &error));
}

TEST(Floats, PackedFloatsUnpackExactlyAndOddSizesAreRefused)
{
    const float values[] = {0.0f, -1.5f, 5.6f, 1e-7f, 3.4e38f};
    std::vector<float> out;
    ASSERT_TRUE(unpackFloats(packFloats(values, 5), &out));
    ASSERT_EQ(out.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        // Exact comparison is right here: the bits are copied and not converted, so even 5.6f,
        // which has no exact binary form, comes back equal.
        EXPECT_EQ(out[size_t(i)], values[i]);
    }
    // 7 leaves a remainder of 3 when divided by 4, so this fails before out is resized.
    EXPECT_FALSE(unpackFloats(QByteArray(7, '\0'), &out));
}

TEST(JsonMessage, ReadsWhatWasWrittenAndRefusesOtherTypes)
{
    int number = 0;
    QByteArray json, data;
    QString error;
    ASSERT_TRUE(readJsonMessage(jsonMessage(37, "{\"a\":1}", QByteArray("\x00\x01", 2)), &number,
                                &json, &data, &error));
    EXPECT_EQ(number, 37);
    EXPECT_EQ(json, QByteArray("{\"a\":1}"));
    EXPECT_EQ(data, QByteArray("\x00\x01", 2));

    // 37.5 is a number but no integer, and "{}" becomes a text string where a byte string is
    // required. An undefined value marks the member to be removed instead of replaced.
    const struct
    {
        const char* member;
        QCborValue value;
    } faults[] = {{"number", 37.5}, {"number", QCborValue()}, {"json", "{}"}, {"data", 0}};
    for (const auto& f : faults) {
        SCOPED_TRACE(f.member);
        QCborMap message = jsonMessage(5, "[]", "");
        if (f.value.isUndefined()) {
            message.remove(QLatin1String(f.member));
        } else {
            message.insert(QLatin1String(f.member), f.value);
        }
        error.clear();
        EXPECT_FALSE(readJsonMessage(message, &number, &json, &data, &error));
        EXPECT_TRUE(error.contains(QLatin1String(f.member))) << error.toStdString();
        // The faulty messages carry 5, so 37 from the first read shows that nothing was written.
        // With a bad "json" or "data" the number itself is valid, which proves that it is stored
        // only after all the checks.
        EXPECT_EQ(number, 37) << "outputs left alone";
    }
}

TEST(JsonText, AnyOneJsonValueCountsAndNothingElse)
{
    const struct
    {
        const char* text;
        bool json;
    } cases[] = {
        {"{\"a\": [1, 2]}\n", true}, {"[]", true},        {"\"plain\"", true},
        {" 42 ", true},              {"null", true},      {"false", true},
        {"", false},                 {"   ", false},      {"plain text", false},
        {"1, 2", false},             {"{} {}", false},    {"1],[2", false},
        {"{\"a\":", false},          {"\"open", false},
    };
    // The unusual case is "1],[2": it would close the array that isJsonText() puts around the text
    // and open another, and must still be refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        QString error;
        EXPECT_EQ(isJsonText(c.text, &error), c.json);
        // error starts empty for each case, so this checks both that a refusal gives a reason and
        // that an accepted text leaves error untouched.
        EXPECT_EQ(error.isEmpty(), c.json) << error.toStdString();
    }
}
