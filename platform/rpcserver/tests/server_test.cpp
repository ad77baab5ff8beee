// The RPC servers in-process, with raw protocol clients.
#include "zor/kestro/rpc/server.h"
#include "zor/rpc/protocol.h"
#include "zor/rpc/server.h"

#include "qt_print.h"
#include "waituntil.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QCborArray>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include "waituntil.h"

#include <gtest/gtest.h>

#include <vector>

namespace proto = zor::rpc::protocol;
using zor::rpc::ClientInfo;
using zor::rpc::Server;

using testsupport::waitUntil;

namespace {

// A listening server together with a record of what it signals. The handlers are connected before
// listen(), so the first client is recorded too. They capture this, so a Fixture has to stay where
// it was constructed.
struct Fixture
{
    Server server;
    QStringList logLines;
    std::vector<ClientInfo> connected, disconnected;

    explicit Fixture(const QMap<QString, QString>& parameters = {})
    {
        QObject::connect(&server, &Server::log,
                         [this](const QString& message, int) { logLines << message; });
        QObject::connect(&server, &Server::clientConnected,
                         [this](const ClientInfo& info) { connected.push_back(info); });
        QObject::connect(&server, &Server::clientDisconnected,
                         [this](const ClientInfo& info) { disconnected.push_back(info); });
        server.setParameter(QStringLiteral("~/Network/address"), QStringLiteral("127.0.0.1"));
        // The test's own parameters go in before init() and listen(), so they are in place when
        // the first client connects.
        for (auto it = parameters.cbegin(); it != parameters.cend(); ++it) {
            server.setParameter(it.key(), it.value());
        }
        server.init();
        // Port 0 lets the system choose a free port, so tests can run side by side; clients ask
        // serverPort() for the number.
        server.setPort(0);
        EXPECT_TRUE(server.listen(false));
    }

    bool logged(const QString& part) const
    {
        return !logLines.filter(part).isEmpty();
    }
};

// A client that speaks the protocol frame by frame, so that a test can also send what a proper
// client would not. Everything received stays in messages, and read() only adds to it.
struct RawClient
{
    QTcpSocket socket;
    proto::FrameDecoder decoder;
    std::vector<QCborMap> messages;

    explicit RawClient(quint16 port, bool sayHello = true)
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        // The system completes the TCP connection for a listening socket, so this can return
        // before the server has taken any notice of the client. Tests therefore wait for the
        // server's own report of it.
        socket.waitForConnected(2000);
        if (sayHello) {
            send(proto::helloMessage(QStringLiteral("client"), QStringLiteral("raw")));
        }
    }
    // The write is buffered and goes out as events are processed, so a test has to wait for the
    // effect of a message rather than expect it right after the call.
    void send(const QCborMap& message) { socket.write(proto::encodeFrame(message)); }
    bool closed() const { return socket.state() == QAbstractSocket::UnconnectedState; }
    // Adds what arrived to messages.
    void read()
    {
        // The decoder outlives the call, so a frame that arrives in pieces is completed by a later
        // read(). The loop ends at the first result that is not a whole message.
        decoder.append(socket.readAll());
        QCborMap m;
        while (decoder.next(&m) == proto::FrameDecoder::Result::Message) {
            messages.push_back(m);
        }
    }
    std::vector<QByteArray> json(int number)
    {
        // Reads first and then searches the whole history, so the count for a number grows from
        // call to call and a test can poll it inside waitUntil().
        read();
        std::vector<QByteArray> found;
        for (const QCborMap& message : messages) {
            if (proto::messageType(message) == QLatin1String("json")
                && message.value(QStringLiteral("number")).toInteger() == number) {
                found.push_back(message.value(QStringLiteral("json")).toByteArray());
            }
        }
        return found;
    }
};

// The robot's server listening on a free port, with the errors it logged.
struct RobotServer
{
    zor::kestro::rpc::Server server;
    QStringList errors;

    RobotServer()
    {
        QObject::connect(&server, &Server::log, [this](const QString& message, int level) {
            // Only level 0 messages are kept, so a test can count the refusals without other log
            // lines getting in between.
            if (level == 0) {
                errors << message;
            }
        });
        server.setParameter(QStringLiteral("~/Network/address"), QStringLiteral("127.0.0.1"));
        server.init();
        server.setPort(0);
        EXPECT_TRUE(server.listen(false));
    }
};

// A message of the type with the members.
QCborMap message(const char* type, std::initializer_list<std::pair<const char*, QCborValue>> members)
{
    QCborMap m;
    // The type goes in first. Inserting an existing key replaces its value, so a member named "t"
    // would override it.
    m.insert(QStringLiteral("t"), QLatin1String(type));
    for (const auto& [key, value] : members) {
        m.insert(QLatin1String(key), value);
    }
    return m;
}

} // namespace

TEST(RpcServer, HandshakeFailuresCloseTheConnectionWithoutAClient)
{
    // The short timeout bounds how long the silent client below can stay connected.
    Fixture f({{QStringLiteral("~/Network/hellotimeout"), QStringLiteral("1000")}});
    RawClient silent(f.server.serverPort(), false);
    RawClient wrongVersion(f.server.serverPort(), false);
    QCborMap hello = proto::helloMessage(QStringLiteral("client"), QStringLiteral("old"));
    // Only the version differs from a valid hello, so the refusal can have no other cause.
    hello.insert(QStringLiteral("proto"), proto::Version + 1);
    wrongVersion.send(hello);
    RawClient notHello(f.server.serverPort(), false);
    QCborMap velocity;
    velocity.insert(QStringLiteral("t"), QStringLiteral("vel"));
    notHello.send(velocity);

    // These two are refused for what they sent; the silent one is closed only by the timeout, so
    // it gets a wait of its own.
    EXPECT_TRUE(waitUntil([&] { return wrongVersion.closed() && notHello.closed(); }));
    EXPECT_TRUE(waitUntil([&] { return silent.closed(); }));
    EXPECT_TRUE(f.logged(QStringLiteral("no hello within 1000 ms")));
    EXPECT_TRUE(f.logged(QStringLiteral("Error: zor::rpc::Server::dropClient - closing the connection of ")));
    EXPECT_TRUE(f.logged(QStringLiteral("protocol version")));
    // A connection that fails the handshake is reported neither as connected nor, when it closes,
    // as disconnected.
    EXPECT_TRUE(f.connected.empty());
    EXPECT_TRUE(f.disconnected.empty());
}

TEST(RpcServer, LoopbackClientsAreReportedWithoutAddressAndCanBeDisconnected)
{
    Fixture f;
    RawClient a(f.server.serverPort());
    RawClient b(f.server.serverPort());
    ASSERT_TRUE(waitUntil([&] { return f.connected.size() == 2; }));
    const ClientInfo info = f.connected[0];
    EXPECT_TRUE(info.address.isNull());
    // Both clients use the same name and have no address, so the local port is what ties this
    // entry to a.
    EXPECT_EQ(info.port, int(a.socket.localPort()));
    EXPECT_EQ(info.name, QStringLiteral("raw"));

    // The null address is the one reported for a loopback client, so address and port from a
    // ClientInfo can be passed back here.
    EXPECT_TRUE(f.server.disconnectClient(QHostAddress(), a.socket.localPort()));
    EXPECT_TRUE(waitUntil([&] { return a.closed() && f.disconnected.size() == 1; }));
    EXPECT_EQ(f.disconnected[0], info);
    EXPECT_FALSE(b.closed());
    // The port is right but the address is not, and both have to match: the call is refused and b
    // stays connected.
    EXPECT_FALSE(f.server.disconnectClient(QHostAddress(QStringLiteral("10.0.0.1")),
                                           b.socket.localPort()));
    EXPECT_EQ(f.server.connectedClients().size(), 1);
}

TEST(RpcServer, JsonMessagesReachPresentAndLaterClientsAndMustBeJson)
{
    Fixture f;
    RawClient early(f.server.serverPort());
    ASSERT_TRUE(waitUntil([&] { return f.connected.size() == 1; }));
    // The refused text must not reach anyone: the early client ends up with exactly two messages
    // 37, the second being version 2.
    EXPECT_FALSE(f.server.set_json_message_with_data(37, "not json", QByteArray()));
    EXPECT_TRUE(f.server.set_json_message_with_data(37, "{\"v\":1}", QByteArray()));
    EXPECT_TRUE(f.server.set_json_message_with_data(37, "{\"v\":2}", QByteArray()));
    ASSERT_TRUE(waitUntil([&] { return early.json(37).size() == 2; }));
    EXPECT_EQ(early.json(37)[1], QByteArray("{\"v\":2}"));

    RawClient late(f.server.serverPort());
    ASSERT_TRUE(waitUntil([&] { return !late.json(37).empty(); }));
    // Without this pause the size check could pass merely because a second, older message was
    // still on its way.
    QThread::msleep(50);
    QCoreApplication::processEvents();
    ASSERT_EQ(late.json(37).size(), 1u) << "only the newest message 37";
    EXPECT_EQ(late.json(37)[0], QByteArray("{\"v\":2}"));
}

TEST(RpcServer, FrameLimitComesFromTheParameters)
{
    Fixture f({{QStringLiteral("~/Network/maxframesize"), QStringLiteral("64")}});
    RawClient small(f.server.serverPort());
    RawClient large(f.server.serverPort());
    ASSERT_TRUE(waitUntil([&] { return f.connected.size() == 2; }));
    QCborMap custom;
    custom.insert(QStringLiteral("t"), QStringLiteral("custom"));
    // The payload alone is longer than the 64 bytes allowed, while the hello of both clients fits,
    // as they are connected by now. Only the offending connection is closed.
    custom.insert(QStringLiteral("data"), QByteArray(100, 'x'));
    large.send(custom);
    EXPECT_TRUE(waitUntil([&] { return large.closed(); }));
    EXPECT_FALSE(small.closed());
    EXPECT_TRUE(f.logged(QStringLiteral("exceeds the limit of 64 bytes")));
}

TEST(RpcServer, ParameterFilesUserOverridesDefaultAndBareNamesAreSearched)
{
    QTemporaryDir work, system;
    auto write = [](const QString& path, const QByteArray& text) {
        QFile file(path);
        // Inside a lambda a failed ASSERT leaves only the lambda, not the test; the checks on the
        // values read would then fail as well.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    };
    // The default file lies in the search path and the user file in the working directory, so each
    // bare name has to be found in a different place. Only fps is in both.
    write(system.filePath(QStringLiteral("srv.conf")),
          "[Network]\nport=1111\n[Camera]\nfps=15\nwidth=640\n");
    write(work.filePath(QStringLiteral("srv_user.conf")), "[Camera]\nfps=30\n");

    const QString cwd = QDir::currentPath();
    // The working directory and the search path belong to the whole process. They are saved here
    // and put back before the first check, so a failure cannot affect later tests.
    const QStringList searchPath = Server::parameterSearchPath();
    QDir::setCurrent(work.path());
    Server::setParameterSearchPath({system.path()});
    Server server;
    const bool found = server.readParameters(QStringLiteral("srv.conf"), QStringLiteral("srv_user.conf"));
    QDir::setCurrent(cwd);
    Server::setParameterSearchPath(searchPath);

    EXPECT_TRUE(found);
    EXPECT_EQ(server.getParameter(QStringLiteral("~/Network/port"), 12080).toInt(), 1111);
    // The same value is reachable with and without the leading "~/".
    EXPECT_EQ(server.getParameter(QStringLiteral("Camera/fps")).toString(), QStringLiteral("30"));
    EXPECT_EQ(server.getParameter(QStringLiteral("~/Camera/width")).toString(), QStringLiteral("640"));
    // No file sets the height, so the default given in the call comes back.
    EXPECT_EQ(server.getParameter(QStringLiteral("~/Camera/height"), 480).toInt(), 480);

    Server missing;
    EXPECT_FALSE(missing.readParameters(work.filePath(QStringLiteral("none.conf")), QString()));
    EXPECT_EQ(missing.getParameter(QStringLiteral("~/Network/port"), 12080).toInt(), 12080);
}

TEST(RpcServer, TheRobotRefusesMalformedCommandsAndStopsOnAMalformedDriveCommand)
{
    RobotServer robot;
    auto& server = robot.server;
    const QStringList& errors = robot.errors;
    ASSERT_TRUE(server.isListening());
    RawClient client(server.serverPort());
    ASSERT_TRUE(waitUntil([&] { return server.connectedClients().size() == 1; }));

    // Valid commands come first, so that the robot has a speed to lose and outputs that could
    // change. 0.5 is exact in binary, which allows the comparison with == below.
    client.send(message("vel", {{"vx", 0.5}, {"vy", 0}, {"omega", 0.25}}));
    client.send(message("dout", {{"values", QCborArray{1, 1}}}));
    ASSERT_TRUE(waitUntil([&] {
        return server.robot().commandedVelocity()[0] == 0.5f && server.robot().digitalOutputs()[1] == 1;
    }));

    // The first element is valid and would switch output 0 off. That it stays on shows that the
    // whole list is checked before anything is applied.
    client.send(message("dout", {{"values", QCborArray{0, "off"}}}));
    client.send(message("relay", {{"values", 1}}));
    client.send(message("vel", {{"vx", "fast"}, {"vy", 0}, {"omega", 0}}));
    ASSERT_TRUE(waitUntil([&] { return errors.size() == 3; }));
    // Messages of one connection arrive in order, so with the third error logged the bad drive
    // command has been handled.
    EXPECT_EQ(server.robot().commandedVelocity(), (std::array<float, 3>{0, 0, 0}))
        << "a drive command that cannot be read stops the drive";
    EXPECT_EQ(server.robot().digitalOutputs()[0], 1) << "a refused dout changes nothing";
    EXPECT_TRUE(errors.filter(QStringLiteral("\"values\"")).size() == 2) << qPrintable(errors.join('\n'));
    EXPECT_TRUE(errors.last().startsWith(
        QStringLiteral("Error: zor::kestro::rpc::Server::handleMessage - malformed velocity")));
}

// A client that asks for the state every 100 ms gets every fifth step at
// 50 Hz, at the same steps as the scans (10 a second); the others still get
// every step, and a refused interval changes nothing.
TEST(RpcServer, EachClientGetsTheStateAsOftenAsItAsked)
{
    RobotServer robot;
    auto& server = robot.server;
    const QStringList& errors = robot.errors;
    ASSERT_TRUE(server.isListening());
    RawClient everyStep(server.serverPort());
    RawClient paced(server.serverPort());
    ASSERT_TRUE(waitUntil([&] { return server.connectedClients().size() == 2; }));

    auto interval = [](QCborValue ms) { return message("stateinterval", {{"ms", ms}}); };
    paced.send(interval(100));
    paced.send(proto::subscribeMessage(QStringLiteral("scan"), true));
    // The two bad intervals follow the good one, so the gaps of five measured later also show that
    // neither replaced it.
    paced.send(interval(-5));
    paced.send(interval(QStringLiteral("often")));
    ASSERT_TRUE(waitUntil([&] { return errors.size() == 2; }));
    EXPECT_EQ(errors.filter(QStringLiteral("malformed \"stateinterval\" message: \"ms\"")).size(), 2)
        << qPrintable(errors.join('\n'));

    // The steps of the states a client received since the interval was taken.
    auto steps = [](RawClient& client) {
        // The result covers the client's whole history, including states sent before the interval
        // took effect; gapsAfterTaken() skips those.
        client.read();
        std::vector<qint64> found;
        for (const QCborMap& message : client.messages) {
            if (proto::messageType(message) == QLatin1String("state")) {
                found.push_back(message.value(QStringLiteral("seq")).toInteger());
            }
        }
        return found;
    };
    // The first gap of five shows the interval taken; after it, every gap is five.
    auto gapsAfterTaken = [](const std::vector<qint64>& seqs) {
        std::vector<qint64> gaps;
        // For the steps 7, 8, 9, 14, 19 the gaps are 1, 1, 5, 5; the leading ones are dropped and
        // 5, 5 remains. Once a gap of five is found, each later gap is kept, so an irregular one
        // shows up in the comparison.
        for (size_t i = 1; i < seqs.size(); ++i) {
            if (!gaps.empty() || seqs[i] - seqs[i - 1] == 5) {
                gaps.push_back(seqs[i] - seqs[i - 1]);
            }
        }
        return gaps;
    };
    ASSERT_TRUE(waitUntil([&] { return gapsAfterTaken(steps(paced)).size() >= 6; }, 5000));
    // This call reads once more and may find more than six gaps. Nothing reads from the paced
    // client afterwards, so the loop over its messages below sees the same states.
    const std::vector<qint64> gaps = gapsAfterTaken(steps(paced));
    EXPECT_EQ(gaps, std::vector<qint64>(gaps.size(), 5));
    // Each of those states left with a scan of the same step.
    QSet<qint64> scanStamps;
    std::vector<qint64> stateStamps;
    for (const QCborMap& message : paced.messages) {
        const qint64 stamp = message.value(QStringLiteral("stamp")).toInteger();
        if (proto::messageType(message) == QLatin1String("scan")) {
            scanStamps.insert(stamp);
        } else if (proto::messageType(message) == QLatin1String("state")) {
            stateStamps.push_back(stamp);
        }
    }
    // Guards the subtraction below, which is unsigned and would wrap around.
    ASSERT_GE(stateStamps.size(), gaps.size());
    // Each gap is matched by the state that ends it, so the last gaps.size() states are the paced
    // ones: 14 and 19 in the example of 7, 8, 9, 14, 19.
    for (size_t i = stateStamps.size() - gaps.size(); i < stateStamps.size(); ++i) {
        EXPECT_TRUE(scanStamps.contains(stateStamps[i])) << "state " << i << " at " << stateStamps[i] << " ms";
    }

    // Six gaps of five span 30 steps, so a client that gets each step has well over 20 states by
    // now. A gap other than 1 would mean a lost or repeated state.
    const std::vector<qint64> all = steps(everyStep);
    ASSERT_GE(all.size(), 20u);
    for (size_t i = 1; i < all.size(); ++i) {
        ASSERT_EQ(all[i] - all[i - 1], 1) << "at state " << i;
    }
}
