/*
 * Tests what connectionInfo reports about a NetworkManager connection, with small shell scripts
 * standing in for nmcli. Each test puts a script's path under the Scripts/nmcli key, asks through
 * connectionInfoOf, which blocks until the answer arrives, and then examines the JSON. The cases
 * cover output that comes in time, output cut off by the time limit, and a program that does not
 * exist.
 */
#include "connectioninfo.h"
#include "networktestsupport.h"

#include <gtest/gtest.h>
#include "qt_print.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>

namespace {

// Also checks that each message entry is an object whose sole key is text.
QStringList texts(const QJsonObject& info)
{
    QStringList lines;
    for (const QJsonValue& line : info.value("message").toArray()) {
        EXPECT_EQ(line.toObject().keys(), QStringList{"text"});
        lines << line.toObject().value("text").toString();
    }
    return lines;
}

class ConnectionInfoTest : public ::testing::Test
{
protected:
    NetworkFiles files;
};

TEST_F(ConnectionInfoTest, ListsTheNonEmptyLinesNmcliPrints)
{
    // The blank line and the line on standard error must not be listed, while the double space
    // after ipv4.method: must survive.
    setSetting("Scripts/nmcli",
               files.script("nmcli", "echo \"args: $*\"\necho\necho 'ipv4.method:  auto'\n"
                                     "echo 'on stderr' >&2\n"));
    const QJsonObject info = parseObject(connectionInfoOf("eth0"));
    EXPECT_EQ(info.value("connection").toString(), "eth0");
    EXPECT_EQ(texts(info), (QStringList{"args: connection show eth0", "ipv4.method:  auto"}));
}

TEST_F(ConnectionInfoTest, SlowNmcliGivesWhatItWroteToStandardError)
{
    // exec replaces the shell with sleep, so ending the child leaves no separate sleep process
    // holding its output pipes open.
    setSetting("Scripts/nmcli", files.script("nmcli", "echo 'not yet' >&2\necho out\n"
                                                      "exec sleep 20\n"));
    QElapsedTimer timer;
    timer.start();
    const QJsonObject info = parseObject(connectionInfoOf("wlan"));
    EXPECT_LT(timer.elapsed(), 5000);  // bound is 500 ms; nmcli itself sleeps 20 s
    EXPECT_EQ(info.value("connection").toString(), "wlan");
    EXPECT_EQ(texts(info), QStringList{"not yet"});
}

// nmcli gets half a second: one that answers after a quarter of a second is
// heard; one that would answer after 1.2 s is not waited for.
TEST_F(ConnectionInfoTest, NmcliIsGivenHalfASecond)
{
    // $3 is the connection name, so one script serves both the quick and the slow case.
    setSetting("Scripts/nmcli", files.script("nmcli", "echo 'waiting' >&2\n"
                                                      "[ \"$3\" = eth0 ] && sleep 0.25 || sleep 1.2\n"
                                                      "echo \"done $3\"\n"));
    EXPECT_EQ(texts(parseObject(connectionInfoOf("eth0"))), QStringList{"done eth0"});

    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(texts(parseObject(connectionInfoOf("wlan"))), QStringList{"waiting"});
    EXPECT_LT(timer.elapsed(), 1200) << "waited for nmcli to end";
}

TEST_F(ConnectionInfoTest, MissingNmcliGivesAnEmptyMessage)
{
    setSetting("Scripts/nmcli", files.path("no-such-nmcli"));
    const QJsonObject info = parseObject(connectionInfoOf("eth0"));
    EXPECT_EQ(info.value("connection").toString(), "eth0");
    EXPECT_TRUE(info.value("message").isArray());
    EXPECT_TRUE(info.value("message").toArray().isEmpty());
}

} // namespace
