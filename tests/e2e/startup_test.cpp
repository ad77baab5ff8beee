// varnod's start-up and both daemons' shut-down as a user sees them: help
// text, printed settings, log file, exit codes.

#include "callodprocess.h"
#include "e2e.h"
#include "waituntil.h"

#include <QFile>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

TEST(VarnodStartup, UnknownArgumentPrintsHelpAndCreatesNoLog)
{
    e2e::VarnodProcess varnod;
    ASSERT_EQ(varnod.runToEnd({"-v", "-x"}), 0);
    const QStringList lines = varnod.standardOutput().split('\n');
    ASSERT_EQ(lines.size(), 12) << varnod.standardOutput().toStdString();
    EXPECT_EQ(lines[0], "varnod version 20190319");
    EXPECT_EQ(lines[1], "varnod [OPTIONS]");
    EXPECT_EQ(lines[8], "-httpserver=XXXX:YYYY : listen at address XXXX at port XXXX (default is 0.0.0.0:8080)");
    EXPECT_EQ(lines[11], "");
    EXPECT_FALSE(QFile::exists(varnod.dir() + "/varnod_log.txt"));
}

TEST(VarnodStartup, PrintsSettingsAndLogsStartAndStop)
{
    e2e::VarnodProcess varnod;
    varnod.settings["General/resourcepath"] = "/from/the/file";
    varnod.settings["Tessel/programpath"] = "/progs";
    varnod.settings["Login/administrator"] = "adm-pw-1";
    varnod.settings["Login/operator"] = "op-pw-2";
    ASSERT_TRUE(varnod.start({"-v"}));
    EXPECT_EQ(varnod.stop(), 0);

    const QString out = varnod.standardOutput();
    const QString expected = "confFile = " + varnod.confPath() + "\n"
                             + "General/resourcepath = " + varnod.resourceDir() + "\n"
                             + "Login/administrator = ***\n"
                             + "Login/operator = ***\n"
                             + "Network/httpserver = 127.0.0.1:" + QString::number(varnod.port()) + "\n"
                             + "Tessel/programpath = /progs\n";
    EXPECT_TRUE(out.startsWith(expected)) << out.toStdString();
    EXPECT_TRUE(out.contains("Listening for requests at: http://127.0.0.1:" + QString::number(varnod.port())));

    const QString log = varnod.logText();
    EXPECT_TRUE(log.contains(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d \\| varnod started\n")))
        << log.toStdString();
    EXPECT_TRUE(log.endsWith(" | varnod stopped\n")) << log.toStdString();

    for (const QString& text : {out, varnod.standardError(), log}) {
        EXPECT_FALSE(text.contains("adm-pw-1")) << text.toStdString();
        EXPECT_FALSE(text.contains("op-pw-2"));
    }
}

// -daemon silences the log's console output only: the start-up lines still
// go to standard output and the settings as read to Qt's debug output on
// standard error, while the log file receives everything.
TEST(VarnodStartup, DaemonModeSilencesOnlyTheLogOnTheConsole)
{
    const QRegularExpression logPrefix("\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d \\| ");
    for (bool daemonMode : {false, true}) {
        SCOPED_TRACE(daemonMode ? "-daemon" : "without -daemon");
        e2e::VarnodProcess varnod;
        varnod.settings["Tessel/programpath"] = "/progs";
        QStringList args{"-v"};
        if (daemonMode) {
            args << "-daemon";
        }
        ASSERT_TRUE(varnod.start(args));
        EXPECT_EQ(varnod.stop(), 0);

        const QString out = varnod.standardOutput();
        const QString err = varnod.standardError();
        EXPECT_TRUE(out.startsWith("confFile = " + varnod.confPath() + "\n")) << out.toStdString();
        EXPECT_TRUE(out.contains("\nTessel/programpath = /progs\n")) << out.toStdString();
        EXPECT_TRUE(out.contains("Listening for requests at: http://127.0.0.1:" + QString::number(varnod.port())))
            << out.toStdString();
        EXPECT_TRUE(err.contains("\"" + varnod.confPath() + "\"")) << err.toStdString();
        EXPECT_TRUE(err.contains("\"Tessel/programpath\", \"/progs\"")) << err.toStdString();

        // The log's lines: time stamps on standard error, texts on standard output.
        EXPECT_EQ(err.contains(logPrefix), !daemonMode) << err.toStdString();
        EXPECT_EQ(out.contains("varnod started"), !daemonMode) << out.toStdString();
        EXPECT_TRUE(varnod.logText().contains(" | varnod started\n")) << varnod.logText().toStdString();
        EXPECT_TRUE(varnod.logText().endsWith(" | varnod stopped\n")) << varnod.logText().toStdString();
    }
}

// SIGTERM (systemd), SIGINT (Ctrl+C) and SIGHUP (the terminal going away)
// end either daemon in order with exit code 0, with varnod connected to the
// robot as on a robot.
TEST(DaemonStop, EveryStopSignalEndsWithExitCodeZero)
{
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signalNumber));
        e2e::CallodProcess callod;
        ASSERT_TRUE(callod.start({"-v"}));
        e2e::VarnodProcess varnod;
        varnod.settings["Network/kestro"] = callod.address();
        ASSERT_TRUE(varnod.start({"-v"}));
        ASSERT_TRUE(testsupport::waitUntil([&] { return varnod.logText().contains("| Connected"); }))
            << varnod.logText().toStdString();

        EXPECT_EQ(varnod.stopWith(signalNumber), 0);
        EXPECT_TRUE(varnod.logText().endsWith(" | varnod stopped\n")) << varnod.logText().toStdString();
        EXPECT_EQ(callod.stopWith(signalNumber), 0);
        EXPECT_TRUE(callod.logText().endsWith(" | callod stopped\n")) << callod.logText().toStdString();
    }
}

TEST(VarnodStartup, MissingSettingsFileStillServes)
{
    e2e::VarnodProcess varnod;
    varnod.writeResource("index.html", "<p>up</p>");
    ASSERT_TRUE(varnod.start({"-conf=" + varnod.dir() + "/does-not-exist.conf"}));
    EXPECT_EQ(varnod.get("/").body, "<p>up</p>");
    EXPECT_EQ(varnod.stop(), 0);
    EXPECT_TRUE(varnod.standardOutput().contains("confFile = " + varnod.dir() + "/does-not-exist.conf\n"));
}

TEST(VarnodStartup, ListenerThatCannotOpenLeavesTheDaemonRunning)
{
    // Hold the port so that varnod's listener cannot bind it.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    e2e::VarnodProcess varnod;
    address.sin_port = htons(uint16_t(varnod.port()));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 4), 0);

    // start() returns as soon as the port answers, which the holder does at
    // once; wait until varnod has tried its listener (and so has its signal
    // handlers) before stopping it.
    ASSERT_TRUE(varnod.start());
    for (int waited = 0; waited < 20000 && !varnod.standardOutput().endsWith("Unkown error\n"); waited += 50) {
        ::usleep(50000);
    }
    EXPECT_TRUE(varnod.isRunning());
    EXPECT_EQ(varnod.stop(), 0);
    ::close(holder);
    const QString out = varnod.standardOutput();
    EXPECT_FALSE(out.contains("Listening for requests at:")) << out.toStdString();
    EXPECT_TRUE(out.endsWith("Unkown error\n")) << out.toStdString();
    EXPECT_TRUE(varnod.logText().contains("Error: handler::open - ")) << varnod.logText().toStdString();
}

} // namespace
