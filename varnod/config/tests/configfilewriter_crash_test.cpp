// Kills a process that keeps rewriting one file (a forked copy of the test)
// and checks after every kill that the file holds one complete version, never
// a partial or missing one.
#include "configfilewriter.h"

#include "configfile.h"
#include "configtestsupport.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include "qt_print.h"

#include <csignal>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace configtest;

namespace {

const QString targetKey = QStringLiteral("group5/target");

QByteArray bigConfig(const QByteArray& target)
{
    QByteArray text = "#@restart command begin\n#@name drived\n";
    for (int g = 0; g < 10; ++g) {
        text += "[group" + QByteArray::number(g) + "]\n";
        for (int k = 0; k < 50; ++k) {
            text += "key" + QByteArray::number(k) + " = value of key " + QByteArray::number(k) + "\n";
            if (g == 5 && k == 25) {
                text += "target=" + target + "\n";
            }
        }
    }
    text += "# end";
    return text;
}

// A forked copy of this process that rewrites the file over and over,
// switching between two values. It writes "r" to the pipe once it runs and
// "x" after every rewrite that completed, until it is killed.
pid_t startWriter(const QString& path, int pipeOut)
{
    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    if (::write(pipeOut, "r", 1) != 1) {
        ::_exit(1);
    }
    for (;;) {
        ConfigFile current;
        if (!current.read(path)) {
            ::_exit(1);
        }
        const QString next = current.values.value(targetKey) == "first" ? "second value" : "first";
        if (!writeConfigFile(path, {{targetKey, next}}).ok) {
            ::_exit(1);
        }
        if (::write(pipeOut, "x", 1) != 1) {
            ::_exit(1);
        }
    }
}

TEST(ConfigFileCrashTest, KilledWriterLeavesTheCompleteOldOrNewFile)
{
    // A killed process leaves the page cache intact, so what is checked here is
    // the order of the writer's steps, not the disk's flush; a memory file
    // system keeps the many rewrites quick.
    const QString memory = QStringLiteral("/dev/shm");
    QTemporaryDir dir(QFileInfo(memory).isWritable() ? memory + "/config_crash_XXXXXX"
                                                     : QDir::tempPath() + "/config_crash_XXXXXX");
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("big.conf");
    const QByteArray first = bigConfig("first");
    const QByteArray second = bigConfig("second value");
    writeFile(path, first);

    const quint32 seed = QRandomGenerator::global()->generate();
    QRandomGenerator random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));

    // Each writer is killed at a random moment within a window that starts
    // at twice the time of the first writer's first rewrite and adapts so
    // that two to four rewrites complete per writer: the kills fall on every
    // step of a rewrite, in fast and in instrumented builds alike.
    qint64 windowUs = 0;
    int rewrites = 0;
    int kills = 0;
    QElapsedTimer timer;
    timer.start();
    while ((rewrites < 200 || kills < 100) && timer.elapsed() < 28000) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = startWriter(path, fds[1]);
        ASSERT_GT(pid, 0);
        ::close(fds[1]);
        char mark = 0;
        ASSERT_EQ(::read(fds[0], &mark, 1), 1);
        int completed = 0;
        if (windowUs == 0) {
            QElapsedTimer first;
            first.start();
            ASSERT_EQ(::read(fds[0], &mark, 1), 1) << "the first writer did not complete a rewrite";
            windowUs = qMax(qint64(200), 2 * first.nsecsElapsed() / 1000);
            completed = 1;
        } else {
            QThread::usleep(random.bounded(1, int(windowUs)));
        }
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed with exit status " << WEXITSTATUS(status);
        char buffer[256];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
            completed += int(n);
        }
        ::close(fds[0]);
        rewrites += completed;
        ++kills;
        if (completed < 2) {
            windowUs = windowUs * 9 / 8;
        } else if (completed > 4) {
            windowUs = qMax(qint64(200), windowUs * 7 / 8);
        }

        const QByteArray content = readFile(path);
        ASSERT_TRUE(content == first || content == second)
            << "after kill " << kills << ": " << content.size() << " bytes";
        if (QFile::exists(path + ".bak")) {
            const QByteArray backup = readFile(path + ".bak");
            ASSERT_TRUE(backup == first || backup == second) << "backup after kill " << kills;
        }
    }
    std::printf("%d rewrites, %d kills in %lld ms (last window %lld us)\n", rewrites, kills, timer.elapsed(),
                windowUs);
    EXPECT_GE(rewrites, 200);
    EXPECT_GE(kills, 50);

    // The next rewrite clears what the killed writers left behind.
    ASSERT_TRUE(writeConfigFile(path, {{targetKey, "last"}}).ok);
    EXPECT_EQ(entries(dir.path()), QStringList({"big.conf", "big.conf.bak"}));
    EXPECT_EQ(readFile(path), bigConfig("last"));
}

} // namespace
