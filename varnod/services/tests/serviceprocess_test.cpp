#include "fakescripts.h"
#include "qt_print.h"
#include "serviceprocess.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace {

class ServiceProcessTest : public FakeScriptTest
{
};

TEST_F(ServiceProcessTest, FinishedRunGivesItsOutput)
{
    const QString script = writeScript("echo.sh", "echo \"$1|$2\"\necho err >&2\nexit 7");
    const ServiceProcess::Result result = run(script, {"a b", "c"});
    EXPECT_TRUE(result.finished);
    EXPECT_EQ(result.standardOutput, "a b|c\n");
    EXPECT_EQ(result.standardError, "err\n");

    const ServiceProcess::Result second = run(script, {"x", "y"});
    EXPECT_TRUE(second.finished);
    EXPECT_EQ(second.standardOutput, "x|y\n");
}

TEST_F(ServiceProcessTest, SlowProcessIsKilledAndReaped)
{
    const QString script = writeScript("slow.sh", "echo $$ > '" + path("pid").toUtf8()
                                                      + "'\necho started\nexec sleep 30");
    QElapsedTimer timer;
    timer.start();
    const ServiceProcess::Result result = run(script, {});
    EXPECT_FALSE(result.finished);
    EXPECT_LT(timer.elapsed(), 10000);  // did not wait for the script to end
    EXPECT_EQ(result.standardOutput, QByteArray());

    const pid_t pid = readFile("pid").trimmed().toInt();
    ASSERT_GT(pid, 0);
    // Killed and reaped: not even a zombie is left with that id.
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// A script gets half a second: one that ends within it counts as finished;
// one that would take 5 s is given up after the half second, not waited for.
// (Measured from what the call waited, which load can only lengthen.)
TEST_F(ServiceProcessTest, ScriptsAreGivenHalfASecond)
{
    const QString script = writeScript("sleepy.sh", "sleep \"$1\"\necho \"slept $1\"");
    ServiceProcess::Result result = run(script, {"0"});
    EXPECT_TRUE(result.finished);
    EXPECT_EQ(result.standardOutput, "slept 0\n");

    QElapsedTimer timer;
    timer.start();
    result = run(script, {"5"});
    EXPECT_FALSE(result.finished);
    EXPECT_EQ(result.standardOutput, QByteArray());
    EXPECT_GE(timer.elapsed(), 450) << "gave up before the half second";
    EXPECT_LT(timer.elapsed(), 5000) << "waited for the script to end";
}

TEST_F(ServiceProcessTest, CommandsThatDoNotStartFail)
{
    for (const QString& command : {QString(), path("missing.sh"), dir.path()}) {
        SCOPED_TRACE(command.toStdString());
        const ServiceProcess::Result result = run(command, {"x"});
        EXPECT_FALSE(result.finished);
        EXPECT_EQ(result.standardOutput, QByteArray());
    }
}

// Requests hand their scripts over from the HTTP library's threads, which are
// not Qt threads and run no event loop; the scripts run side by side.
TEST_F(ServiceProcessTest, RunsOnPlainThreadsAtTheSameTime)
{
    const QString script = writeScript("echo.sh", "sleep 0.1\necho \"$1\"");
    constexpr int count = 4;
    std::vector<QByteArray> outputs(count);
    std::vector<int> finished(count, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            const ServiceProcess::Result result = run(script, {QString::number(i)});
            finished[i] = result.finished;
            outputs[i] = result.standardOutput;
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (int i = 0; i < count; ++i) {
        EXPECT_TRUE(finished[i]) << i;
        EXPECT_EQ(outputs[i], QByteArray::number(i) + "\n");
    }
}

} // namespace
