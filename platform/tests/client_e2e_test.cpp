// The robot client library against a running callod.
#include "callodfixture.h"

#include "zor/kestro/api2/all.h"
#include "zor/rpc/protocol.h"

#include <QCborMap>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace zor::kestro::api2;
using platformtest::Callod;
using testsupport::waitUntil;

namespace {

// Counts connection changes. The tests call processEvents while they wait for these counters to
// move.
class TestCom : public Com
{
public:
    TestCom() : Com("platform test") {}
    void connectedEvent() override { ++connects; }
    void disconnectedEvent() override { ++disconnects; }
    int connects = 0;
    int disconnects = 0;
};

// Keeps the latest reading passed to the event. seq starts at -1, so a wait for seq > 0 cannot
// succeed before a reading has arrived.
class TestOdometry : public Odometry
{
public:
    void readingsEvent(double x, double y, double phi, float vx, float, float, int seq) override
    {
        // The parameters hide the members of the same names, hence this-> on every left side.
        this->x = x, this->y = y, this->phi = phi, this->vx = vx, this->seq = seq;
    }
    double x = 0, y = 0, phi = 0;
    float vx = 0;
    int seq = -1;
};

struct Pose
{
    double x, y, phi;
};

// Asks for the current reading instead of waiting for an event; nullptr marks the values that are
// not wanted.
Pose pose(const Odometry& odometry)
{
    Pose p{};
    odometry.readings(&p.x, &p.y, &p.phi, nullptr, nullptr, nullptr, nullptr);
    return p;
}

// Keeps commanding a velocity for a while (the drive stops after 1 s
// without a command) and then stops.
void drive(Com& com, OmniDrive& drive, float vx, float vy, float omega, int ms)
{
    // Sends the command again every 100 ms, well within the default limit of 1 s. The last slice
    // is shortened: 250 ms becomes 100, 100 and 50. The condition is never true, so each wait
    // lasts its full time while events are processed.
    for (int t = 0; t < ms; t += 100) {
        drive.setVelocity(vx, vy, omega);
        waitUntil([] { return false; }, std::min(100, ms - t), [&] { com.processEvents(); });
    }
    drive.setVelocity(0, 0, 0);
    // Gives the stop time to take effect and the last readings time to arrive before the caller
    // looks at the pose.
    waitUntil([] { return false; }, 150, [&] { com.processEvents(); });
}

// A running callod with one connected client, the starting point of most tests here. callod is
// declared before com, so com is destroyed first, while its server is still running.
struct Connected
{
    Callod callod;
    TestCom com;

    explicit Connected(const QMap<QString, QString>& parameters = {})
    {
        callod.parameters = parameters;
        // ASSERT macros return from the function and cannot be used in a constructor, so failures
        // are recorded with EXPECT and the test goes on.
        EXPECT_TRUE(callod.start());
        com.setAddress(callod.address().c_str());
        com.connectToServer(true);
        EXPECT_TRUE(com.isConnected());
        com.processEvents();
    }
};

} // namespace

TEST(ClientLibrary, OdometryFollowsTheCommandedVelocityInTheWorldFrame)
{
    // A long watchdog: a test process starved of CPU must not stop the drive.
    Connected c({{QStringLiteral("Drive/timeout"), QStringLiteral("5000")}});
    TestOdometry odometry;
    OmniDrive omniDrive;
    ASSERT_TRUE(waitUntil([&] { return odometry.seq > 0; }, 10000, [&] { c.com.processEvents(); }));
    // The robot starts at the origin with heading 0; the later checks are relative to this pose.
    const Pose start = pose(odometry);
    EXPECT_NEAR(start.x, 0.0, 1e-9);
    EXPECT_NEAR(start.phi, 0.0, 1e-9);

    // Forward at 0.4 m/s for about a second, heading 0: along +x.
    for (int i = 0; i < 10; ++i) {
        omniDrive.setVelocity(0.4f, 0, 0);
        waitUntil([] { return false; }, 100, [&] { c.com.processEvents(); });
    }
    EXPECT_NEAR(odometry.vx, 0.4f, 1e-4) << "reported velocity while driving";
    omniDrive.setVelocity(0, 0, 0);
    waitUntil([] { return false; }, 150, [&] { c.com.processEvents(); });
    const Pose forward = pose(odometry);
    // Ten rounds of 100 ms at 0.4 m/s give about 0.4 m. The upper bound is wide because a loaded
    // machine stretches the rounds while the robot keeps moving.
    EXPECT_GT(forward.x - start.x, 0.3);
    EXPECT_LT(forward.x - start.x, 1.5);
    EXPECT_NEAR(forward.y, start.y, 1e-6);

    // Turn, then drive "left" in the robot frame: the world displacement
    // points at heading + 90 degrees.
    drive(c.com, omniDrive, 0, 0, 1.0f, 1000);
    const Pose turned = pose(odometry);
    // About 1 rad is expected from 1 rad/s for 1 s, with the same allowance for slow rounds.
    EXPECT_GT(turned.phi, 0.7);
    EXPECT_LT(turned.phi, 2.5);
    drive(c.com, omniDrive, 0, 0.3f, 0, 1000);
    const Pose moved = pose(odometry);
    const double direction = std::atan2(moved.y - turned.y, moved.x - turned.x);
    // atan2 returns an angle from -pi to pi while phi + pi/2 may exceed pi, so the difference is
    // reduced by whole turns. With phi = 1.8 the expected direction is 3.371 and atan2 gives
    // -2.912; the difference of -6.283 becomes 0.
    EXPECT_NEAR(std::remainder(direction - (turned.phi + M_PI / 2), 2 * M_PI), 0.0, 0.02);
    EXPECT_GT(std::hypot(moved.x - turned.x, moved.y - turned.y), 0.2);
    EXPECT_LT(std::hypot(moved.x - turned.x, moved.y - turned.y), 1.5);
    // Sideways driving with omega 0 must leave the heading alone.
    EXPECT_NEAR(moved.phi, turned.phi, 1e-9);
}

namespace {

// Reads the current forward velocity, so the tests that use it can wait without processing events.
float speed(const Odometry& odometry)
{
    float vx = 0;
    odometry.readings(nullptr, nullptr, nullptr, &vx, nullptr, nullptr, nullptr);
    return vx;
}

} // namespace

TEST(ClientLibrary, DriveStopsOneSecondAfterTheLastCommand)
{
    Connected c;
    Odometry odometry;
    OmniDrive omniDrive;
    // Sent once and not repeated, so the drive's own timeout has to end the motion.
    omniDrive.setVelocity(0.1f, 0, 0);
    ASSERT_TRUE(waitUntil([&] { return speed(odometry) > 0.05f; }, 10000));
    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(waitUntil([&] { return speed(odometry) == 0.0f; }, 10000));
    // The timer starts when the motion is first seen, which is some time after the command, so the
    // lower bound is 700 ms and not a full second.
    EXPECT_GT(timer.elapsed(), 700);
    EXPECT_LT(timer.elapsed(), 5000);
}

TEST(ClientLibrary, DriveStopsWhenTheClientThatCommandedItLeaves)
{
    // A long watchdog, so that only the disconnection can stop the robot in time.
    Connected c({{QStringLiteral("Drive/timeout"), QStringLiteral("20000")}});
    Odometry odometry;
    QElapsedTimer timer;
    {
        Com other("leaving client");
        other.setAddress(c.callod.address().c_str());
        other.connectToServer(true);
        ASSERT_TRUE(other.isConnected());
        // Bound to the other client's connection; without the id it would not be clear which of
        // the two clients gave the command.
        OmniDrive otherDrive(other.id());
        otherDrive.setVelocity(0.1f, 0, 0);
        ASSERT_TRUE(waitUntil([&] { return speed(odometry) > 0.05f; }, 10000));
        // The block ends right after this, which destroys otherDrive and then other, so the time
        // measured is that from the client's departure to standstill.
        timer.start();
    }
    ASSERT_TRUE(waitUntil([&] { return speed(odometry) == 0.0f; }, 10000));
    // Far below the 20 s watchdog, so a stop within this bound must come from the disconnection.
    EXPECT_LT(timer.elapsed(), 5000);
}

TEST(ClientLibrary, DigitalOutputsAppearOnTheInputs)
{
    Connected c;
    DigitalOutputArray outputs;
    DigitalInputArray inputs;
    ASSERT_EQ(DigitalInputArray::numDigitalInputs(), 8u);
    const int pattern[8] = {1, 0, 1, 1, 0, 0, 1, 0};
    // The outputs are looped back to the inputs in the simulated robot, so the pattern must come
    // back unchanged after a while.
    outputs.setValues(pattern, 8);
    int values[8] = {};
    EXPECT_TRUE(waitUntil(
        [&] {
            inputs.values(values);
            return std::equal(values, values + 8, pattern);
        },
        10000));
    // Output 1 was 0 in the pattern. Inputs 0 and 7 are checked along with it to show that setting
    // one output leaves others as they were.
    outputs.setValue(1, true);
    EXPECT_TRUE(waitUntil(
        [&] {
            inputs.values(values);
            return values[1] == 1 && values[0] == 1 && values[7] == 0;
        },
        10000));
}

TEST(ClientLibrary, CameraSendsJpegsOnlyWhileAttached)
{
    Connected c;
    // With a null id the camera belongs to no connection, although a connected client exists.
    Camera camera(ComId::null());
    camera.setJPGDecodingEnabled(false);
    std::vector<unsigned char> storage(1048575);
    unsigned char* buffer = storage.data();
    // Starting from 1 makes it visible that getImage writes 0 on failure and for an image that is
    // not decoded.
    unsigned width = 1, height = 1, size = 1;

    // Leaves time for an image to arrive if the stream were running without an attached camera.
    QThread::msleep(400);
    EXPECT_FALSE(camera.isNewImageAvailable());
    EXPECT_FALSE(camera.getImage(&buffer, unsigned(storage.size()), &width, &height, &size));
    EXPECT_EQ(size, 0u);

    camera.setComId(c.com.id());
    EXPECT_EQ(camera.comId(), c.com.id());
    ASSERT_TRUE(waitUntil([&] { return camera.isNewImageAvailable(); }, 10000));
    ASSERT_TRUE(camera.getImage(&buffer, unsigned(storage.size()), &width, &height, &size));
    EXPECT_EQ(width, 0u);
    EXPECT_EQ(height, 0u);
    ASSERT_GT(size, 1000u);
    // A JPEG stream begins with the bytes FF D8 and ends with FF D9, so these four checks show
    // that the image is complete and that size is exact.
    EXPECT_EQ(storage[0], 0xFF);
    EXPECT_EQ(storage[1], 0xD8);
    EXPECT_EQ(storage[size - 2], 0xFF);
    EXPECT_EQ(storage[size - 1], 0xD9);
    // Handed out once.
    if (!camera.isNewImageAvailable()) {
        // Fetching the same image again fails and sets size to 0. This is checked when no newer
        // image is waiting, since that one would be delivered instead.
        EXPECT_FALSE(camera.getImage(&buffer, unsigned(storage.size()), &width, &height, &size));
        EXPECT_EQ(size, 0u);
    }

    // An image that does not fit is not delivered.
    ASSERT_TRUE(waitUntil([&] { return camera.isNewImageAvailable(); }, 10000));
    // The images are larger than 1000 bytes, as asserted above, so this capacity is too small.
    EXPECT_FALSE(camera.getImage(&buffer, 1000, &width, &height, &size));
    EXPECT_EQ(size, 0u);

    // Decoded on request.
    camera.setJPGDecodingEnabled(true);
    ASSERT_TRUE(waitUntil([&] { return camera.isNewImageAvailable(); }, 10000));
    ASSERT_TRUE(camera.getImage(&buffer, unsigned(storage.size()), &width, &height, &size));
    EXPECT_EQ(width, 640u);
    EXPECT_EQ(height, 480u);
    // Three bytes per pixel make 921600 bytes, which still fits the buffer of 1048575.
    EXPECT_EQ(size, 640u * 480u * 3u);
    camera.setJPGDecodingEnabled(false);

    // Detached: the stream stops.
    camera.setComId(ComId::null());
    // The first pause lets an image already on its way arrive; the second look, 500 ms later,
    // would notice a stream that goes on.
    QThread::msleep(300);
    EXPECT_FALSE(camera.isNewImageAvailable());
    QThread::msleep(500);
    EXPECT_FALSE(camera.isNewImageAvailable());
}

TEST(ClientLibrary, CameraPictureChangesWithThePose)
{
    Connected c;
    Camera camera(c.com.id());
    camera.setJPGDecodingEnabled(false);
    OmniDrive omniDrive;
    std::vector<unsigned char> storage(1048575);
    unsigned char* buffer = storage.data();
    unsigned w, h, size = 0;
    // Returns a copy of the second image that arrives, because the first may have been waiting
    // since before the last movement. The copy is needed as every call reuses the same storage.
    auto grab = [&] {
        // Skip an image that may have been taken while moving.
        waitUntil([&] { return camera.isNewImageAvailable(); }, 10000);
        camera.getImage(&buffer, unsigned(storage.size()), &w, &h, &size);
        waitUntil([&] { return camera.isNewImageAvailable(); }, 10000);
        camera.getImage(&buffer, unsigned(storage.size()), &w, &h, &size);
        return std::vector<unsigned char>(storage.begin(), storage.begin() + size);
    };
    const auto first = grab();
    const auto still = grab();
    // Compares the JPEG bytes, so both the picture and its encoding have to be repeatable for an
    // unchanged pose.
    EXPECT_EQ(first, still) << "same pose, same picture";
    // Turns by roughly 0.8 x 0.6 = 0.48 rad, about 27 degrees.
    drive(c.com, omniDrive, 0, 0, 0.8f, 600);
    const auto turned = grab();
    // An empty result would also differ from the first picture, so it is ruled out before the
    // comparison.
    ASSERT_FALSE(turned.empty());
    EXPECT_NE(first, turned);
}

TEST(ClientLibrary, ScannerDeliversScansWhileAttached)
{
    Connected c;
    LaserRangeFinder scanner(ComId::null());
    QThread::msleep(300);
    EXPECT_TRUE(scanner.readings().ranges.empty());

    scanner.setComId(c.com.id());
    ASSERT_TRUE(waitUntil([&] { return !scanner.readings().ranges.empty(); }, 10000));
    const LaserRangeFinderReadings r = scanner.readings();
    ASSERT_EQ(r.ranges.size(), 481u);  // 240 degrees in 0.5-degree steps
    EXPECT_EQ(r.intensities.size(), 481u);
    // -2.0944 rad is -120 degrees, half of the 240-degree field; both ends are measured, which
    // gives 240 / 0.5 + 1 = 481 values.
    EXPECT_NEAR(r.angle_min, -2.0944f, 1e-3);
    EXPECT_NEAR(r.angle_increment, 0.5f * M_PI / 180, 1e-5);
    EXPECT_FLOAT_EQ(r.range_min, 0.05f);
    EXPECT_FLOAT_EQ(r.range_max, 5.6f);
    // From the middle of the 6 m x 4 m room, heading +x: 3 m ahead, 2 m left.
    EXPECT_NEAR(r.ranges[240], 3.0f, 1e-3);
    // Index 240 looks at -120 + 240 x 0.5 = 0 degrees, straight ahead. Another 180 steps add 90
    // degrees, which is to the left.
    EXPECT_NEAR(r.ranges[240 + 180], 2.0f, 1e-3);

    scanner.setComId(ComId::null());
    // Checked without a wait: detaching must drop the last scan at once.
    EXPECT_TRUE(scanner.readings().ranges.empty());
}

TEST(ClientLibrary, SensorsAndInformationArrive)
{
    // Copies the text inside the event, using the given size, so the test does not depend on the
    // buffer afterwards.
    class Info : public ControllerInfo
    {
    public:
        void infoChangedEvent(const char* data, int size) override { text.assign(data, size); }
        std::string text;
    } info;
    // These objects are created before any connection exists, so the test also covers devices that
    // are older than the Com they get their data from.
    Charger charger;
    charger.setChargerNumber(1);
    PowerManagement power;
    DistanceSensorArray distances;
    Connected c;
    ASSERT_TRUE(waitUntil([&] { return !info.text.empty(); }, 10000, [&] { c.com.processEvents(); }));
    EXPECT_NE(info.text.find("\"firmware\""), std::string::npos);
    ASSERT_TRUE(waitUntil([&] { return power.voltage() > 0; }, 10000));
    EXPECT_GT(power.voltage(), 21.0f);
    EXPECT_LE(power.voltage(), 25.6f);
    EXPECT_EQ(power.num_chargers(), 2);
    int major = 0, minor = 0, patch = 0;
    charger.version(&major, &minor, &patch);
    // Packs the version into one number for a single comparison: 2 x 10000 + 3 x 100 + 4 = 20304
    // stands for 2.3.4.
    EXPECT_EQ(major * 10000 + minor * 100 + patch, 20304);
    EXPECT_FALSE(charger.state().empty());
    float d[9];
    distances.distances(d);
    for (float v : d) {
        EXPECT_GE(v, 0.04f);
        EXPECT_LE(v, 0.8f);
    }
}

TEST(ClientLibrary, SecondClientReceivesImageInformation)
{
    Callod callod;
    // Written in pieces with pauses: published once, whole.
    callod.imageInfoScript = QStringLiteral(
        "printf '{\"images\": ['\nsleep 0.2\nprintf '\"a.jpg\", \"b.jpg\"'\nsleep 0.2\nprintf ']}'\n");
    ASSERT_TRUE(callod.start());
    const std::string expected = R"({"images": ["a.jpg", "b.jpg"]})";
    Com first("first"), second("second");
    for (Com* com : {&first, &second}) {
        com->setAddress(callod.address().c_str());
        com->connectToServer(true);
    }
    // data starts non-empty so that the check below proves it was cleared.
    std::string json, data = "x";
    // The message has to equal the complete text, so a message published after the first or second
    // printf would fail the comparison.
    ASSERT_TRUE(waitUntil([&] { return second.jsonMessage(37, &json, &data); }, 15000));
    EXPECT_EQ(json, expected);
    EXPECT_EQ(data, "");
    // The second client has already taken its message; the first must still get its own.
    ASSERT_TRUE(waitUntil([&] { return first.jsonMessage(37, &json); }, 15000));
    EXPECT_EQ(json, expected);
}

TEST(ClientLibrary, ReconnectsToARestartedServerByItself)
{
    Callod callod;
    ASSERT_TRUE(callod.start());
    TestCom com;
    com.setAutoReconnectEnabled(true);
    com.setAddress(callod.address().c_str());
    com.connectToServer(false);  // returns at once
    ASSERT_TRUE(waitUntil([&] { return com.connects == 1; }, 10000, [&] { com.processEvents(); }));

    // SIGKILL leaves callod no chance to say goodbye, so the client has to notice the lost
    // connection by itself.
    callod.kill();
    ASSERT_TRUE(waitUntil([&] { return com.disconnects == 1; }, 10000, [&] { com.processEvents(); }));
    EXPECT_FALSE(com.isConnected());
    QThread::msleep(1000);  // a few failed attempts
    // The port was chosen in the constructor, so the new process listens at the address the client
    // is still trying.
    ASSERT_TRUE(callod.start());
    EXPECT_TRUE(waitUntil([&] { return com.connects == 2; }, 10000, [&] { com.processEvents(); }));
    EXPECT_TRUE(com.isConnected());
}

TEST(ClientLibrary, WithoutAutoReconnectALostConnectionStaysLost)
{
    Callod callod;
    ASSERT_TRUE(callod.start());
    TestCom com;
    com.setAddress(callod.address().c_str());
    com.connectToServer(true);
    ASSERT_TRUE(com.isConnected());
    callod.kill();
    ASSERT_TRUE(waitUntil([&] { return com.disconnects == 1; }, 10000, [&] { com.processEvents(); }));
    ASSERT_TRUE(callod.start());
    // Leaves time for an unwanted reconnection, and the following processEvents would deliver its
    // event to the counter.
    QThread::msleep(1000);
    com.processEvents();
    EXPECT_EQ(com.connects, 1);
    EXPECT_FALSE(com.isConnected());
}

TEST(ClientLibrary, MalformedFrameClosesOnlyThatConnection)
{
    Connected c;
    TestOdometry odometry;
    namespace proto = zor::rpc::protocol;

    QTcpSocket raw;
    raw.connectToHost(QHostAddress::LocalHost, quint16(c.callod.port()));
    ASSERT_TRUE(raw.waitForConnected(2000));
    // A valid greeting goes first, so the frame after it is what the server objects to.
    raw.write(proto::encodeFrame(proto::helloMessage(QStringLiteral("client"), "raw")));
    // A frame announcing 4 GiB.
    raw.write(QByteArray("\xff\xff\xff\xff garbage", 12));
    ASSERT_TRUE(waitUntil([&] { return raw.state() == QAbstractSocket::UnconnectedState; }, 10000));

    // The library's connection lives on and keeps receiving.
    ASSERT_TRUE(waitUntil([&] { return odometry.seq > 0; }, 10000, [&] { c.com.processEvents(); }));
    // Readings received earlier could satisfy the first wait, so more than five further ones are
    // required to show that data still flows.
    const int seq = odometry.seq;
    EXPECT_TRUE(waitUntil([&] { return odometry.seq > seq + 5; }, 10000,
                          [&] { c.com.processEvents(); }));
    EXPECT_TRUE(c.com.isConnected());
    EXPECT_EQ(c.com.disconnects, 0);
    // The log shows that the size check ended the connection and not some other cause.
    EXPECT_TRUE(c.callod.logText().contains(QLatin1String("exceeds the limit")));
}

TEST(ClientLibrary, CustomRequestsAreAnsweredWithRPC)
{
    Callod callod;
    ASSERT_TRUE(callod.start());
    namespace proto = zor::rpc::protocol;
    QTcpSocket raw;
    raw.connectToHost(QHostAddress::LocalHost, quint16(callod.port()));
    ASSERT_TRUE(raw.waitForConnected(2000));
    raw.write(proto::encodeFrame(proto::helloMessage(QStringLiteral("client"), "raw")));
    // One request carries data and the other none; both must get the same answer, in the order
    // sent.
    for (int id : {5, 6}) {
        QCborMap request;
        request.insert(QStringLiteral("t"), QStringLiteral("custom"));
        request.insert(QStringLiteral("id"), id);
        request.insert(QStringLiteral("data"), QByteArray(id == 5 ? "whatever" : ""));
        raw.write(proto::encodeFrame(request));
    }
    // Lives outside the condition because a frame may be split between two reads, and the decoder
    // keeps the first part until the rest arrives.
    proto::FrameDecoder decoder;
    std::vector<QCborMap> replies;
    waitUntil(
        [&] {
            decoder.append(raw.readAll());
            QCborMap m;
            // One read can bring several frames, so all complete ones are taken out; messages of
            // other types are skipped.
            while (decoder.next(&m) == proto::FrameDecoder::Result::Message) {
                if (proto::messageType(m) == QLatin1String("custom")) {
                    replies.push_back(m);
                }
            }
            return replies.size() == 2;
        },
        3000, [&] { raw.waitForReadyRead(5); });
    // The result of the wait is not looked at, so a timeout shows up here, before the replies are
    // indexed.
    ASSERT_EQ(replies.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(replies[i].value(QStringLiteral("id")).toInteger(), qint64(5 + i));
        EXPECT_EQ(replies[i].value(QStringLiteral("data")).toByteArray(), QByteArray("RPC"));
    }
}
