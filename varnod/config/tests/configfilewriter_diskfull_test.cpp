// A configuration write on a disk that fills up while the new version is being
// written: the file and its backup must stay as they were, no scratch copy may
// be left behind, and the caller must learn that the write failed.
//
// How the disk is made "full" without root or a mount: the write runs in a
// forked copy of the test whose file size limit (RLIMIT_FSIZE) is below the
// size of the file being rewritten, with SIGXFSZ ignored. Files that already
// exist can still be read and renamed; only writing past the limit fails, with
// EFBIG, exactly where a full disk fails with ENOSPC: in the write() calls that
// fill the scratch copy. The limit applies to files only, so the child reports
// back to the test through a pipe.
#include "configfilewriter.h"
#include "configwriter.h"

#include "configtestsupport.h"

#include <QDataStream>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include "qt_print.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace configtest;

namespace {

// A file of about 64 KiB whose restart block names drived; the value of
// motor/speed is "slow" or "fast", so both versions have the same size.
QByteArray bigConf(const QByteArray& speed)
{
    QByteArray text = "#@restart command begin\n#@name drived\n[motor]\n#@web\nspeed=" + speed + "\n";
    for (int g = 0; g < 20; ++g) {
        text += "[group" + QByteArray::number(g) + "]\n";
        for (int k = 0; k < 100; ++k) {
            text += "key" + QByteArray::number(k) + " = a value that takes some room " + QByteArray::number(k) + "\n";
        }
    }
    return text + "# end";
}

const QByteArray smallConf = "#@restart command begin\n#@name laserd\n[laser]\n#@web\nrange=4\n";

// Runs work in a forked child limited to files of at most limit bytes and
// returns the bytes work produced; empty with a test failure when the child
// did not end normally.
QByteArray runWithFileSizeLimit(rlim_t limit, const std::function<QByteArray()>& work)
{
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return QByteArray();
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit rl{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) {
            ::_exit(2);
        }
        const QByteArray result = work();
        const char* data = result.constData();
        qsizetype left = result.size();
        while (left > 0) {
            const ssize_t n = ::write(fds[1], data, size_t(left));
            if (n <= 0) {
                ::_exit(3);
            }
            data += n;
            left -= n;
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return QByteArray();
    }
    QByteArray result;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
        result.append(buffer, int(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child ended with status " << status << " (signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
    return result;
}

class DiskFullTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        configPath = dir.path();
        path = dir.filePath("drive.conf");
        laser = dir.filePath("laser.conf");
        // An earlier successful write leaves a backup of the first version.
        writeFile(path, bigConf("slow"));
        writeFile(laser, smallConf);
        ASSERT_TRUE(writeConfigFile(path, {{"motor/speed", "fast"}}).ok);
        ASSERT_TRUE(readFile(path + ".bak") == bigConf("slow"));
        ASSERT_TRUE(readFile(path) == bigConf("fast"));
    }

    // The file, its backup and the directory as they were before the write.
    void expectUntouched(const char* what)
    {
        EXPECT_TRUE(readFile(path) == bigConf("fast")) << what;
        EXPECT_TRUE(readFile(path + ".bak") == bigConf("slow")) << what;
        EXPECT_EQ(entries(dir.path()), QStringList({"drive.conf", "drive.conf.bak", "laser.conf"})) << what;
    }

    QString configPath; // General/configpath
    QTemporaryDir dir;
    QString path;
    QString laser;
};

// Limits from "nothing can be written" to "all but the last byte".
const struct
{
    const char* what;
    rlim_t limit;
} limits[] = {
    {"no room at all", 0},
    {"room for a part of the copy", 4096},
    {"room for all but the last byte", rlim_t(bigConf("fast").size() - 1)},
};

TEST_F(DiskFullTest, WriterReportsFailureAndLeavesFileAndBackupAlone)
{
    const QString reason = QString::fromLocal8Bit(std::strerror(EFBIG));
    for (const auto& c : limits) {
        LogCapture log;
        const QByteArray result = runWithFileSizeLimit(c.limit, [&] {
            const ConfigFileWrite written = writeConfigFile(path, {{"motor/speed", "slow"}});
            QByteArray out;
            QDataStream(&out, QIODevice::WriteOnly) << written.ok << written.restartCommands << written.name
                                                    << written.error;
            return out;
        });
        bool ok = true;
        QString restartCommands, name, error;
        QDataStream(result) >> ok >> restartCommands >> name >> error;

        EXPECT_FALSE(ok) << c.what;
        EXPECT_TRUE(restartCommands.isEmpty()) << c.what;
        EXPECT_TRUE(name.isEmpty()) << c.what;
        EXPECT_TRUE(error.contains(reason)) << c.what << ": " << error.toStdString();
        // The log file is bound by the same limit; it fits under all but the first.
        if (c.limit > 0) {
            EXPECT_TRUE(log.text().contains("Error: SafeRewrite::apply - Writing ")) << c.what << ": " << log.text().toStdString();
            EXPECT_TRUE(log.text().contains(reason)) << c.what << ": " << log.text().toStdString();
        }
        expectUntouched(c.what);
    }

    // With room again the same write goes through and cleans up after itself.
    const ConfigFileWrite written = writeConfigFile(path, {{"motor/speed", "slow"}});
    EXPECT_TRUE(written.ok);
    EXPECT_EQ(written.name, "drived");
    EXPECT_TRUE(readFile(path) == bigConf("slow"));
    EXPECT_TRUE(readFile(path + ".bak") == bigConf("fast"));
}

TEST_F(DiskFullTest, ConfigWriteReplySaysWhichFileWasNotChangedAndWhy)
{
    // One request for both files: the small one fits under the limit and is
    // written, the big one is not.
    const QByteArray body =
        "[{\"file\": \"" + path.toUtf8() + "\", \"group\": \"motor\", \"name\": \"speed\", \"value\": \"slow\"},"
        " {\"file\": \"" + laser.toUtf8() + "\", \"group\": \"laser\", \"name\": \"range\", \"value\": \"6\"}]";
    const QByteArray result = runWithFileSizeLimit(4096, [&] {
        QByteArray reply;
        const bool ok = writeConfigData(body, reply, configPath);
        QByteArray out;
        QDataStream(&out, QIODevice::WriteOnly) << ok << reply;
        return out;
    });
    bool ok = false;
    QByteArray reply;
    QDataStream(result) >> ok >> reply;

    // The request itself was understood and the daemon of the file that did
    // change is still named, so that it can be restarted; the failure is in
    // "success" and "message".
    EXPECT_TRUE(ok);
    const QJsonObject answer = QJsonDocument::fromJson(reply).object();
    EXPECT_EQ(answer.keys(), QStringList({"daemons", "message", "success"})) << reply.toStdString();
    EXPECT_EQ(answer["success"], QJsonValue(false)) << reply.toStdString();
    EXPECT_EQ(answer["daemons"].toArray(), QJsonArray({"laserd"})) << reply.toStdString();
    const QString message = answer["message"].toString();
    EXPECT_TRUE(message.startsWith("Error: writeConfigData - " + path + " was not changed: writing its new version failed ("
                                   + QString::fromLocal8Bit(std::strerror(EFBIG)) + ")"))
        << message.toStdString();

    EXPECT_TRUE(readFile(path) == bigConf("fast"));
    EXPECT_TRUE(readFile(path + ".bak") == bigConf("slow"));
    EXPECT_EQ(readFile(laser), QByteArray(smallConf).replace("range=4", "range=6"));
    EXPECT_EQ(entries(dir.path()), QStringList({"drive.conf", "drive.conf.bak", "laser.conf", "laser.conf.bak"}));
}

} // namespace
