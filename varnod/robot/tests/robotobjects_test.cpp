// The robot objects on the client library, without a server.

#include "deviceattachment.h"
#include "mycom.h"
#include "myinfotext.h"
#include "myodometry.h"
#include "myomnidrive.h"
#include "robotdata.h"
#include "robotobjects.h"
#include "qt_print.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>

#include <zor/kestro/api2/laserrangefinder.h>

#include <gtest/gtest.h>

#include <functional>

namespace {

using zor::kestro::api2::ComId;

bool processEventsUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

TEST(DeviceAttachment, AttachesOnRequestAndDetachesAfterTheIdleTicks)
{
    MyCom com;
    ASSERT_FALSE(com.id().isNull());
    zor::kestro::api2::LaserRangeFinder scanner(ComId::null());
    DeviceAttachment attachment(scanner, 5);
    EXPECT_TRUE(scanner.comId().isNull());

    attachment.keepAttached(com.id());
    EXPECT_EQ(scanner.comId(), com.id());
    EXPECT_EQ(attachment.countdown.load(), DeviceAttachment::idleTicks);

    // Counting down from 10 takes 10 ticks; the device stays attached until then.
    ASSERT_TRUE(processEventsUntil([&] { return attachment.countdown.load() <= 1; }, 2000));
    EXPECT_EQ(scanner.comId(), com.id());
    ASSERT_TRUE(processEventsUntil([&] { return scanner.comId().isNull(); }, 2000));
    EXPECT_EQ(attachment.countdown.load(), 0);

    // A countdown at 0 stays there and detaches nothing; a request attaches again.
    processEventsUntil([] { return false; }, 50);
    EXPECT_EQ(attachment.countdown.load(), 0);
    attachment.keepAttached(com.id());
    EXPECT_EQ(scanner.comId(), com.id());
}

TEST(InfoText, EmptyAtStartThenTheBytesAsDelivered)
{
    MyControllerInfo info;
    EXPECT_TRUE(info.infoText.copy().isEmpty());
    const QByteArray text("{\"a\":\0 \xff}", 10);
    info.infoChangedEvent(text.constData(), text.size());
    EXPECT_EQ(info.infoText.copy(), text);
    info.infoChangedEvent("x", 0);
    EXPECT_TRUE(info.infoText.copy().isEmpty());

    MyToolCharger toolCharger;
    toolCharger.infoChangedEvent("{}", 2);
    EXPECT_EQ(toolCharger.infoText.copy(), QByteArray("{}"));
}

TEST(MyOdometry, ZerosBeforeTheFirstEventThenTheLastEvent)
{
    MyOdometry odometry;
    EXPECT_EQ(QJsonDocument::fromJson(odometry.toJson()).array(),
              (QJsonArray{0, 0, 0, 0, 0, 0, 0}));
    odometry.readingsEvent(1.0, 2.0, 3.0, 0.5f, -0.5f, 0.25f, 7);
    odometry.readingsEvent(1.5, 2.5, -3.0, 0.1f, 0.0f, 0.0f, 8);
    EXPECT_EQ(QJsonDocument::fromJson(odometry.toJson()).array(),
              (QJsonArray{1.5, 2.5, -3.0, double(0.1f), 0, 0, 8}));
}

TEST(MyOmniDrive, LimitsAndTheTimerThatDrivesTheWatchdog)
{
    DriveLimits limits;
    limits.vxmax = 0.5f;
    MyOmniDrive drive(limits);
    EXPECT_EQ(drive.limits.vxmax, 0.5f);
    EXPECT_EQ(drive.limits.vymax, 2.0f);
    EXPECT_EQ(drive.limits.omegamax, 3.0f);

    EXPECT_TRUE(drive.setData("[0.5, 2, -3]"));
    EXPECT_FALSE(drive.setData("[0.6, 0, 0]"));
    EXPECT_FALSE(drive.setData("drive"));

    // The idle timer drives the watchdog: a restarted countdown runs out.
    // The timer rests once it has; the next command wakes it again.
    for (int command = 0; command < 3; ++command) {
        drive.restartWatchdog();
        ASSERT_TRUE(processEventsUntil([&] { return drive.countdown.load() == 0; }, 5000)) << command;
    }
}

// The watchdog's ticks by hand: the stop comes on exactly the fifth 100 ms
// tick after the last drive request, 400 to 500 ms after it.
TEST(MyOmniDrive, WatchdogStopsOnTheFifthTickAfterTheLastRequest)
{
    MyOmniDrive drive;
    myOmniDrive = &drive;
    const auto ticksUntilStop = [&] {
        for (int tick = 1; tick <= 20; ++tick) {
            if (drive.watchdogTick()) {
                return tick;
            }
        }
        return 0;
    };

    EXPECT_TRUE(omniDriveData("[0.3, 0, 0]"));
    EXPECT_EQ(ticksUntilStop(), 5);
    EXPECT_EQ(ticksUntilStop(), 0) << "stopped once, then no more";

    // Every request starts the count again, a refused one too.
    EXPECT_TRUE(omniDriveData("[0.3, 0, 0]"));
    EXPECT_FALSE(drive.watchdogTick());
    EXPECT_FALSE(drive.watchdogTick());
    EXPECT_FALSE(omniDriveData("[9, 0, 0]"));
    EXPECT_EQ(ticksUntilStop(), 5);
    EXPECT_FALSE(omniDriveData("not json"));
    EXPECT_EQ(ticksUntilStop(), 5);
    myOmniDrive = nullptr;
}

} // namespace
