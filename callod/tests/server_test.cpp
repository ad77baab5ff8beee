/*
 * Tests the server inside the test process: which clients it records, how it answers custom
 * requests, and how a script's output becomes JSON message 37. Fixture collects the log signal and
 * calls the private client slots by name, so the recording tests need no real connections.
 * RawClient speaks the protocol over a socket where the bytes sent to clients matter. ImageInfo
 * adds a temporary directory for the scripts, which must be configured before the server listens
 * because listening starts them.
 */
#include "server.h"

#include "zor/rpc/protocol.h"
#include "waituntil.h"

#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>


#include <gtest/gtest.h>

#include <vector>

namespace proto = zor::rpc::protocol;
using zor::rpc::ClientInfo;

using testsupport::waitUntil;

namespace {

struct LogLine
{
    QString message;
    int level;
};

// The server with its log signal recorded.
struct Fixture
{
    Server server;
    std::vector<LogLine> lines;

    Fixture()
    {
        QObject::connect(&server, &Server::log, [this](const QString& message, int level) {
            lines.push_back({message, level});
        });
    }

    bool logged(const QString& text) const
    {
        for (const LogLine& line : lines) {
            if (line.message == text) {
                return true;
            }
        }
        return false;
    }

    // The slot is private, so it is invoked by name through the meta-object system. Within one
    // thread the call is direct, and the client set is up to date on return.
    void connected(const ClientInfo& info)
    {
        QMetaObject::invokeMethod(&server, "on_clientConnected", Q_ARG(zor::rpc::ClientInfo, info));
    }
    void disconnected(const ClientInfo& info)
    {
        QMetaObject::invokeMethod(&server, "on_clientDisconnected",
                                  Q_ARG(zor::rpc::ClientInfo, info));
    }
};


// A raw protocol client that collects what the server sends.
struct RawClient
{
    QTcpSocket socket;
    proto::FrameDecoder decoder;
    std::vector<QCborMap> messages;

    // The result of the wait is not checked; a failed connection shows up later as messages that
    // never arrive.
    explicit RawClient(quint16 port)
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        socket.waitForConnected(2000);
        socket.write(proto::encodeFrame(proto::helloMessage(QStringLiteral("client"), "raw")));
    }

    // Takes every complete frame that is available. messages only grows, so nothing received
    // earlier is lost between calls.
    void pump()
    {
        decoder.append(socket.readAll());
        QCborMap message;
        while (decoder.next(&message) == proto::FrameDecoder::Result::Message) {
            messages.push_back(message);
        }
    }

    // Searches all that has been received so far, so a repeated call returns earlier matches again
    // and a duplicate message raises the count.
    std::vector<QByteArray> jsonMessages(int number)
    {
        pump();
        std::vector<QByteArray> found;
        for (const QCborMap& m : messages) {
            if (proto::messageType(m) == QLatin1String("json")
                && m.value(QStringLiteral("number")).toInteger() == number) {
                found.push_back(m.value(QStringLiteral("json")).toByteArray());
            }
        }
        return found;
    }
};

} // namespace

TEST(CallodServer, RecordsTheClientsThatAreNotLocal)
{
    Fixture f;
    const QHostAddress remote(QStringLiteral("192.168.0.5"));
    f.connected(ClientInfo(remote, 40001, QStringLiteral("remote1")));
    f.connected(ClientInfo(remote, 40002, QStringLiteral("remote2")));
    f.connected(ClientInfo(remote, 40001, QStringLiteral("same client, other name")));
    f.connected(ClientInfo(QHostAddress(), 5000, QStringLiteral("local")));
    f.connected(ClientInfo(QHostAddress(), -1, QStringLiteral("no port")));
    // Address and port identify a client, so port 40001 counts once despite its two names. With
    // 40002 and the null address with port -1 that makes three; a null address with a real port is
    // local and left out.
    EXPECT_EQ(f.server.clientSet().size(), 3);
    EXPECT_TRUE(f.server.clientSet().contains(ClientInfo(remote, 40002, QString())));
    EXPECT_TRUE(f.server.clientSet().contains(ClientInfo(QHostAddress(), -1, QString())));
    EXPECT_FALSE(f.server.clientSet().contains(ClientInfo(QHostAddress(), 5000, QString())));

    // Removal compares address and port only, with no local test.
    f.disconnected(ClientInfo(remote, 40001, QStringLiteral("any name")));
    f.disconnected(ClientInfo(QHostAddress(), -1, QString()));
    // This port was never recorded, so its removal changes nothing. Of the three entries two are
    // gone and only 40002 remains.
    f.disconnected(ClientInfo(remote, 49999, QString()));
    EXPECT_EQ(f.server.clientSet().size(), 1);
    EXPECT_TRUE(f.lines.empty()) << "recording clients logs nothing";
}

TEST(CallodServer, DisconnectAllNonLocalClientsLogsEachAndLeavesTheSetToTheNotifications)
{
    Fixture f;
    f.server.disconnectAllNonLocalClients();
    EXPECT_TRUE(f.lines.empty());

    f.connected(ClientInfo(QHostAddress(QStringLiteral("192.168.0.5")), 40001,
                           QStringLiteral("remote1")));
    f.server.disconnectAllNonLocalClients();
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_EQ(f.lines[0].message, QStringLiteral("Disconnecting 192.168.0.5:40001 remote1"));
    EXPECT_EQ(f.lines[0].level, 0);
    // Entries leave the set only through the disconnection slot, which nothing calls here, so the
    // client is still recorded after the request to disconnect it.
    EXPECT_EQ(f.server.clientSet().size(), 1);
}

TEST(CallodServer, CustomRequestsAreAnsweredWithRPC)
{
    Fixture f;
    // Port 0 lets the system choose a free port, which serverPort() reports once the server
    // listens.
    f.server.setPort(0);
    f.server.setParameter(QStringLiteral("~/Network/address"), QStringLiteral("127.0.0.1"));
    f.server.setParameter(QStringLiteral("~/Callod/imageinfoscript"), QStringLiteral("/nonexistent"));
    ASSERT_TRUE(f.server.listen(false));
    RawClient client(f.server.serverPort());
    QCborMap request;
    request.insert(QStringLiteral("t"), QStringLiteral("custom"));
    request.insert(QStringLiteral("id"), 9);
    // The length is given because the data starts with a zero byte, where a C string would end:
    // two control bytes and the nine characters of " anything" make 11.
    request.insert(QStringLiteral("data"), QByteArray("\x00\x01 anything", 11));
    client.socket.write(proto::encodeFrame(request));
    QByteArray reply;
    ASSERT_TRUE(waitUntil(
        [&] {
            client.pump();
            // Other messages, such as the server's hello, may come first, so the reply is looked
            // up by type and not by position.
            for (const QCborMap& m : client.messages) {
                if (proto::messageType(m) == QLatin1String("custom")) {
                    reply = m.value(QStringLiteral("data")).toByteArray();
                    return true;
                }
            }
            return false;
        },
        3000));
    EXPECT_EQ(reply, QByteArray("RPC"));
}

class ImageInfo : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        f.server.setPort(0);
        f.server.setParameter(QStringLiteral("~/Network/address"), QStringLiteral("127.0.0.1"));
    }

    // Writes an executable shell script and names it in the parameter that on_listening() reads,
    // so it has to be called before published().
    void script(const QByteArray& body)
    {
        const QString path = dir.filePath(QStringLiteral("info.sh"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + body);
        // Closing flushes the text to the file before the server can run it.
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        f.server.setParameter(QStringLiteral("~/Callod/imageinfoscript"), path);
    }

    // Listens with a client connected and returns the messages 37 it got
    // once one arrived (or after waitMs when none does).
    std::vector<QByteArray> published(int waitMs = 10000)
    {
        // An ASSERT macro returns without a value and so cannot be used in a function that returns
        // a vector.
        EXPECT_TRUE(f.server.listen(false));
        RawClient client(f.server.serverPort());
        if (waitUntil([&] { return !client.jsonMessages(37).empty(); }, waitMs)) {
            // A predicate that is never true turns waitUntil() into a plain pause.
            waitUntil([] { return false; }, 200);  // a second one would come now
        }
        return client.jsonMessages(37);
    }

    QTemporaryDir dir;
    Fixture f;
};

// The three parts form valid JSON only when joined. Publishing per chunk would send several
// messages, so exactly one must arrive, with its spacing and final line end unchanged.
TEST_F(ImageInfo, OutputWrittenInChunksIsPublishedOnceWhole)
{
    script("printf '{\"a\":'\nsleep 0.2\nprintf ' [1, 2'\nsleep 0.2\nprintf ']}\\n'\n");
    const auto messages = published();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], QByteArray("{\"a\": [1, 2]}\n"));
}

// QProcess calls any exit that is not a crash a NormalExit, so exit code 3 does not hold back the
// output.
TEST_F(ImageInfo, NonZeroExitCodeStillPublishes)
{
    script("printf '{\"ok\":false}'\nexit 3\n");
    const auto messages = published();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], QByteArray("{\"ok\":false}"));
}

TEST_F(ImageInfo, OutputThatIsNotJsonIsPublishedAsAJsonString)
{
    // In the first case the backslash, the quotes and the line end must all come back escaped. No
    // output becomes an empty JSON string, while 42 is already a JSON text and passes through
    // without quotes.
    const struct
    {
        const char* script;
        QByteArray published;
    } cases[] = {
        {R"(printf '%s\n' 'image 2024-05, build \ "rc1"')", R"("image 2024-05, build \\ \"rc1\"\n")"},
        {R"(printf '%s\n' 'create-image-info: /etc/image missing'; exit 1)",
         R"("create-image-info: /etc/image missing\n")"},
        {"exit 0", R"("")"},
        {"printf 42", "42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // A fresh server per case starts one script, so its client cannot receive the output of
        // the case before.
        Fixture run;
        run.server.setPort(0);
        run.server.setParameter(QStringLiteral("~/Network/address"), QStringLiteral("127.0.0.1"));
        const QString path = dir.filePath(QStringLiteral("plain.sh"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("#!/bin/sh\n") + c.script + "\n");
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        run.server.setParameter(QStringLiteral("~/Callod/imageinfoscript"), path);
        ASSERT_TRUE(run.server.listen(false));
        RawClient client(run.server.serverPort());
        // Must be fatal, because front() on an empty vector is undefined.
        ASSERT_TRUE(waitUntil([&] { return !client.jsonMessages(37).empty(); }, 10000));
        EXPECT_EQ(client.jsonMessages(37).front(), c.published);
    }
}

TEST_F(ImageInfo, CrashedOrMissingScriptPublishesNothing)
{
    // The shell kills itself with a signal, which QProcess reports as a crash, so even the
    // complete JSON printed before is not published.
    script("printf '{\"partial\":1}'\nkill -SEGV $$\n");
    EXPECT_TRUE(published(1500).empty());

    Fixture missing;
    missing.server.setPort(0);
    missing.server.setParameter(QStringLiteral("~/Network/address"), QStringLiteral("127.0.0.1"));
    missing.server.setParameter(QStringLiteral("~/Callod/imageinfoscript"),
                                dir.filePath(QStringLiteral("missing.sh")));
    // Listening succeeds without the script. A process that fails to start never emits finished(),
    // so no message is set.
    ASSERT_TRUE(missing.server.listen(false));
    waitUntil([] { return false; }, 300);
    RawClient client(missing.server.serverPort());
    waitUntil([] { return false; }, 300);
    EXPECT_TRUE(client.jsonMessages(37).empty());
    for (const LogLine& line : missing.lines) {
        EXPECT_FALSE(line.message.contains(QLatin1String("missing.sh"))) << "nothing is logged";
    }
}

TEST_F(ImageInfo, ANewListeningNotificationReplacesARunningScript)
{
    // The first run sleeps before printing; the second prints at once.
    const QString counter = dir.filePath(QStringLiteral("runs"));
    // The file counts the runs: the first writes 1 and sleeps, the second reads 1, writes 2 and
    // prints at once. arg() fills both %1 places and leaves %s to the shell's printf.
    script(QStringLiteral("n=$(($(cat '%1' 2>/dev/null || echo 0) + 1)); echo $n > '%1'\n"
                          "[ $n = 1 ] && sleep 5\n"
                          "printf '{\"run\":%s}' $n\n")
               .arg(counter)
               .toUtf8());
    auto runs = [&] {
        QFile file(counter);
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
    };
    ASSERT_TRUE(f.server.listen(false));
    // Once the file holds 1, the first run has done its counting, so the next is sure to be number
    // 2.
    ASSERT_TRUE(waitUntil([&] { return runs() == "1"; }, 10000));
    // Stands in for a second listening signal; the slot deletes the running process object, which
    // kills the sleeping script.
    QMetaObject::invokeMethod(&f.server, "on_listening");
    ASSERT_TRUE(waitUntil([&] { return !f.server.imageInfo().isEmpty(); }, 10000));
    EXPECT_EQ(f.server.imageInfo(), QByteArray("{\"run\":2}"));
    RawClient client(f.server.serverPort());
    // imageInfo() fills as output is read, possibly before the script has finished and its message
    // is set, so the client still has to wait.
    ASSERT_TRUE(waitUntil([&] { return !client.jsonMessages(37).empty(); }, 3000));
    waitUntil([] { return false; }, 100);
    const auto messages = client.jsonMessages(37);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], QByteArray("{\"run\":2}"));
}
