// The daemons' console may go away (a pipe into "head", a closed terminal):
// printing to it must not end them.

#include "callodprocess.h"
#include "e2e.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

// Starts program in dir with its standard output and error on a pipe whose
// reading end is already closed; -1 when it cannot be started.
pid_t spawnWithClosedConsole(const QString& program, const QStringList& args, const QString& dir)
{
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) {
        return -1;
    }
    ::close(pipeEnds[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, QFile::encodeName(dir).constData());
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
    std::vector<std::string> words{QFile::encodeName(program).toStdString()};
    for (const QString& arg : args) {
        words.push_back(arg.toStdString());
    }
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    return pid;
}

// Sends SIGTERM and returns the exit status as the shell shows it (128 + the
// signal for a process that a signal ended), -1 when it did not end in time.
int stopAndStatus(pid_t pid)
{
    ::kill(pid, SIGTERM);
    for (int waited = 0; waited < 15000; waited += 20) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        ::usleep(20000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

TEST(ConsoleGone, VarnodKeepsServingWhenItsConsolePipeCloses)
{
    QTemporaryDir dir;
    const int port = e2e::freeLoopbackPort();
    const pid_t pid = spawnWithClosedConsole(QStringLiteral(E2E_VARNOD_BIN),
                                             {"-vv", "-conf=" + dir.path() + "/none.conf",
                                              "-httpserver=127.0.0.1:" + QString::number(port),
                                              "-resourcepath=" + dir.path()},
                                             dir.path());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(e2e::waitForPort(port, 15000)) << "varnod ended while printing its settings";
    // Every request at -vv writes to the console again.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(e2e::httpRequest(port, "GET", "/data/userrole").status, 200);
    }
    EXPECT_EQ(stopAndStatus(pid), 0);
}

TEST(ConsoleGone, CallodKeepsRunningWhenItsConsolePipeCloses)
{
    QTemporaryDir dir;
    const int port = e2e::freeLoopbackPort();
    QFile conf(dir.path() + "/callod.conf");
    ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
    conf.write(QString("[Network]\nport=%1\naddress=127.0.0.1\n").arg(port).toUtf8());
    conf.close();
    const pid_t pid = spawnWithClosedConsole(QStringLiteral(E2E_CALLOD_BIN), {"-vv"}, dir.path());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(e2e::waitForPort(port, 15000)) << "callod ended while printing to its console";
    // A client connection makes callod log again.
    e2e::rawExchange(port, "hello", 200);
    ::usleep(200000);
    EXPECT_EQ(stopAndStatus(pid), 0);
}

} // namespace
