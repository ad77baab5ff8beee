// The callod program: command line, log file, shared memory, shut-down.
#include "callodfixture.h"

#include "zor/rpc/protocol.h"

#include <QCborMap>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QSharedMemory>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "qt_print.h"

#include <gtest/gtest.h>

using platformtest::Callod;
using testsupport::waitUntil;
namespace proto = zor::rpc::protocol;

namespace {

// The complete help output, line by line. It must change together with Version and the lines array
// in main.cpp, because the test compares the whole text.
const QStringList HelpLines = {
    QStringLiteral("callod version 20190319"), QStringLiteral("callod [OPTIONS]"),
    QStringLiteral("options:"),                QStringLiteral("-v      : verbose"),
    QStringLiteral("-vv     : more verbose"),  QStringLiteral("-daemon : run as daemon"),
};

// A file that cannot be opened gives a null string, which Qt compares equal to an empty one.
QString readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()) : QString();
}

// Reads the gyroscope segment from the outside.
QByteArray gyroscopeBytes(int* size)
{
    QSharedMemory shm(QStringLiteral("ZOR_KESTRO_SHM_GYROSCOPE_KEY"));
    // A size of -1 tells a segment that cannot be attached from one with a wrong size.
    if (!shm.attach(QSharedMemory::ReadOnly)) {
        *size = -1;
        return QByteArray();
    }
    *size = shm.size();
    shm.lock();
    // Copies the bytes while the lock is held; the mapping itself ends when shm goes out of scope.
    const QByteArray bytes(static_cast<const char*>(shm.constData()), 36);
    shm.unlock();
    return bytes;
}

// Returns true only if the first frame that comes back within two seconds is a hello too. A
// refused connection gives false instead of failing the test here.
bool connectAndGreet(int port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    if (!socket.waitForConnected(2000)) {
        return false;
    }
    socket.write(proto::encodeFrame(proto::helloMessage(QStringLiteral("client"), "probe")));
    proto::FrameDecoder decoder;
    QCborMap hello;
    return waitUntil(
        [&] {
            // TCP may deliver a frame in pieces, so each poll feeds in whatever has arrived before
            // asking for a message.
            decoder.append(socket.readAll());
            return decoder.next(&hello) == proto::FrameDecoder::Result::Message;
        },
        2000, [&] { socket.waitForReadyRead(5); })
           && proto::messageType(hello) == QLatin1String("hello");
}

} // namespace

// Options are compared as whole strings, so "-vvv" is unknown, and "-v x" shows that one bad
// argument is enough after a good one. The old log must stay unchanged and remain the only file.
TEST(CallodProgram, UnknownArgumentsPrintTheHelpAndTouchNoLogFile)
{
    for (const QStringList& args : {QStringList{"-x"}, QStringList{"-vvv"}, QStringList{"-v", "x"}}) {
        QTemporaryDir dir;
        QFile old(dir.filePath(QStringLiteral("callod_log.txt")));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("earlier run\n");
        old.close();

        QProcess callod;
        // callod opens its log by a relative name, so this directory decides that it would meet
        // the file written above.
        callod.setWorkingDirectory(dir.path());
        callod.start(QStringLiteral(CALLOD_BIN), args);
        ASSERT_TRUE(callod.waitForFinished(5000));
        EXPECT_EQ(callod.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(callod.exitCode(), 0);
        const QString out = QString::fromLatin1(callod.readAllStandardOutput());
        EXPECT_EQ(out, HelpLines.join(QLatin1Char('\n')) + QLatin1Char('\n')) << args.join(' ').toStdString();
        EXPECT_EQ(readFile(dir.filePath(QStringLiteral("callod_log.txt"))),
                  QStringLiteral("earlier run\n"));
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 1);
    }
}

TEST(CallodProgram, RunsServesAndStopsInOrderOnSigterm)
{
    Callod callod;
    ASSERT_TRUE(callod.start({QStringLiteral("-v")}));
    EXPECT_TRUE(connectAndGreet(callod.port()));
    EXPECT_EQ(callod.stop(), 0);
    const QString log = callod.logText();
    EXPECT_TRUE(log.contains(QLatin1String(" | callod started\n")));
    // Without a line end the text matches whether the segment was created or already existed, as
    // the second case appends an error string.
    EXPECT_TRUE(log.contains(QLatin1String(" | Gyroscope SHM")));
    const int detached = log.indexOf(QLatin1String(" | Detached from Gyroscope SHM\n"));
    const int stopped = log.indexOf(QLatin1String(" | callod stopped\n"));
    // indexOf() gives -1 for a missing line, and any found position would then pass the order
    // check below. This check rules that out.
    EXPECT_GE(detached, 0);
    EXPECT_GT(stopped, detached);
    EXPECT_TRUE(log.endsWith(QLatin1String("callod stopped\n")));
}

// One test for both cases: the segment is shared by every callod on the
// machine, so a test that fills it must not run beside one that reads it.
TEST(CallodProgram, GyroscopeSegmentIsZeroedAlsoWhenItAlreadyExists)
{
    {
        Callod callod;
        ASSERT_TRUE(callod.start({QStringLiteral("-v")}));
        int size = 0;
        const QByteArray bytes = gyroscopeBytes(&size);
        EXPECT_EQ(size, 36);
        EXPECT_EQ(bytes, QByteArray(36, '\0'));
        EXPECT_EQ(callod.stop(), 0);
    }

    // Held by "another process" (this test) with non-zero contents.
    QSharedMemory held(QStringLiteral("ZOR_KESTRO_SHM_GYROSCOPE_KEY"));
    // The segment may still exist here, in which case create() fails and the test attaches to it
    // instead.
    if (!held.create(36)) {
        ASSERT_TRUE(held.attach()) << held.errorString().toStdString();
    }
    held.lock();
    // Non-zero bytes show that zeros found later were written by callod and were not there before.
    memset(held.data(), 0x5A, 36);
    held.unlock();

    // held stays attached during this run, so callod's create() finds the segment in place and has
    // to take the attach path.
    Callod callod;
    ASSERT_TRUE(callod.start({QStringLiteral("-v")}));
    held.lock();
    const QByteArray bytes(static_cast<const char*>(held.constData()), 36);
    held.unlock();
    EXPECT_EQ(bytes, QByteArray(36, '\0'));
    EXPECT_EQ(callod.stop(), 0);
    // The colon occurs only in the message that carries the error string, which confirms that
    // callod met an existing segment.
    EXPECT_TRUE(callod.logText().contains(QLatin1String(" | Gyroscope SHM: ")));
}

TEST(CallodProgram, VerbosityOptionsAndDaemonMode)
{
    // The last option wins: level 2 lines ("No user parameter file ...") are
    // not written with -vv -v.
    {
        Callod callod;
        ASSERT_TRUE(callod.start({QStringLiteral("-vv"), QStringLiteral("-v")}));
        EXPECT_EQ(callod.stop(), 0);
        EXPECT_TRUE(callod.logText().contains(QLatin1String("callod started")));
        EXPECT_FALSE(callod.logText().contains(QLatin1String("No user parameter file")));
    }
    {
        Callod callod;
        ASSERT_TRUE(callod.start({QStringLiteral("-vv")}));
        EXPECT_EQ(callod.stop(), 0);
        // Counterpart of the first block: the line does appear at level 2, so its absence there
        // was due to the verbosity.
        EXPECT_TRUE(callod.logText().contains(QLatin1String("No user parameter file")));
    }
    {
        Callod callod;
        ASSERT_TRUE(callod.start({QStringLiteral("-v"), QStringLiteral("-daemon")}));
        EXPECT_EQ(callod.stop(), 0);
        EXPECT_TRUE(callod.logText().contains(QLatin1String("callod started")));
        // In daemon mode both stream files must stay empty while the log file is still written.
        EXPECT_EQ(readFile(callod.dir() + QStringLiteral("/stderr.txt")), QString());
        EXPECT_EQ(readFile(callod.dir() + QStringLiteral("/stdout.txt")), QString());
    }
}

TEST(CallodProgram, UserParameterFileOverridesTheDefaultFile)
{
    Callod callod;
    const int userPort = platformtest::freePort();
    QFile user(callod.dir() + QStringLiteral("/callod_user.conf"));
    ASSERT_TRUE(user.open(QIODevice::WriteOnly));
    user.write(QStringLiteral("[Network]\nport=%1\n").arg(userPort).toUtf8());
    user.close();
    ASSERT_TRUE(callod.start({QStringLiteral("-v")}, userPort));
    EXPECT_TRUE(connectAndGreet(userPort));
    QTcpSocket defaultPort;
    defaultPort.connectToHost(QHostAddress::LocalHost, quint16(callod.port()));
    // The user file's port replaces the default one and does not add a second, so nothing may
    // answer here.
    EXPECT_FALSE(defaultPort.waitForConnected(300));
    EXPECT_EQ(callod.stop(), 0);
}

TEST(CallodProgram, TheShippedParameterFileListensOnLoopbackOnly)
{
    // The shipped file as the user file, on a free port: its address wins
    // over the one the fixture writes.
    QFile shipped(QStringLiteral(CALLOD_SHIPPED_CONF));
    ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
    QString text = QString::fromUtf8(shipped.readAll());
    // Guards the replacement below: replace() silently does nothing when the text is absent, and
    // callod would then keep port 12080.
    ASSERT_TRUE(text.contains(QLatin1String("\nport=12080\n")));
    Callod callod;
    const int port = platformtest::freePort();
    text.replace(QLatin1String("\nport=12080\n"), QStringLiteral("\nport=%1\n").arg(port));
    // With a path that does not exist, the result does not depend on a script installed on the
    // machine.
    text.replace(QLatin1String("/usr/local/bin/create-image-info.sh"), QLatin1String("/nonexistent"));
    QFile user(callod.dir() + QStringLiteral("/callod_user.conf"));
    ASSERT_TRUE(user.open(QIODevice::WriteOnly));
    user.write(text.toUtf8());
    user.close();
    ASSERT_TRUE(callod.start({QStringLiteral("-v")}, port));
    EXPECT_TRUE(callod.logText().contains(QStringLiteral("Listening on 127.0.0.1:%1").arg(port)))
        << qPrintable(callod.logText());
    EXPECT_TRUE(connectAndGreet(port)) << "clients on the robot itself connect";
    EXPECT_EQ(callod.stop(), 0);
}

TEST(CallodProgram, AClientMayChangeTheLogLevel)
{
    Callod callod;
    ASSERT_TRUE(callod.start({QStringLiteral("-v")}));
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(callod.port()));
        ASSERT_TRUE(socket.waitForConnected(2000));
        socket.write(proto::encodeFrame(proto::helloMessage(QStringLiteral("client"), "admin")));
        QCborMap level;
        level.insert(QStringLiteral("t"), QStringLiteral("loglevel"));
        level.insert(QStringLiteral("level"), 2);
        socket.write(proto::encodeFrame(level));
        socket.waitForBytesWritten(1000);
        // The next connection is made only after the server has reported the change. Otherwise its
        // level 2 line could come too early to be written.
        ASSERT_TRUE(waitUntil(
            [&] { return callod.logText().contains(QLatin1String("sets the log level to 2")); },
            3000));
    }
    // Level 2 lines are written from now on.
    EXPECT_TRUE(connectAndGreet(callod.port()));
    // The client that set the level has gone by now, so this also shows that the level outlasts
    // its connection.
    EXPECT_TRUE(waitUntil(
        [&] { return callod.logText().contains(QLatin1String("Connection from 127.0.0.1")); },
        3000));
    EXPECT_EQ(callod.stop(), 0);
}
