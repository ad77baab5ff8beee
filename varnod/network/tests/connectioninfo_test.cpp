#include "connectioninfo.h"
#include "networktestsupport.h"

#include <gtest/gtest.h>
#include "qt_print.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>

namespace {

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
    setSetting("Scripts/nmcli",
               files.script("nmcli", "echo \"args: $*\"\necho\necho 'ipv4.method:  auto'\n"
                                     "echo 'on stderr' >&2\n"));
    const QJsonObject info = parseObject(connectionInfo("eth0"));
    EXPECT_EQ(info.value("connection").toString(), "eth0");
    EXPECT_EQ(texts(info), (QStringList{"args: connection show eth0", "ipv4.method:  auto"}));
}

TEST_F(ConnectionInfoTest, SlowNmcliGivesWhatItWroteToStandardError)
{
    setSetting("Scripts/nmcli", files.script("nmcli", "echo 'not yet' >&2\necho out\n"
                                                      "exec sleep 20\n"));
    QElapsedTimer timer;
    timer.start();
    const QJsonObject info = parseObject(connectionInfo("wlan"));
    EXPECT_LT(timer.elapsed(), 5000);  // bound is 500 ms; nmcli itself sleeps 20 s
    EXPECT_EQ(info.value("connection").toString(), "wlan");
    EXPECT_EQ(texts(info), QStringList{"not yet"});
}

TEST_F(ConnectionInfoTest, MissingNmcliGivesAnEmptyMessage)
{
    setSetting("Scripts/nmcli", files.path("no-such-nmcli"));
    const QJsonObject info = parseObject(connectionInfo("eth0"));
    EXPECT_EQ(info.value("connection").toString(), "eth0");
    EXPECT_TRUE(info.value("message").isArray());
    EXPECT_TRUE(info.value("message").toArray().isEmpty());
}

} // namespace
