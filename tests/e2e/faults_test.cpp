// callod killed with SIGKILL and restarted on the same port, again and again,
// while clients keep driving the robot and reading its sensors through varnod.
//
// What must hold throughout:
// - every request to varnod is answered: sensor reads with 200 and a body of
//   the usual shape (varnod's replies do not reflect the connection state, so
//   a read while the robot is gone answers with the last cached values), drive
//   commands with 200 and an empty body;
// - varnod reconnects after every restart and serves values of the new robot;
// - the drive never moves without commands: it stops within the watchdog time
//   after the last command, and a restart does not bring back an old command.

#include "callodprocess.h"
#include "e2e.h"
#include "qt_print.h"
#include "waituntil.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testsupport::waitUntil;

long long msSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Bounds, from the parts involved:
// - The robot library retries a refused connection after 100 ms and doubles
//   the pause up to 2 s, so once callod listens again the next attempt comes
//   within 2 s; the hello exchange on loopback takes milliseconds, varnod
//   pumps the library's events every 100 ms and the simulation publishes its
//   state every 20 ms. 2.2 s, plus 1.8 s for scheduling on a loaded machine.
constexpr long long reconnectBoundMs = 4000;
// - varnod's drive watchdog stops the drive 400 to 500 ms after the last
//   command; the margin covers the 100 ms event pump, one simulation step and
//   polling. The simulated drive's own time-out is set far beyond this bound.
constexpr long long stopBoundMs = 500 + 1000;
constexpr int simulatedDriveTimeoutMs = 10000;

// What a reader or driver saw go wrong; the first few are kept.
class FailureLog
{
public:
    void add(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        if (texts_.size() < 20) {
            texts_.push_back(text);
        }
    }
    int count() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    std::string text() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string all;
        for (const std::string& t : texts_) {
            all += t + "\n";
        }
        return all;
    }

private:
    mutable std::mutex mutex_;
    int count_ = 0;
    std::vector<std::string> texts_;
};

// Empty when the reply is what a sensor read must answer, else what is wrong.
std::string checkRead(const std::string& path, const e2e::HttpReply& reply)
{
    if (reply.status != 200) {
        return path + ": status " + std::to_string(reply.status) + " " + reply.body.substr(0, 200);
    }
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(reply.body));
    bool shapeOk = false;
    if (path == "/data/odometry" || path == "/data/distancesensorarray") {
        const QJsonArray array = doc.array();
        shapeOk = doc.isArray() && array.size() == (path == "/data/odometry" ? 7 : 9);
        for (const QJsonValue& v : array) {
            shapeOk = shapeOk && v.isDouble();
        }
    } else if (path == "/data/bumper") {
        shapeOk = doc.isObject() && doc.object().value("value").isBool();
    } else if (path == "/data/powermanagement") {
        shapeOk = doc.isObject() && doc.object().value("voltage").isDouble();
    }
    return shapeOk ? std::string() : path + ": unexpected body " + reply.body.substr(0, 200);
}

// One client thread that repeats a request with a pause, counting requests
// and the ones that went wrong. A paused client sends nothing; pause() returns
// once its request in flight, if any, has been answered.
class ClientLoop
{
public:
    // request returns an empty text when the exchange was right.
    ClientLoop(std::function<std::string()> request, std::chrono::milliseconds pause, FailureLog& failures)
        : request_(std::move(request))
        , pause_(pause)
        , failures_(failures)
    {
    }
    ~ClientLoop() { stop(); }

    void start()
    {
        thread_ = std::thread([this] { run(); });
    }
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    void resume()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            paused_ = false;
        }
        changed_.notify_all();
    }
    // Returns when no request is in flight any more; the time the last one was
    // answered.
    Clock::time_point pause()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        paused_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !inFlight_; });
        return lastAnswered_;
    }

    int requests() const { return requests_.load(); }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stopping_ || !paused_; });
            if (stopping_) {
                return;
            }
            inFlight_ = true;
            lock.unlock();
            const std::string problem = request_();
            ++requests_;
            if (!problem.empty()) {
                failures_.add(problem);
            }
            lock.lock();
            inFlight_ = false;
            lastAnswered_ = Clock::now();
            changed_.notify_all();
            changed_.wait_for(lock, pause_, [&] { return stopping_; });
        }
    }

    std::function<std::string()> request_;
    std::chrono::milliseconds pause_;
    FailureLog& failures_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    bool paused_ = false;
    bool inFlight_ = false;
    Clock::time_point lastAnswered_ = Clock::now();
    std::atomic<int> requests_{0};
};

struct Odometry
{
    double x = 0, y = 0, phi = 0, vx = 0, vy = 0, omega = 0;
    long long sequence = -1;
    bool samePose(const Odometry& o) const { return x == o.x && y == o.y && phi == o.phi; }
    std::string text() const
    {
        char buffer[160];
        std::snprintf(buffer, sizeof buffer, "[%.6f, %.6f, %.6f, %.3f, %.3f, %.3f, %lld]", x, y, phi, vx, vy,
                      omega, sequence);
        return buffer;
    }
};

// Kills callod every period (at the earliest once the checks of the cycle
// are done) for the given number of cycles while a driver and two readers
// keep going. A longer run is a matter of the two constructor values.
class CallodRestartScenario
{
public:
    CallodRestartScenario(int cycles, std::chrono::milliseconds period)
        : cycles_(cycles)
        , period_(period)
    {
    }

    void run()
    {
        callod.parameters["Drive/timeout"] = QString::number(simulatedDriveTimeoutMs);
        ASSERT_TRUE(callod.start()) << "callod did not start";
        varnod.settings["Network/kestro"] = callod.address();
        varnod.settings["Login/administrator"] = "adminpw";
        varnod.settings["Login/operator"] = "oppw";
        ASSERT_TRUE(varnod.start({"-v"})) << varnod.standardError().toStdString();
        ASSERT_TRUE(waitForLogCount("| Connected", 1, 10000)) << varnod.logText().toStdString();
        const e2e::HttpReply login =
            varnod.request("PUT", "/data/login?sid=driver", R"({"role":"operator","password":"oppw"})");
        ASSERT_EQ(login.status, 200);
        ASSERT_TRUE(QJsonDocument::fromJson(QByteArray::fromStdString(login.body)).object()["success"].toBool())
            << login.body;

        const std::string driveBody = "[0.2, 0, 0.5]";
        ClientLoop driver(
            [&] {
                const e2e::HttpReply r = varnod.request("PUT", "/data/omnidrive?sid=driver", driveBody);
                return r.status == 200 && r.body.empty()
                           ? std::string()
                           : "drive: status " + std::to_string(r.status) + " " + r.body.substr(0, 200);
            },
            100ms, failures_);
        ClientLoop odometryReader(
            [&] { return checkRead("/data/odometry", varnod.get("/data/odometry")); }, 30ms, failures_);
        int next = 0;
        const std::vector<std::string> others = {"/data/bumper", "/data/powermanagement",
                                                 "/data/distancesensorarray"};
        ClientLoop sensorReader(
            [&] {
                const std::string& path = others[size_t(next++) % others.size()];
                return checkRead(path, varnod.get(path));
            },
            30ms, failures_);
        driver.start();
        odometryReader.start();
        sensorReader.start();
        const auto totalRequests = [&] {
            return driver.requests() + odometryReader.requests() + sensorReader.requests() + ownRequests_;
        };

        ASSERT_TRUE(waitUntilMoving()) << "the robot does not move before the first restart";
        Clock::time_point callodUp = Clock::now();
        for (int cycle = 1; cycle <= cycles_; ++cycle) {
            SCOPED_TRACE("cycle " + std::to_string(cycle));
            const int requestsBefore = totalRequests();
            const int failuresBefore = failures_.count();

            // Killed in full drive; commands and reads go on during the outage.
            sleepUntil(callodUp + period_);
            callod.kill();
            ASSERT_TRUE(waitForLogCount("| Disconnected", cycle, 5000)) << "varnod did not notice";
            std::this_thread::sleep_for(300ms);
            driver.pause();
            const Odometry frozen = odometry();
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(odometry().text(), frozen.text()) << "values changed without a robot";

            ASSERT_TRUE(callod.start()) << "callod did not start again on port " << callod.port();
            callodUp = Clock::now();
            Odometry fresh;
            ASSERT_TRUE(waitUntil([&] { return (fresh = odometry()).sequence != frozen.sequence; }, 15000))
                << "no values from the new callod";
            const long long reconnectMs = msSince(callodUp);
            EXPECT_LE(reconnectMs, reconnectBoundMs) << "reconnect took too long";
            EXPECT_TRUE(waitForLogCount("| Connected", cycle + 1, 2000));

            // Nothing is commanded: the new robot stays where it is.
            std::this_thread::sleep_for(700ms);
            const Odometry later = odometry();
            EXPECT_GT(later.sequence, fresh.sequence) << "the values stopped coming";
            EXPECT_TRUE(later.samePose(fresh) && later.vx == 0 && later.vy == 0 && later.omega == 0)
                << "moved without a command after the restart: " << fresh.text() << " -> " << later.text();

            // Driving works again, and the watchdog stops it when the
            // commands stop.
            driver.resume();
            EXPECT_TRUE(waitUntilMoving()) << "the robot does not move after the restart";
            std::this_thread::sleep_for(300ms);
            const Clock::time_point lastCommand = driver.pause();
            const long long stopMs = stopDelayMs(lastCommand);
            EXPECT_LE(stopMs, stopBoundMs) << "the drive went on without commands";
            driver.resume();

            const int requests = totalRequests() - requestsBefore;
            const int failed = failures_.count() - failuresBefore;
            std::printf("cycle %d: reconnect %lld ms, stopped %lld ms after the last command, "
                        "%d requests, %d failed\n",
                        cycle, reconnectMs, stopMs, requests, failed);
            std::fflush(stdout);
        }

        driver.stop();
        odometryReader.stop();
        sensorReader.stop();
        EXPECT_EQ(failures_.count(), 0) << failures_.text();
        EXPECT_GT(driver.requests(), 10 * cycles_);
        EXPECT_GT(odometryReader.requests(), 10 * cycles_);
        EXPECT_GT(sensorReader.requests(), 10 * cycles_);
        std::printf("%d requests in all, %d failed\n", totalRequests(), failures_.count());

        EXPECT_EQ(varnod.stop(), 0) << varnod.standardError().toStdString();
        EXPECT_TRUE(varnod.logText().contains("varnod stopped"));
    }

private:
    // The test thread's own reads are checked like the readers'.
    Odometry odometry()
    {
        const e2e::HttpReply reply = varnod.get("/data/odometry");
        ++ownRequests_;
        const std::string problem = checkRead("/data/odometry", reply);
        if (!problem.empty()) {
            failures_.add("test thread: " + problem);
            return Odometry();
        }
        const QJsonArray a = QJsonDocument::fromJson(QByteArray::fromStdString(reply.body)).array();
        Odometry o;
        o.x = a[0].toDouble();
        o.y = a[1].toDouble();
        o.phi = a[2].toDouble();
        o.vx = a[3].toDouble();
        o.vy = a[4].toDouble();
        o.omega = a[5].toDouble();
        o.sequence = a[6].toVariant().toLongLong();
        return o;
    }

    static void sleepUntil(Clock::time_point t)
    {
        if (Clock::now() < t) {
            std::this_thread::sleep_until(t);
        }
    }

    bool waitForLogCount(const QString& text, int count, int timeoutMs)
    {
        return waitUntil([&] { return varnod.logText().count(text) >= count; }, timeoutMs);
    }

    // The simulated robot reports the commanded turn rate while it drives.
    bool waitUntilMoving()
    {
        return waitUntil([&] { return odometry().omega > 0.4; }, 5000);
    }

    // Time from the last command until the pose stops changing for good
    // (unchanged for 600 ms of readings); gives up 5 s after the command.
    long long stopDelayMs(Clock::time_point lastCommand)
    {
        Odometry previous = odometry();
        Clock::time_point lastChange = Clock::now();
        while (msSince(lastChange) < 600 && msSince(lastCommand) < 5000) {
            std::this_thread::sleep_for(20ms);
            const Odometry current = odometry();
            if (!current.samePose(previous)) {
                lastChange = Clock::now();
            }
            previous = current;
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(lastChange - lastCommand).count();
    }

    const int cycles_;
    const std::chrono::milliseconds period_;
    e2e::CallodProcess callod;
    e2e::VarnodProcess varnod;
    FailureLog failures_;
    int ownRequests_ = 0;
};

TEST(CallodRestart, ClientsAreAnsweredAndTheDriveNeverRunsAwayWhileCallodIsKilledAndRestarted)
{
    CallodRestartScenario scenario(3, 3000ms);
    scenario.run();
}

} // namespace
