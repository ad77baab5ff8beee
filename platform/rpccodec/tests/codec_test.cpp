/*
 * Tests the codec from both ends: sample values go through encode, frame, unframe and decode and
 * must come out equal, and altered messages must be refused with the member named and the held
 * value unchanged. The comparison operators come first, because the checks compare whole structs.
 * sampleSensors() supplies the state values, roundTrip() drives the first test, and a table of
 * changes drives the refusals. Two smaller tests cover what a "state" leaves alone and what a
 * decoder ignores.
 */
#include "zor/kestro/rpc/codec.h"

#include "zor/rpc/protocol.h"

#include <QCborArray>
#include <QCborValue>

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

using namespace zor::kestro::rpc::codec;
namespace proto = zor::rpc::protocol;

namespace zor {
namespace kestro {
namespace rpc {
namespace codec {

// Gives a tuple of references, valid as long as c is. The versions are tied one by one, since ==
// on two C arrays would compare their addresses. The return type is deduced, so this must stand
// before the operator that calls it.
auto fields(const Sensors::Charger& c)
{
    return std::tie(c.time, c.voltage, c.current, c.temp1, c.temp2, c.stateNumber, c.state,
                    c.version[0], c.version[1], c.version[2]);
}
// Stands in the namespace of Charger so that lookup by argument finds it from inside the == of
// std::array, which compares the chargers of two Sensors.
bool operator==(const Sensors::Charger& a, const Sensors::Charger& b)
{
    return fields(a) == fields(b);
}
// A member added to Sensors has to be added here too, or the tests would not notice its loss.
auto fields(const Sensors& s)
{
    return std::tie(s.seq, s.stamp, s.x, s.y, s.phi, s.vx, s.vy, s.omega, s.bumper, s.ain, s.din,
                    s.dout, s.relays, s.dist, s.distv, s.voltage, s.current, s.extPower,
                    s.numChargers, s.batteryType, s.batteryLow, s.batteryLowShutdownCounter,
                    s.chargers);
}
// Exact equality suits the floats as well: a float widened to double for the message and narrowed
// again has the same value.
bool operator==(const Sensors& a, const Sensors& b)
{
    return fields(a) == fields(b);
}
bool operator==(const Robot& a, const Robot& b)
{
    return std::tie(a.rb, a.rw, a.gear, a.chargerVersions)
           == std::tie(b.rb, b.rw, b.gear, b.chargerVersions);
}
bool operator==(const Image& a, const Image& b)
{
    return std::tie(a.seq, a.stamp, a.width, a.height, a.fps, a.jpeg)
           == std::tie(b.seq, b.stamp, b.width, b.height, b.fps, b.jpeg);
}
bool operator==(const Info& a, const Info& b)
{
    return a.which == b.which && a.json == b.json;
}
bool operator==(const Velocity& a, const Velocity& b)
{
    return std::tie(a.vx, a.vy, a.omega, a.stamp) == std::tie(b.vx, b.vy, b.omega, b.stamp);
}

} // namespace codec
} // namespace rpc
} // namespace kestro
} // namespace zor

namespace zor {
namespace kestro {
namespace api2 {
// Scan is an alias of this type, so lookup by argument searches api2 and would not find an
// operator in codec.
bool operator==(const LaserRangeFinderReadings& a, const LaserRangeFinderReadings& b)
{
    return std::tie(a.seq, a.stamp, a.angle_min, a.angle_max, a.angle_increment, a.time_increment,
                    a.scan_time, a.range_min, a.range_max, a.ranges, a.intensities)
           == std::tie(b.seq, b.stamp, b.angle_min, b.angle_max, b.angle_increment,
                       b.time_increment, b.scan_time, b.range_min, b.range_max, b.ranges,
                       b.intensities);
}
} // namespace api2
} // namespace kestro
} // namespace zor

namespace {

// Every member set, and set apart from its neighbours, so that a member lost
// or swapped on the way shows.
Sensors sampleSensors()
{
    Sensors s;
    // Above 2147483647, so a number cut to a signed 32-bit integer on the way would not come back
    // equal.
    s.seq = 4000000001ull;
    s.stamp = 123456;
    s.x = 1.25, s.y = -2.5, s.phi = 3.0;
    s.vx = 0.5f, s.vy = -0.25f, s.omega = 1.5f;
    s.bumper = true;
    for (int i = 0; i < NumAnalogInputs; ++i) s.ain[size_t(i)] = 0.1f * float(i + 1);
    // din runs 0, 1, 0, 1 and dout 1, 0, 1, 0, so an exchange of the two shows at each index.
    for (int i = 0; i < NumDigitalInputs; ++i) s.din[size_t(i)] = i % 2;
    for (int i = 0; i < NumDigitalOutputs; ++i) s.dout[size_t(i)] = (i + 1) % 2;
    s.relays = {1, 0};
    // dist rises from 0.05 to 0.45 while distv falls from 2.5 to 1.7, so the two ranges do not
    // meet.
    for (int i = 0; i < NumDistanceSensors; ++i) {
        s.dist[size_t(i)] = 0.05f * float(i + 1);
        s.distv[size_t(i)] = 2.5f - 0.1f * float(i);
    }
    s.voltage = 24.5f, s.current = 1.75f, s.extPower = true, s.numChargers = 2;
    s.batteryType = "Li-Ion 24 V", s.batteryLow = true, s.batteryLowShutdownCounter = 17;
    // The versions stay 0 because "state" does not carry them, and the value decoded into starts
    // with 0 there.
    s.chargers[0] = {3600, 12.5f, 0.75f, 21.5f, 22.5f, 3, "charging", {0, 0, 0}};
    s.chargers[1] = {60, 13.5f, 0.25f, 23.5f, 24.5f, 5, "full", {0, 0, 0}};
    return s;
}

// encode, frame, unframe, decode: what a peer would read.
template <typename T, typename Encode, typename Decode>
T roundTrip(const T& value, Encode encode, Decode decode, const char* type)
{
    const QByteArray frame = proto::encodeFrame(encode(value));
    proto::FrameDecoder decoder;
    decoder.append(frame);
    QCborMap message;
    EXPECT_EQ(decoder.next(&message), proto::FrameDecoder::Result::Message);
    // The decoders do not look at the type, so it is compared here. These checks use EXPECT
    // because a failing ASSERT returns without a value, which a function returning T does not
    // allow.
    EXPECT_EQ(proto::messageType(message), QLatin1String(type));
    // The braces give an int 0 and a struct its defaults, so a member the decoder skips does not
    // hold a random value.
    T out{};
    QString error;
    EXPECT_TRUE(decode(message, &out, &error)) << error.toStdString();
    return out;
}

} // namespace

TEST(Codec, EveryDataTypeSurvivesTheWayThroughAFrame)
{
    const Sensors sensors = sampleSensors();
    EXPECT_EQ(roundTrip(sensors, encodeState, decodeState, "state"), sensors);

    // The versions of the two chargers differ only in the last number, which is enough to show an
    // exchange.
    const Robot robot{0.2, 0.04, 16.0, {{{2, 3, 1}, {2, 3, 4}}}};
    EXPECT_EQ(roundTrip(robot, encodeRobot, decodeRobot, "robot"), robot);

    Scan scan;
    scan.seq = 7, scan.stamp = 9000;
    scan.angle_min = -2.0f, scan.angle_max = 2.0f, scan.angle_increment = 0.01f;
    scan.time_increment = 0.0001f, scan.scan_time = 0.1f;
    scan.range_min = 0.05f, scan.range_max = 5.6f;
    scan.ranges = {0.0f, 1.5f, 5.5f, -0.0f};
    scan.intensities = {0.0f, 0.25f, 1.0f, 0.5f};
    EXPECT_EQ(roundTrip(scan, encodeScan, decodeScan, "scan"), scan);

    // The length is given because the data holds a zero byte; without it the array would end
    // there, after two bytes.
    const Image image{11, 22000, 640, 480, 14.5, QByteArray("\xFF\xD8\x00jpeg\xFF\xD9", 9)};
    EXPECT_EQ(roundTrip(image, encodeImage, decodeImage, "image"), image);

    // The second case has an empty text, which must still arrive as a byte string and not count as
    // missing.
    for (const Info& info : {Info{Info::Controller, "{\"serial\":\"SIM-0001\"}"},
                             Info{Info::ToolCharger, QByteArray()}}) {
        EXPECT_EQ(roundTrip(info, encodeInfo, decodeInfo, "info"), info);
    }

    // The first stamp needs more than 32 bits. The second case is sent without "ts", and its -1
    // comes back from the default of Velocity.
    for (const Velocity& velocity : {Velocity{0.5f, -0.25f, 1.5f, 123456789012345},
                                     Velocity{-2.0f, 0.0f, 3.0f, -1}}) {
        EXPECT_EQ(roundTrip(velocity, encodeVelocity, decodeVelocity, "vel"), velocity);
    }
    // 0 and MaxStateIntervalMs are the two ends of the range, and both must be accepted.
    for (const int interval : {0, 100, MaxStateIntervalMs}) {
        EXPECT_EQ(roundTrip(interval, encodeStateInterval, decodeStateInterval, "stateinterval"),
                  interval);
    }

    const int values[] = {1, 0, 7, -3, 1};
    std::vector<int> switches;
    QString error;
    ASSERT_TRUE(decodeSwitches(encodeSwitches("dout", values, 5), 8, &switches, &error));
    EXPECT_EQ(switches, (std::vector<int>{1, 0, 1, 0, 1})) << "on above 0, and only 0 or 1";
    // Five values are sent and two asked for; the vector still holds the five of the call before,
    // which must be replaced, not added to.
    ASSERT_TRUE(decodeSwitches(encodeSwitches("relay", values, 5), 2, &switches, &error));
    EXPECT_EQ(switches, (std::vector<int>{1, 0})) << "no more than the robot has";
}

TEST(Codec, AStateLeavesTheChargerVersionsOfTheRobotMessage)
{
    // The versions are set before decoding and the sample holds 0 for them, so a decoder that
    // started from a fresh value would lose the 2 and the 4.
    Sensors held;
    held.chargers[1].version[0] = 2;
    held.chargers[1].version[2] = 4;
    QString error;
    ASSERT_TRUE(decodeState(encodeState(sampleSensors()), &held, &error));
    EXPECT_EQ(held.chargers[1].version[0], 2);
    EXPECT_EQ(held.chargers[1].version[2], 4);
    EXPECT_EQ(held.chargers[1].state, "full");
}

TEST(Codec, MalformedMessagesAreRefusedWholeAndSayWhy)
{
    using Change = std::function<void(QCborMap&)>;
    // Returns a change to apply later. The value is captured by copy, since the argument is gone
    // by then; the key is a pointer and has to be a literal or live as long.
    auto set = [](const char* key, QCborValue value) -> Change {
        return [=](QCborMap& m) { m.insert(QLatin1String(key), value); };
    };
    auto remove = [](const char* key) -> Change {
        return [=](QCborMap& m) { m.remove(QLatin1String(key)); };
    };
    // toMap() returns a copy, so the altered map has to be inserted again to take effect.
    auto inPower = [](const char* key, QCborValue value) -> Change {
        return [=](QCborMap& m) {
            QCborMap power = m.value(QStringLiteral("power")).toMap();
            power.insert(QLatin1String(key), value);
            m.insert(QStringLiteral("power"), power);
        };
    };
    // Alters the first charger only, which is why the expected error path has "chargers/0/" in it.
    auto inCharger = [](const char* key, QCborValue value) -> Change {
        return [=](QCborMap& m) {
            QCborArray chargers = m.value(QStringLiteral("chargers")).toArray();
            QCborMap first = chargers.at(0).toMap();
            first.insert(QLatin1String(key), value);
            chargers[0] = first;
            m.insert(QStringLiteral("chargers"), chargers);
        };
    };

    // Decodes into a value that holds something already and checks that a
    // refusal leaves it untouched.
    auto refuses = [](auto decode, auto held) {
        // Each call decodes into a fresh copy of held, so one case cannot affect the next. The
        // comparison is skipped for an accepted message, which is meant to change the value.
        return [=](const QCborMap& message, QString* error) {
            auto out = held;
            const bool accepted = decode(message, &out, error);
            EXPECT_TRUE(accepted || out == held) << "a refused message changed the value";
            return accepted;
        };
    };
    const Sensors sensors = sampleSensors();
    Sensors heldSensors;
    // The held values differ from those in the messages, so a decoder that wrote part of a refused
    // message would be caught.
    heldSensors.seq = 99;
    heldSensors.chargers[0].state = "held";
    const auto state = refuses(decodeState, heldSensors);
    const auto robot = refuses(decodeRobot, Robot{1, 2, 3, {}});
    const auto scan = refuses(decodeScan, Scan{});
    const auto image = refuses(decodeImage, Image{5, 6, 7, 8, 9, "held"});
    const auto info = refuses(decodeInfo, Info{Info::ToolCharger, "held"});
    const auto velocity = refuses(decodeVelocity, Velocity{1, 2, 3, 4});
    const auto interval = refuses(decodeStateInterval, 7);
    // Written out by hand because decodeSwitches takes a maximum as well and does not fit the call
    // in refuses().
    const auto switches = [](const QCborMap& message, QString* error) {
        std::vector<int> out{7};
        const bool accepted = decodeSwitches(message, 8, &out, error);
        EXPECT_TRUE(accepted || out == std::vector<int>{7}) << "a refused message changed the value";
        return accepted;
    };

    Scan sampleScan;
    sampleScan.ranges = {1.0f};
    sampleScan.intensities = {0.5f};
    const int two[] = {1, 0};

    // Each row holds a valid message, one change that spoils it, the decoder to use and the path
    // the error must begin with.
    const struct
    {
        const char* what;
        QCborMap message;
        Change change;
        std::function<bool(const QCborMap&, QString*)> decode;
        const char* member;  // the error names it
    } cases[] = {
        {"state without odometry", encodeState(sensors), remove("odo"), state, "odo"},
        {"odometry of five", encodeState(sensors), set("odo", QCborArray{1, 2, 3, 4, 5}), state,
         "odo"},
        {"analog input as text", encodeState(sensors),
         set("ain", QCborArray{1, 2, 3, "4", 5, 6, 7, 8}), state, "ain"},
        {"fewer distances", encodeState(sensors), set("dist", QCborArray{1, 2}), state, "dist"},
        {"bumper as a number", encodeState(sensors), set("bumper", 1), state, "bumper"},
        {"sequence as a real", encodeState(sensors), set("seq", 1.5), state, "seq"},
        {"power as an array", encodeState(sensors), set("power", QCborArray{}), state, "power"},
        {"voltage as text", encodeState(sensors), inPower("voltage", "24"), state,
         "power/voltage"},
        {"battery type missing", encodeState(sensors),
         [](QCborMap& m) {
             // inPower() can set a member but not take one away, so this case edits the nested map
             // itself.
             QCborMap power = m.value(QStringLiteral("power")).toMap();
             power.remove(QStringLiteral("type"));
             m.insert(QStringLiteral("power"), power);
         },
         state, "power/type"},
        {"charger as a number", encodeState(sensors), set("chargers", QCborArray{1}), state,
         "chargers"},
        {"charger state as a number", encodeState(sensors), inCharger("state", 3), state,
         "chargers/0/state"},
        {"charger versions of two", encodeRobot(Robot{}),
         set("chargerversions", QCborArray{QCborArray{2, 3}}), robot, "chargerversions"},
        {"layout as text", encodeRobot(Robot{}), set("gear", "16"), robot, "gear"},
        {"ranges of seven bytes", encodeScan(sampleScan), set("ranges", QByteArray(7, '\0')), scan,
         "ranges"},
        {"intensities as an array", encodeScan(sampleScan), set("intensities", QCborArray{0.5}),
         scan, "intensities"},
        {"image that is no JPEG", encodeImage(Image{}), set("format", "png"), image, "format"},
        {"image data as text", encodeImage(Image{}), set("data", "jpeg"), image, "data"},
        {"image without width", encodeImage(Image{}), remove("width"), image, "width"},
        {"info of an unknown device", encodeInfo(Info{}), set("which", "gyro"), info, "which"},
        {"info text as text", encodeInfo(Info{}), set("json", "{}"), info, "json"},
        {"speed as text", encodeVelocity(Velocity{}), set("vx", "0.5"), velocity, "vx"},
        {"speed missing", encodeVelocity(Velocity{}), remove("omega"), velocity, "omega"},
        {"stamp as a real", encodeVelocity(Velocity{}), set("ts", 1.5), velocity, "ts"},
        {"interval missing", encodeStateInterval(100), remove("ms"), interval, "ms"},
        {"interval as a real", encodeStateInterval(100), set("ms", 100.5), interval, "ms"},
        {"interval below 0", encodeStateInterval(100), set("ms", -1), interval, "ms"},
        {"interval above the most", encodeStateInterval(100), set("ms", MaxStateIntervalMs + 1),
         interval, "ms"},
        {"switch values as a map", encodeSwitches("dout", two, 2), set("values", QCborMap{}),
         switches, "values"},
        {"switch value as text", encodeSwitches("dout", two, 2), set("values", QCborArray{1, "on"}),
         switches, "values"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The table is const, so the change is made to a copy.
        QCborMap message = c.message;
        QString error;
        // The unchanged message must pass first; otherwise the refusal below could have another
        // cause than the change.
        ASSERT_TRUE(c.decode(message, &error)) << "the unchanged message is fine: "
                                               << error.toStdString();
        c.change(message);
        error.clear();
        EXPECT_FALSE(c.decode(message, &error));
        // The path is compared with its closing quote and the space after it, so "power/voltage"
        // is not satisfied by a longer name or by "power" alone.
        EXPECT_TRUE(error.startsWith(QStringLiteral("\"%1\" ").arg(QLatin1String(c.member))))
            << error.toStdString();
    }
}

TEST(Codec, ANewerPeersExtrasAreIgnored)
{
    // Longer arrays, more chargers and unknown members: the robot's part is read.
    QCborMap message = encodeState(sampleSensors());
    message.insert(QStringLiteral("gyro"), QCborArray{1, 2, 3});
    QCborArray ain = message.value(QStringLiteral("ain")).toArray();
    // A ninth value, one more than NumAnalogInputs.
    ain.append(9.5);
    message.insert(QStringLiteral("ain"), ain);
    QCborArray chargers = message.value(QStringLiteral("chargers")).toArray();
    // An empty map lacks all the members of a charger and would be refused as one of the first
    // two. As the third it is past NumChargers and is not read.
    chargers.append(QCborMap{});
    message.insert(QStringLiteral("chargers"), chargers);
    Sensors out;
    QString error;
    ASSERT_TRUE(decodeState(message, &out, &error)) << error.toStdString();
    // Equality with the unextended sample shows that the extras neither shifted nor replaced a
    // value.
    EXPECT_EQ(out, sampleSensors());
}
