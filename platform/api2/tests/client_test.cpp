// The client library against zor::kestro::rpc::Server in this process: the
// server runs on the main thread's event loop, pumped while the tests wait.
#include "zor/kestro/api2/all.h"
#include "zor/kestro/rpc/codec.h"
#include "zor/kestro/rpc/server.h"
#include "zor/rpc/protocol.h"
#include "waituntil.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include "waituntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

using namespace zor::kestro::api2;
namespace proto = zor::rpc::protocol;

using testsupport::waitUntil;

namespace {

void pumpFor(int ms)
{
    // The condition never holds, so the wait always runs its full time while the event loop, and
    // with it a server on this thread, keeps working.
    waitUntil([] { return false; }, ms);
}

struct LocalServer
{
    zor::kestro::rpc::Server server;
    LocalServer()
    {
        server.setParameter(QStringLiteral("~/Network/address"), QStringLiteral("127.0.0.1"));
        server.init();
        // Port 0 lets the system pick a free port, so tests do not collide; address() reads the
        // real one back after listening.
        server.setPort(0);
        EXPECT_TRUE(server.listen(false));
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(server.serverPort()); }
};

class RecordingCom : public Com
{
public:
    std::vector<std::string> events;
    std::vector<Error> errors;
    void connectedEvent() override { events.push_back("connected"); }
    void disconnectedEvent() override { events.push_back("disconnected"); }
    void errorEvent(Error error, const char*) override { errors.push_back(error); }
};

// Records what the event delivers. Starting at -1 lets a first sequence of 0 pass as progress, and
// a repeated number does not count as going back.
class CountingOdometry : public Odometry
{
public:
    int calls = 0;
    int lastSequence = -1;
    bool wentBack = false;
    void readingsEvent(double, double, double, float, float, float, int sequence) override
    {
        ++calls;
        // Compared before lastSequence is overwritten, and it stays set: for 5, 7, 6, 8 the 6
        // turns it on and the 8 does not clear it.
        wentBack = wentBack || sequence < lastSequence;
        lastSequence = sequence;
    }
};

class LoggingCom : public Com
{
public:
    std::vector<std::string> logs;
    void logEvent(const char* text, int) override { logs.push_back(text); }
};

// A server that says hello to each client and then sends the newest one
// what the test gives it, nothing else; it keeps what the clients send.
struct ScriptedServer
{
    QTcpServer listener;
    QTcpSocket* client = nullptr;
    std::vector<QCborMap> received;  // from every connection, in order
    int connections = 0;

    ScriptedServer()
    {
        EXPECT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&listener, &QTcpServer::newConnection, [this] {
            client = listener.nextPendingConnection();
            ++connections;
            // Each connection gets its own decoder, kept alive by the lambda that captures it, so
            // half a frame left by a dropped connection cannot mix with the bytes of the next one.
            auto decoder = std::make_shared<proto::FrameDecoder>();
            // The socket is captured by value because client moves on to the newest connection,
            // while this handler must go on reading from its own.
            QObject::connect(client, &QTcpSocket::readyRead, [this, socket = client, decoder] {
                decoder->append(socket->readAll());
                QCborMap message;
                // One readyRead can bring several messages or only part of one, so the loop takes
                // out complete messages until there are none left.
                while (decoder->next(&message) == proto::FrameDecoder::Result::Message) {
                    received.push_back(message);
                }
            });
            send(proto::helloMessage(QStringLiteral("server"), QStringLiteral("scripted")));
        });
    }
    // The "ms" of every "stateinterval" received.
    std::vector<qint64> stateIntervals() const
    {
        std::vector<qint64> found;
        for (const QCborMap& message : received) {
            if (proto::messageType(message) == QLatin1String("stateinterval")) {
                found.push_back(message.value(QStringLiteral("ms")).toInteger());
            }
        }
        return found;
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(listener.serverPort()); }
    void send(const QCborMap& message) { client->write(proto::encodeFrame(message)); }
    static QCborMap state(int sequence)
    {
        zor::kestro::rpc::codec::Sensors sensors;
        sensors.seq = quint64(sequence);
        // The position follows from the sequence, so a test can tell that both came from the same
        // message: state 300 has x = 3.0.
        sensors.x = sequence / 100.0;
        return zor::kestro::rpc::codec::encodeState(sensors);
    }
};

// Reads through the getter alone, without processEvents(), so tests can watch for arrival while
// the events stay queued. The outputs not needed are passed as null.
unsigned odometrySequence(Odometry& odometry, double* x = nullptr)
{
    unsigned sequence = 0;
    odometry.readings(x, nullptr, nullptr, nullptr, nullptr, nullptr, &sequence);
    return sequence;
}

} // namespace

TEST(Api2, ConnectingWithoutWaitingReturnsAtOnceAndEventsComeFromProcessEvents)
{
    LocalServer local;
    RecordingCom com;
    com.setAddress(local.address().c_str());
    QElapsedTimer timer;
    timer.start();
    // The server runs on this same thread, so it can answer only once waitUntil() pumps the loop;
    // a blocking connect here would hold up the very server it waits for.
    com.connectToServer(false);
    EXPECT_LT(timer.elapsed(), 50);
    ASSERT_TRUE(waitUntil([&] { return com.isConnected(); }));
    EXPECT_TRUE(com.events.empty()) << "nothing is delivered outside processEvents()";
    com.processEvents();
    ASSERT_EQ(com.events.size(), 1u);
    EXPECT_EQ(com.events[0], "connected");
}

TEST(Api2, ReadingsThatPiledUpAreDeliveredOnceAsTheNewest)
{
    LocalServer local;
    Com com;
    com.setAddress(local.address().c_str());
    CountingOdometry odometry;
    com.connectToServer(false);
    ASSERT_TRUE(waitUntil([&] { return com.isConnected(); }));
    pumpFor(500);  // some 25 readings at 50 Hz
    com.processEvents();
    EXPECT_EQ(odometry.calls, 1);
    unsigned sequence = 0;
    odometry.readings(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &sequence);
    // Well below the 25 or so expected, so a slow machine still passes, yet high enough to show
    // that the event did not carry the oldest reading.
    EXPECT_GT(odometry.lastSequence, 10);
    // The getter is called after the event, and another reading may have arrived in between, so
    // its sequence may be ahead but not behind.
    EXPECT_LE(unsigned(odometry.lastSequence), sequence);
}

// State messages are kept undecoded until their values are read: whatever
// piled up, the getters and the event give the newest one's values; a
// malformed newest one is refused and leaves the values as they were.
TEST(Api2, ReadingsComeFromTheNewestStateMessage)
{
    ScriptedServer server;
    LoggingCom com;
    com.setAddress(server.address().c_str());
    CountingOdometry odometry;
    com.connectToServer(false);
    ASSERT_TRUE(waitUntil([&] { return com.isConnected() && server.client; }));

    for (int sequence = 1; sequence <= 300; ++sequence) {
        server.send(ScriptedServer::state(sequence));
    }
    // The getter reaches 300 while no event has been processed yet, so the single processEvents()
    // below faces the whole backlog and must still make just one call.
    ASSERT_TRUE(waitUntil([&] { return odometrySequence(odometry) == 300; }));
    double x = 0.0;
    odometrySequence(odometry, &x);
    EXPECT_DOUBLE_EQ(x, 3.0);
    com.processEvents();
    EXPECT_EQ(odometry.calls, 1);
    EXPECT_EQ(odometry.lastSequence, 300);

    // A state message that is newer by its sequence but lacks a required part, so accepting it
    // would show up as 301 in the getter or the event.
    QCborMap broken = ScriptedServer::state(301);
    broken.remove(QStringLiteral("odo"));
    server.send(broken);
    const auto refusedLogged = [&] {
        for (const std::string& line : com.logs) {
            if (line.find("malformed \"state\" message from the server: \"odo\" is missing") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    // A getter decodes it (and the refusal is logged) once it has arrived.
    ASSERT_TRUE(waitUntil([&] {
        // The order matters: the getter makes the pending message get decoded, which produces the
        // log line, and processEvents() then delivers that line to logEvent().
        odometrySequence(odometry);
        com.processEvents();
        return refusedLogged();
    }));
    EXPECT_EQ(odometrySequence(odometry), 300u);
    EXPECT_EQ(odometry.lastSequence, 300);
    EXPECT_TRUE(com.isConnected()) << "a refused state message keeps the connection";

    // A good message after the refused one shows that the refusal does not block later readings.
    server.send(ScriptedServer::state(302));
    EXPECT_TRUE(waitUntil([&] { return odometrySequence(odometry) == 302; }));
    com.processEvents();
    EXPECT_EQ(odometry.lastSequence, 302);
    EXPECT_FALSE(odometry.wentBack);
}

// The server is asked for the state interval on every connection, and at
// once when it changes; the default asks for nothing.
TEST(Api2, TheStateIntervalIsAskedForOnEveryConnection)
{
    ScriptedServer server;
    Com com;
    EXPECT_EQ(com.stateInterval(), 0);
    // Set before there is any connection, so the request has to be sent when the connection is
    // made.
    com.setStateInterval(100);
    com.setAddress(server.address().c_str());
    com.setAutoReconnectEnabled(true);
    com.connectToServer(false);
    ASSERT_TRUE(waitUntil([&] { return server.stateIntervals().size() == 1; }));
    EXPECT_EQ(server.stateIntervals(), std::vector<qint64>{100});

    com.setStateInterval(100);  // no change: not asked again
    // Had the repeated 100 been sent as well, the second entry would be 100 and the check for 0
    // below would fail.
    com.setStateInterval(-20);  // clamped to 0, every step
    ASSERT_TRUE(waitUntil([&] { return server.stateIntervals().size() == 2; }));
    EXPECT_EQ(server.stateIntervals().back(), 0);
    com.setStateInterval(250);
    ASSERT_TRUE(waitUntil([&] { return server.stateIntervals().size() == 3; }));

    // Dropping the connection from the server's side makes auto-reconnect open a second one, which
    // must ask for 250 again without a new call to setStateInterval(). That is the fourth entry in
    // the list.
    server.client->abort();
    ASSERT_TRUE(waitUntil([&] { return server.connections == 2 && server.stateIntervals().size() == 4; }));
    EXPECT_EQ(server.stateIntervals(), (std::vector<qint64>{100, 0, 250, 250}));
    EXPECT_EQ(com.stateInterval(), 250);

    ScriptedServer quiet;
    Com byDefault;
    byDefault.setAddress(quiet.address().c_str());
    byDefault.connectToServer(false);
    ASSERT_TRUE(waitUntil([&] { return byDefault.isConnected(); }));
    // Auto-reconnect is off before the disconnect, so no new connection takes the place of
    // quiet.client while the wait below watches its state.
    byDefault.setAutoReconnectEnabled(false);
    byDefault.disconnectFromServer();  // whatever it sent has arrived once the server sees the end
    ASSERT_TRUE(waitUntil([&] { return quiet.client->state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_TRUE(quiet.stateIntervals().empty());
}

TEST(Api2, DevicesMadeBeforeTheComFollowTheDefaultConnection)
{
    LocalServer local;
    Bumper bumper;
    PowerManagement power;
    EXPECT_TRUE(bumper.comId().isNull());
    EXPECT_EQ(power.voltage(), 0.0f) << "no connection: zero";
    Com com;
    // The devices follow the new Com as soon as it exists, before it has an address or is
    // connected.
    EXPECT_EQ(bumper.comId(), com.id());
    com.setAddress(local.address().c_str());
    com.connectToServer(false);
    EXPECT_TRUE(waitUntil([&] { return power.voltage() > 20.0f; }));

    // An explicit null id is a binding of its own: this device stays detached although a default
    // connection exists by now.
    Bumper detached(ComId::null());
    EXPECT_TRUE(detached.comId().isNull());
}

TEST(Api2, ARefusedConnectionIsReportedOnceAndRetriedOnlyWithAutoReconnect)
{
    RecordingCom com;
    // A port that nothing listens on, reached with auto-reconnect: several
    // attempts, one error event.
    QTcpServer probe;
    // Listening briefly and closing again yields a port number that was free a moment ago, so
    // connecting to it is refused at once instead of timing out.
    probe.listen(QHostAddress::LocalHost, 0);
    const std::string closed = "127.0.0.1:" + std::to_string(probe.serverPort());
    probe.close();
    com.setAddress(closed.c_str());
    com.setAutoReconnectEnabled(true);
    com.connectToServer(false);
    // Long enough for several attempts; the events are fetched only afterwards, so every error
    // reported in that time would be counted.
    pumpFor(800);
    com.processEvents();
    ASSERT_EQ(com.errors.size(), 1u);
    EXPECT_EQ(com.errors[0], Com::ConnectionRefused);
    EXPECT_FALSE(com.isConnected());

    // Without auto-reconnect a blocking attempt gives up after the first try.
    RecordingCom once;
    once.setAddress(closed.c_str());
    QElapsedTimer timer;
    timer.start();
    // Blocking is possible here because the refusal comes from the operating system and needs no
    // server on this thread.
    once.connectToServer(true);
    EXPECT_LT(timer.elapsed(), 1000);
    EXPECT_FALSE(once.isConnected());
}

TEST(Api2, GettersAndSettersFromManyThreadsWhileEventsAreDelivered)
{
    LocalServer local;
    Com com;
    com.setAddress(local.address().c_str());
    CountingOdometry odometry;
    OmniDrive drive;
    DigitalOutputArray outputs;
    DigitalInputArray inputs;
    Camera camera(ComId::null());
    // Without decoding, getImage() hands out the JPEG data itself, which is why the workers can
    // check for 0xFF, the first byte of every JPEG file.
    camera.setJPGDecodingEnabled(false);
    com.connectToServer(false);
    ASSERT_TRUE(waitUntil([&] { return com.isConnected(); }));

    std::atomic<bool> stop{false};
    std::atomic<int> images{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&, w] {
            // Each worker has its own buffer, so the threads share only the library's objects and
            // not the memory the images are copied to.
            std::vector<unsigned char> storage(1048575);
            unsigned char* buffer = storage.data();
            unsigned previous = 0;
            while (!stop) {
                unsigned sequence = 0;
                odometry.readings(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &sequence);
                // Checked per thread: between two reads of one thread the sequence may stand still
                // but must not go back, whatever the other threads do.
                EXPECT_GE(sequence, previous);
                previous = sequence;
                drive.setVelocity(0.01f * w, 0, 0);
                const int values[8] = {w & 1, 1, 0, 0, 0, 0, 0, 1};
                outputs.setValues(values, 8);
                int in[8];
                inputs.values(in);
                // Attach and release the camera concurrently with hand-outs.
                camera.setComId(w % 2 ? com.id() : ComId::null());
                // Workers 1 and 3 attach the camera while 0 and 2 detach it, so any call may find
                // it without a connection; getting no image is a normal outcome here and not a
                // failure.
                unsigned width, height, size = 0;
                if (camera.getImage(&buffer, unsigned(storage.size()), &width, &height, &size)) {
                    EXPECT_EQ(storage[0], 0xFF);
                    ++images;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 1500) {
        // The main thread has to keep pumping, since the server lives on its event loop; the
        // client's events are delivered from here while the workers call getters and setters.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        com.processEvents();
        QThread::msleep(2);
    }
    // Must come before the joins, as the workers loop until they see it.
    stop = true;
    for (std::thread& t : workers) {
        t.join();
    }
    EXPECT_GT(odometry.calls, 3);
    EXPECT_FALSE(odometry.wentBack) << "the events' sequence went back";
    EXPECT_TRUE(com.isConnected());
}
