// The robot bridge end to end: callod with its simulated robot and varnod on
// free loopback ports, talking over the robot client library.

#include "callodprocess.h"
#include "e2e.h"
#include "qt_print.h"
#include "waituntil.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

QJsonDocument parse(const std::string& body)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(body), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << body;
    return doc;
}

using testsupport::waitUntil;

void expectNumbers(const QJsonArray& array, int count, const char* what)
{
    EXPECT_EQ(array.size(), count) << what;
    for (const QJsonValue& v : array) {
        EXPECT_TRUE(v.isDouble()) << what;
    }
}

void expectKeys(const QJsonObject& object, const QStringList& keys, const char* what)
{
    QStringList sorted = keys;
    sorted.sort();
    EXPECT_EQ(object.keys(), sorted) << what;
}

// The window for the watchdog's stop after the last drive command.
constexpr int watchdogStopMinMs = 350;
constexpr int watchdogStopMaxMs = 750;

class RobotBridge : public ::testing::Test
{
protected:
    // Starts callod and varnod and waits until varnod has connected. The
    // simulated drive's own stop after silence is set far beyond varnod's
    // watchdog, so that a stop seen here is varnod's.
    void startBoth(bool withPasswords = false)
    {
        callod.parameters["Drive/timeout"] = "5000";
        ASSERT_TRUE(callod.start()) << "callod did not start";
        varnod.settings["Network/kestro"] = callod.address();
        if (withPasswords) {
            varnod.settings["Login/administrator"] = "adminpw";
            varnod.settings["Login/operator"] = "oppw";
        }
        ASSERT_TRUE(varnod.start({"-v"})) << varnod.standardError().toStdString();
        ASSERT_TRUE(waitForLog("| Connected", 1, 10000)) << varnod.logText().toStdString();
    }

    // Every test ends with an orderly shut-down of varnod: the robot objects,
    // the connection and the library go without a crash.
    void TearDown() override
    {
        if (varnod.isRunning()) {
            EXPECT_EQ(varnod.stop(), 0) << varnod.standardError().toStdString();
            EXPECT_TRUE(varnod.logText().contains("varnod stopped"));
        }
    }

    bool waitForLog(const QString& text, int count, int timeoutMs)
    {
        return waitUntil([&] { return varnod.logText().count(text) >= count; }, timeoutMs);
    }

    QJsonDocument getJson(const std::string& path)
    {
        const e2e::HttpReply reply = varnod.get(path);
        EXPECT_EQ(reply.status, 200) << path;
        EXPECT_EQ(reply.contentType, "application/json; charset=utf-8") << path;
        return parse(reply.body);
    }

    int put(const std::string& path, const std::string& body)
    {
        const e2e::HttpReply reply = varnod.request("PUT", path, body);
        EXPECT_TRUE(reply.body.empty()) << path << " " << body;
        return reply.status;
    }

    // The time varnod logged between the last drive command and the
    // watchdog's stop, in ms (-1 when it logged no stop within 3 s).
    int watchdogStopMs()
    {
        static const QRegularExpression stop(
            "MyOmniDrive::watchdogTick - stopped the drive (\\d+) ms after the last command");
        QRegularExpressionMatch match;
        waitUntil([&] { return (match = stop.match(varnod.logText())).hasMatch(); }, 3000);
        return match.hasMatch() ? match.captured(1).toInt() : -1;
    }

    QJsonArray odometry() { return getJson("/data/odometry").array(); }
    double odometryVx() { return odometry().at(3).toDouble(); }

    QJsonArray digitalInputs() { return getJson("/data/digitalinputarray").array(); }

    // Every sensor body with its exact keys and value types.
    void expectSensorShapes()
    {
        expectNumbers(odometry(), 7, "odometry");

        const QJsonObject bumper = getJson("/data/bumper").object();
        expectKeys(bumper, {"value"}, "bumper");
        EXPECT_TRUE(bumper["value"].isBool());

        expectNumbers(getJson("/data/analoginputarray").array(), 8, "analog inputs");
        const QJsonArray digital = digitalInputs();
        EXPECT_EQ(digital.size(), 8);
        for (const QJsonValue& v : digital) {
            EXPECT_TRUE(v.isBool()) << "digital inputs";
        }
        expectNumbers(getJson("/data/distancesensorarray").array(), 9, "distances");

        const QJsonObject power = getJson("/data/powermanagement").object();
        expectKeys(power, {"voltage", "ext_power", "num_chargers", "batteryType", "batteryLow",
                           "batteryLowShutdownCounter"},
                   "power");
        EXPECT_TRUE(power["voltage"].isDouble());
        EXPECT_TRUE(power["ext_power"].isBool());
        EXPECT_TRUE(power["num_chargers"].isDouble());
        EXPECT_TRUE(power["batteryType"].isString());
        EXPECT_TRUE(power["batteryLow"].isBool());
        EXPECT_TRUE(power["batteryLowShutdownCounter"].isDouble());

        for (int number : {0, 1}) {
            const QJsonObject charger =
                getJson("/data/charger" + std::to_string(number)).object();
            expectKeys(charger, {"chargerNumber", "time", "batteryVoltage", "chargingCurrent",
                                 "bat1temp", "bat2temp", "state_number", "state", "version"},
                       "charger");
            EXPECT_EQ(charger["chargerNumber"].toDouble(), number);
            for (const char* key : {"time", "batteryVoltage", "chargingCurrent", "bat1temp",
                                    "bat2temp", "state_number"}) {
                EXPECT_TRUE(charger[key].isDouble()) << key;
            }
            EXPECT_TRUE(charger["state"].isString());
            EXPECT_TRUE(QRegularExpression("^\\d+\\.\\d+\\.\\d+$").match(charger["version"].toString()).hasMatch())
                << charger["version"].toString().toStdString();
        }

        const QJsonObject scan = getJson("/data/scan0").object();
        expectKeys(scan, {"seq", "stamp", "angle_min", "angle_max", "angle_increment",
                          "time_increment", "scan_time", "range_min", "range_max", "ranges",
                          "intensities"},
                   "scan");
        for (const char* key : {"ranges", "intensities"}) {
            EXPECT_TRUE(scan[key].isArray()) << key;
            for (const QJsonValue& v : scan[key].toArray()) {
                EXPECT_TRUE(v.isDouble()) << key;
            }
        }
    }

    e2e::CallodProcess callod;
    e2e::VarnodProcess varnod;
};

TEST_F(RobotBridge, SensorBodiesHaveTheirKeysAndTypes)
{
    startBoth();
    expectSensorShapes();

    // The information texts go out as the robot sent them, not re-encoded.
    for (const char* path : {"/data/controllerinfo", "/data/toolcharger"}) {
        e2e::HttpReply reply;
        ASSERT_TRUE(waitUntil([&] { return !(reply = varnod.get(path)).body.empty(); }, 5000)) << path;
        EXPECT_EQ(reply.status, 200);
        EXPECT_TRUE(parse(reply.body).isObject()) << path;
        EXPECT_EQ(reply.body.find('\n'), std::string::npos) << "re-indented: " << reply.body;
    }
}

TEST_F(RobotBridge, DrivingMovesTheOdometryAndTheWatchdogStopsIt)
{
    startBoth();
    const double x0 = odometry().at(0).toDouble();

    QElapsedTimer driving;
    driving.start();
    while (driving.elapsed() < 1200) {
        ASSERT_EQ(put("/data/omnidrive", "[0.3, 0, 0]"), 200);
        QThread::msleep(150);
    }
    ASSERT_EQ(put("/data/omnidrive", "[0.3, 0, 0]"), 200);
    QElapsedTimer sinceLast;
    sinceLast.start();
    EXPECT_GT(odometryVx(), 0.2);
    EXPECT_GT(odometry().at(0).toDouble(), x0 + 0.1);

    // Still driving shortly after the last command, stopped half a second
    // later (the simulated drive alone would go on for 5 s).
    // (The check needs an answer well before the earliest stop at 400 ms.)
    QThread::msleep(150);
    const double vxSoonAfter = odometryVx();
    if (sinceLast.elapsed() < 380) {
        EXPECT_GT(vxSoonAfter, 0.2) << "stopped too early";
    }
    EXPECT_TRUE(waitUntil([&] { return odometryVx() == 0.0; }, 2000));
    // The stop as varnod saw it, timed from the last command: five ticks of
    // 100 ms, 400 to 500 ms. The window allows a late timer tick on a loaded
    // machine, yet fails for half or twice the countdown.
    const int stopMs = watchdogStopMs();
    std::printf("stopped %d ms after the last command\n", stopMs);
    std::fflush(stdout);
    EXPECT_GE(stopMs, watchdogStopMinMs) << "stopped too early";
    EXPECT_LE(stopMs, watchdogStopMaxMs) << "stopped too late";
    const double xStopped = odometry().at(0).toDouble();
    QThread::msleep(300);
    EXPECT_DOUBLE_EQ(odometry().at(0).toDouble(), xStopped);
}

TEST_F(RobotBridge, DriveLimitsRefuseAndStop)
{
    startBoth();
    EXPECT_EQ(put("/data/omnidrive", "[2, 0, 0]"), 200);
    EXPECT_EQ(put("/data/omnidrive", "[0, -2, 3]"), 200);

    const struct
    {
        const char* body;
        const char* message;
    } refused[] = {
        {"[2.0001, 0, 0]", "Error: MyOmniDrive::setData - vx out of bounds : vx = 2.0001 | limit = 2"},
        {"[-2.5, 0, 0]", "Error: MyOmniDrive::setData - vx out of bounds : vx = -2.5 | limit = 2"},
        {"[0, 3, 9]", "Error: MyOmniDrive::setData - vy out of bounds : vy = 3 | limit = 2"},
    };
    for (const auto& c : refused) {
        // Moving first, then a refused command, repeated faster than the
        // watchdog: the refusal itself has to stop the drive.
        ASSERT_TRUE(waitUntil([&] { return put("/data/omnidrive", "[0.5, 0, 0]") == 200 && odometryVx() > 0.4; }, 3000))
            << c.body;
        QElapsedTimer repeating;
        repeating.start();
        bool stopped = false;
        while (repeating.elapsed() < 1500 && !stopped) {
            EXPECT_EQ(put("/data/omnidrive", c.body), 400) << c.body;
            QThread::msleep(100);
            stopped = odometryVx() == 0.0;
        }
        EXPECT_TRUE(stopped) << c.body;
        EXPECT_TRUE(waitForLog(c.message, 1, 2000)) << c.message;
    }
    EXPECT_FALSE(varnod.logText().contains("omega out of bounds")) << "only vy is reported for [0, 3, 9]";

    for (const char* path : {"/data/omnidrive", "/data/digitaloutputarray", "/data/relayarray"}) {
        EXPECT_EQ(put(path, "not json"), 400) << path;
    }
    EXPECT_TRUE(waitForLog("Error: MyOmniDrive::setData - Invalid JSON: ", 1, 2000));
    EXPECT_TRUE(waitForLog("Error: MyDigitalOutputArray::setData - Invalid JSON: ", 1, 2000));
    EXPECT_TRUE(waitForLog("Error: MyRelayArray::setData - Invalid JSON: ", 1, 2000));
}

TEST_F(RobotBridge, OutputsAndRelaysTakeExactCounts)
{
    startBoth();
    const QJsonArray expected{true, false, true, true, false, true, false, false};
    EXPECT_EQ(put("/data/digitaloutputarray", R"([1, 0, "yes", "TRUE", "no", 0.5, -1, null])"), 200);
    // The simulated robot wires its digital outputs to its digital inputs.
    EXPECT_TRUE(waitUntil([&] { return digitalInputs() == expected; }, 3000))
        << QJsonDocument(digitalInputs()).toJson().toStdString();

    EXPECT_EQ(put("/data/digitaloutputarray", "[1, 1, 1, 1, 1, 1, 1]"), 400);
    EXPECT_EQ(put("/data/digitaloutputarray", "[1, 1, 1, 1, 1, 1, 1, 1, 1]"), 400);
    EXPECT_EQ(put("/data/digitaloutputarray", "{}"), 400);
    EXPECT_TRUE(waitForLog("Error: MyDigitalOutputArray::setData - Expected array with 8 entries", 3, 2000));
    QThread::msleep(300);
    EXPECT_EQ(digitalInputs(), expected) << "a refused command changed the outputs";

    EXPECT_EQ(put("/data/digitaloutputarray", "[false, false, false, false, false, false, false, \"Yes\"]"), 200);
    EXPECT_TRUE(waitUntil([&] { return digitalInputs() == QJsonArray{false, false, false, false, false, false, false, true}; }, 3000));

    EXPECT_EQ(put("/data/relayarray", "[1, 0]"), 200);
    EXPECT_EQ(put("/data/relayarray", "[true, \"yes\"]"), 200);
    EXPECT_EQ(put("/data/relayarray", "[1]"), 400);
    EXPECT_EQ(put("/data/relayarray", "[1, 0, 1]"), 400);
    EXPECT_TRUE(waitForLog("Error: MyRelayArray::setData - Expected array with two entries", 2, 2000));

    // POST is the same write.
    EXPECT_EQ(varnod.request("POST", "/data/relayarray", "[0, 0]").status, 200);
}

TEST_F(RobotBridge, CameraSendsJpegImagesAfterAttaching)
{
    startBoth();
    e2e::HttpReply first = varnod.get("/cam0");
    EXPECT_EQ(first.status, 500);
    EXPECT_EQ(first.body, "No camera connected");
    EXPECT_EQ(first.contentType, "text/plain; charset=utf-8");

    e2e::HttpReply image;
    ASSERT_TRUE(waitUntil([&] { return (image = varnod.get("/cam0")).status == 200; }, 5000));
    EXPECT_EQ(image.contentType, "image/jpeg");
    ASSERT_GT(image.body.size(), 1000u);
    EXPECT_EQ(image.body.substr(0, 2), "\xff\xd8");
    EXPECT_EQ(image.body.substr(image.body.size() - 2), "\xff\xd9");

    // Images keep coming while they are asked for.
    int images = 0;
    EXPECT_TRUE(waitUntil(
        [&] {
            const e2e::HttpReply reply = varnod.get("/cam0");
            if (reply.status == 200) {
                ++images;
            } else {
                EXPECT_EQ(reply.body, "No camera connected");
            }
            return images >= 5;
        },
        5000));
}

TEST_F(RobotBridge, ClientsPollingTheCameraTogetherGetImagesOrNoNewImage)
{
    startBoth();
    ASSERT_TRUE(waitUntil([&] { return varnod.get("/cam0").status == 200; }, 5000));

    // Between two frames one client takes the image and the others find no
    // new one; none may find an image that another took after its check.
    constexpr int clients = 4;
    std::vector<std::map<std::string, int>> replies(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([this, &replies, i] {
            QElapsedTimer polling;
            polling.start();
            while (polling.elapsed() < 3000) {
                const e2e::HttpReply reply = varnod.get("/cam0");
                ++replies[i][reply.status == 200 ? std::string("image") : reply.body];
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    int images = 0;
    for (int i = 0; i < clients; ++i) {
        SCOPED_TRACE(i);
        images += replies[i]["image"];
        EXPECT_EQ(replies[i].count("No jpeg image available"), 0u) << replies[i]["No jpeg image available"];
        for (const auto& reply : replies[i]) {
            EXPECT_TRUE(reply.first == "image" || reply.first == "No camera connected") << reply.first;
        }
    }
    EXPECT_GT(images, 10);
}

TEST_F(RobotBridge, ScannerIsReleasedWhenIdleAndAttachedAgain)
{
    startBoth();
    const auto scan = [&] { return getJson("/data/scan0").object(); };
    QJsonObject reading;
    ASSERT_TRUE(waitUntil([&] { return !(reading = scan())["ranges"].toArray().isEmpty(); }, 5000));
    EXPECT_EQ(reading["ranges"].toArray().size(), reading["intensities"].toArray().size());
    EXPECT_GT(reading["seq"].toDouble(), 0.0);

    // Ten idle ticks of one second release the scanner; the read that comes
    // after attaches it again and finds no scan yet.
    QThread::msleep(11500);
    reading = scan();
    EXPECT_TRUE(reading["ranges"].toArray().isEmpty());
    EXPECT_TRUE(reading["intensities"].toArray().isEmpty());
    EXPECT_TRUE(waitUntil([&] { return !scan()["ranges"].toArray().isEmpty(); }, 5000));
}

TEST_F(RobotBridge, GuestsAreRefusedWhereARoleIsNeeded)
{
    startBoth(true);
    // Guest: no image (the static file cam0 does not exist), no commands.
    const e2e::HttpReply camera = varnod.get("/cam0?sid=guest");
    EXPECT_EQ(camera.status, 500);
    EXPECT_EQ(camera.body, "INTERNAL ERROR ");
    EXPECT_EQ(put("/data/omnidrive?sid=guest", "[0.3, 0, 0]"), 400);
    EXPECT_EQ(put("/data/digitaloutputarray?sid=guest", "[1, 1, 1, 1, 1, 1, 1, 1]"), 400);
    EXPECT_EQ(put("/data/relayarray?sid=guest", "[1, 1]"), 400);
    EXPECT_TRUE(waitForLog("Error: DataHandler::setData with path /data/relayarray", 1, 2000));
    // Sensors need no role.
    expectNumbers(getJson("/data/odometry?sid=guest").array(), 7, "guest odometry");

    const e2e::HttpReply login =
        varnod.request("PUT", "/data/login?sid=op", R"({"role":"operator","password":"oppw"})");
    ASSERT_EQ(login.status, 200);
    EXPECT_TRUE(parse(login.body).object()["success"].toBool());
    EXPECT_EQ(varnod.get("/cam0?sid=op").body, "No camera connected");
    EXPECT_EQ(put("/data/digitaloutputarray?sid=op", "[1, 1, 1, 1, 1, 1, 1, 1]"), 200);

    // One operator command, then a guest who keeps sending: the guest's
    // requests must not keep the watchdog from stopping the drive.
    ASSERT_EQ(put("/data/omnidrive?sid=op", "[0.3, 0, 0]"), 200);
    ASSERT_TRUE(waitUntil([&] { return odometryVx() > 0.2; }, 2000));
    QElapsedTimer guestDriving;
    guestDriving.start();
    while (guestDriving.elapsed() < 1500) {
        EXPECT_EQ(put("/data/omnidrive?sid=guest", "[0.3, 0, 0]"), 400);
        QThread::msleep(80);
    }
    EXPECT_EQ(odometryVx(), 0.0);
}

// With one HTTP worker, work that takes long runs off it: drive commands are
// answered at once while other clients keep fetching camera images,
// uploading large programs and sending large write bodies.
TEST_F(RobotBridge, DriveCommandsAreAnsweredWhileOthersLoopOverHeavyRequests)
{
    QTemporaryDir programs;
    ASSERT_TRUE(programs.isValid());
    varnod.settings["Network/httpthreads"] = "1";
    varnod.settings["Tessel/programpath"] = programs.path();
    startBoth();
    ASSERT_TRUE(waitUntil([&] { return varnod.get("/cam0").status == 200; }, 5000));

    // Each of these keeps a worker busy for well over the bound below when
    // it is served there (a JSON parse and a key scan of megabytes).
    const QByteArray file(12 * 1024 * 1024, 'p');
    const std::string upload = QJsonDocument(QJsonObject{{"name", "big.prog"},
                                                         {"size", file.size()},
                                                         {"data", QString::fromLatin1(file.toBase64())}})
                                   .toJson(QJsonDocument::Compact)
                                   .toStdString();
    std::string largeWrite = "[";
    for (int i = 0; largeWrite.size() < 16u * 1024 * 1024; ++i) {
        largeWrite += "{\"k\": [" + std::to_string(i) + "]}, ";
    }
    largeWrite += "0]";

    std::atomic<bool> stop{false};
    std::atomic<int> uploads{0};
    std::atomic<int> images{0};
    std::atomic<int> writes{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 2; ++i) {
        clients.emplace_back([&] {
            while (!stop) {
                const e2e::HttpReply reply = varnod.request("POST", "/data/uploadProgram", upload, {}, 60000);
                EXPECT_EQ(reply.status, 200);
                EXPECT_NE(reply.body.find("\"success\": true"), std::string::npos) << reply.body;
                ++uploads;
            }
        });
        clients.emplace_back([&] {
            while (!stop) {
                // Queued behind the uploads on the heavy-work queue: as patient as they are.
                const e2e::HttpReply reply = varnod.request("GET", "/cam0", std::string(), {}, 60000);
                EXPECT_TRUE(reply.status == 200 || reply.body == "No camera connected") << reply.status;
                ++images;
            }
        });
    }
    clients.emplace_back([&] {
        while (!stop) {
            // Refused (no relay array of that shape), after the whole body was read and parsed.
            EXPECT_EQ(varnod.request("PUT", "/data/relayarray", largeWrite, {}, 60000).status, 400);
            ++writes;
        }
    });

    // Drive commands while the others go on: every one answered within the
    // bound, which a worker held by any of the requests above would miss.
    ASSERT_TRUE(waitUntil([&] { return uploads > 0 && writes > 0; }, 60000));
    constexpr int driveBoundMs = 500;
    qint64 slowest = 0;
    QElapsedTimer driving;
    driving.start();
    int commands = 0;
    while (driving.elapsed() < 4000 || uploads < 3) {
        QElapsedTimer one;
        one.start();
        ASSERT_EQ(put("/data/omnidrive", "[0.1, 0, 0]"), 200);
        slowest = std::max(slowest, one.elapsed());
        ++commands;
        QThread::msleep(50);
    }
    stop = true;
    for (std::thread& t : clients) {
        t.join();
    }
    std::printf("%d drive commands, slowest %lld ms; %d uploads, %d images, %d large writes\n", commands,
                static_cast<long long>(slowest), uploads.load(), images.load(), writes.load());
    std::fflush(stdout);
    EXPECT_LT(slowest, driveBoundMs);
    EXPECT_GT(images, 0);
}

TEST_F(RobotBridge, WithoutTheRobotReadsStillAnswerAndVarnodReconnects)
{
    startBoth();
    ASSERT_TRUE(waitUntil([&] { return !varnod.get("/data/controllerinfo").body.empty(); }, 5000));
    const std::string controllerInfo = varnod.get("/data/controllerinfo").body;

    callod.kill();
    ASSERT_TRUE(waitForLog("| Disconnected", 1, 10000));

    expectSensorShapes();
    EXPECT_EQ(varnod.get("/data/controllerinfo").body, controllerInfo) << "the last text is kept";
    EXPECT_EQ(put("/data/omnidrive", "[0.2, 0, 0]"), 200);
    EXPECT_EQ(put("/data/omnidrive", "[3, 0, 0]"), 400);
    EXPECT_EQ(put("/data/digitaloutputarray", "[0, 0, 0, 0, 0, 0, 0, 0]"), 200);
    EXPECT_EQ(put("/data/relayarray", "[0, 0]"), 200);
    EXPECT_EQ(varnod.get("/cam0").body, "No camera connected");
    EXPECT_TRUE(varnod.isRunning());

    ASSERT_TRUE(callod.start({"-vv"}));
    EXPECT_TRUE(waitForLog("| Connected", 2, 15000)) << varnod.logText().toStdString();
    // Readings are taken at each pump of the library: the new connection
    // asks for the state no more often either.
    EXPECT_TRUE(waitUntil([&] { return callod.logText().contains("wants the state every 100 ms"); }, 5000))
        << callod.logText().toStdString();
    const int sequence = odometry().at(6).toInt();
    EXPECT_TRUE(waitUntil([&] { return odometry().at(6).toInt() != sequence; }, 3000));
    EXPECT_EQ(put("/data/omnidrive", "[0.3, 0, 0]"), 200);
    EXPECT_TRUE(waitUntil([&] { return odometryVx() > 0.2; }, 3000));
}

} // namespace
