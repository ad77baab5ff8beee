/*
 * Runs a Log object against a file in a temporary directory and compares what the file, standard
 * output and standard error hold afterwards. The fixture makes that directory current, so the
 * relative name t_log.txt ends up inside it. The Log objects live in an inner block, because
 * destroying one writes the stop message if the verbosity admits it, and the comparisons of the
 * full text come after that. StreamCapture redirects a standard stream for the tests of console
 * output, and messagesOf() strips the time stamps so that plain texts can be compared.
 */
#include "log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include "qt_print.h"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

using zor::kestro::daemons::Log;

namespace {

QByteArray readAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return QByteArray();
    }
    return f.readAll();
}

// Captures what the process writes to one of its standard streams.
class StreamCapture
{
public:
    // Pending output is flushed first so that it still reaches the old target. The duplicate in
    // saved keeps that target open while dup2() points the stream's descriptor at the file;
    // closing f then drops only the extra descriptor.
    StreamCapture(std::FILE* stream, const QString& path)
        : stream(stream), fd(fileno(stream)), path(path)
    {
        std::fflush(stream);
        saved = dup(fd);
        std::FILE* f = std::fopen(path.toLocal8Bit().constData(), "w");
        dup2(fileno(f), fd);
        std::fclose(f);
    }
    // Must be called exactly once for each capture: it flushes the buffered text into the file,
    // puts the old target back and closes the saved descriptor. Nothing else restores the stream.
    QByteArray finish()
    {
        std::fflush(stream);
        dup2(saved, fd);
        close(saved);
        return readAll(path);
    }

private:
    std::FILE* stream;
    int fd;
    int saved;
    QString path;
};

const QRegularExpression stamp("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d \\| $");

class LogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        oldDir = QDir::currentPath();
        QDir::setCurrent(dir.path());
        QCoreApplication::setApplicationName("logtest");
    }
    // The old directory comes back before the dir member is destroyed and removes the temporary
    // one.
    void TearDown() override { QDir::setCurrent(oldDir); }

    QTemporaryDir dir;
    QString oldDir;
};

// Splits a log text at its line feeds and checks each line's time-stamp prefix.
QStringList messagesOf(const QByteArray& text)
{
    QStringList out;
    for (const QString& line : QString::fromLatin1(text).split('\n')) {
        if (line.isEmpty()) {
            continue;
        }
        EXPECT_TRUE(stamp.match(line.left(15)).hasMatch()) << line.toStdString();
        // The prefix is 15 characters, 12 for the time and 3 for the separator, so "12:00:00.000 |
        // first" gives "first".
        out << line.mid(15);
    }
    return out;
}

} // namespace

TEST_F(LogTest, FileFormatStartStopAndLevels)
{
    {
        Log log("t_log.txt", 1, true);
        EXPECT_EQ(Log::instance(), &log);
        log.log("first", 0);
        log.log("hidden", 2);
        log.log(QStringList{"a", "b"}, 1);
        log.log(QStringList{}, 1);
    }
    EXPECT_EQ(Log::instance(), nullptr);
    const QByteArray text = readAll("t_log.txt");
    EXPECT_FALSE(text.startsWith('\n'));
    EXPECT_TRUE(text.endsWith(" stopped\n"));
    EXPECT_EQ(messagesOf(text),
              (QStringList{"logtest started", "first", "( a , b )", "(  )", "logtest stopped"}));
}

TEST_F(LogTest, VerbosityZeroWritesOnlyLevelZeroAndFileIsRecreated)
{
    {
        QFile old("t_log.txt");
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("previous run\n");
    }
    {
        Log log("t_log.txt", 0, true);
        log.log("one", 1);
        log.log("zero", 0);
        log.setVerbosity(2);  // its own message needs level 100
        log.log("two", 2);
        log.log("three", 3);
    }
    // The stop message (level 1) passes the raised verbosity.
    EXPECT_EQ(messagesOf(readAll("t_log.txt")), (QStringList{"zero", "two", "logtest stopped"}));
}

TEST_F(LogTest, ProgressDotHasNoStampAndNoLineFeed)
{
    {
        Log log("t_log.txt", 0, true);
        log.log("working", 0);
        log.log(".", 0);
        log.log(".", 0);
        log.log("done", 0);
    }
    const QString text = QString::fromLatin1(readAll("t_log.txt"));
    const QStringList lines = text.split('\n');
    // The line feed comes before the next stamped message and not after the last one, and at
    // verbosity 0 no stop message follows, so there are two pieces.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].endsWith(" | working.."));
    EXPECT_TRUE(lines[1].endsWith(" | done"));
}

TEST_F(LogTest, ConsoleGetsPrefixOnStderrAndMessageOnItsStream)
{
    StreamCapture out(stdout, dir.filePath("out.txt"));
    StreamCapture err(stderr, dir.filePath("err.txt"));
    {
        Log log("t_log.txt", 0, false);
        log.log("to stdout", 0);
        log.logError("to stderr", 0);
    }
    const QByteArray outText = out.finish();
    const QByteArray errText = err.finish();
    EXPECT_EQ(outText, QByteArray("to stdout"));
    // The first message leaves only its prefix on standard error; the second then adds a line
    // feed, its own prefix and its text. Splitting gives a bare stamp and a complete line.
    const QStringList errLines = QString::fromLatin1(errText).split('\n');
    ASSERT_EQ(errLines.size(), 2);
    EXPECT_TRUE(stamp.match(errLines[0]).hasMatch());
    EXPECT_TRUE(errLines[1].endsWith(" | to stderr"));
    // The file holds both messages with their prefixes.
    EXPECT_EQ(messagesOf(readAll("t_log.txt")), (QStringList{"to stdout", "to stderr"}));
}

TEST_F(LogTest, DaemonModeKeepsConsoleSilent)
{
    StreamCapture out(stdout, dir.filePath("out.txt"));
    StreamCapture err(stderr, dir.filePath("err.txt"));
    {
        Log log("t_log.txt", 1, true);
        log.log("quiet", 0);
    }
    EXPECT_TRUE(out.finish().isEmpty());
    EXPECT_TRUE(err.finish().isEmpty());
    EXPECT_EQ(messagesOf(readAll("t_log.txt")),
              (QStringList{"logtest started", "quiet", "logtest stopped"}));
}

TEST_F(LogTest, OtherThreadsPostEventsWrittenByOwner)
{
    StreamCapture out(stdout, dir.filePath("out.txt"));
    StreamCapture err(stderr, dir.filePath("err.txt"));
    {
        Log log("t_log.txt", 0, false);
        QThread* worker = QThread::create([&log] {
            log.logError("from worker", 0);
            log.log("filtered", 1);
        });
        worker->start();
        worker->wait();
        delete worker;
        // Nothing is written until the owner's event loop runs.
        EXPECT_TRUE(readAll("t_log.txt").isEmpty());
        QCoreApplication::sendPostedEvents(&log);
    }
    // The posted message is written with standard output, not standard error.
    EXPECT_EQ(out.finish(), QByteArray("from worker"));
    err.finish();
    EXPECT_EQ(messagesOf(readAll("t_log.txt")), (QStringList{"from worker"}));
}

TEST_F(LogTest, NonLatin1CharactersBecomeReplacements)
{
    {
        Log log("t_log.txt", 0, true);
        // The bytes c3 a9 are an e with acute accent in UTF-8, which Latin-1 holds as e9; e2 82 ac
        // is the euro sign, which Latin-1 lacks, so a question mark is expected.
        log.log(QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac"), 0);
    }
    const QByteArray text = readAll("t_log.txt");
    EXPECT_TRUE(text.endsWith(QByteArray("caf\xe9 ?")));
}

// The log shows what clients asked for: whatever the umask, a log file the
// facility creates is readable by its owner only, also one made again after
// it was removed while the daemon runs.
static int modeOf(const char* path)
{
    struct stat status{};
    // The mask drops the file type bits; a missing file gives -1, which equals no mode.
    return ::stat(path, &status) == 0 ? int(status.st_mode & 07777) : -1;
}

TEST_F(LogTest, LogFileIsCreatedReadableByItsOwnerOnly)
{
    // With this mask a file requested as 0666 would become 0644, so finding 0600 shows that the
    // mode does not merely come from the umask.
    const mode_t oldMask = ::umask(022);
    {
        Log log("t_log.txt", 1, true);
        log.log("first", 0);
        EXPECT_EQ(modeOf("t_log.txt"), 0600);
        ASSERT_TRUE(QFile::remove("t_log.txt"));
        log.log("second", 0);
        EXPECT_EQ(modeOf("t_log.txt"), 0600);
    }
    ::umask(oldMask);
    EXPECT_TRUE(readAll("t_log.txt").contains("second"));
}
