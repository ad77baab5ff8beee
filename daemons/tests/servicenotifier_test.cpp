#include "servicenotifier.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using zor::kestro::daemons::ServiceWatchdog;

namespace {

// A worker pool stand-in: tasks posted to it wait until run() is called, as
// they would while every worker is busy.
struct HeldPool
{
    std::vector<std::function<void()>> queued;

    ServiceWatchdog::Probe probe()
    {
        return [this](std::function<void()> task) { queued.push_back(std::move(task)); };
    }
    void run()
    {
        std::vector<std::function<void()>> tasks;
        tasks.swap(queued);
        for (auto& task : tasks) {
            task();
        }
    }
};

} // namespace

TEST(ServiceWatchdog, PingsOnlyWhileEveryProbeAnswers)
{
    int pings = 0;
    HeldPool pool;
    HeldPool other;
    ServiceWatchdog watchdog([&pings] { ++pings; });
    watchdog.addProbe(pool.probe());
    watchdog.addProbe(other.probe());

    // The first tick has nothing outstanding: it pings and probes.
    watchdog.tick();
    EXPECT_EQ(pings, 1);
    ASSERT_EQ(pool.queued.size(), 1u);
    ASSERT_EQ(other.queued.size(), 1u);

    // Both answer: the next tick pings and probes again.
    pool.run();
    other.run();
    watchdog.tick();
    EXPECT_EQ(pings, 2);

    // One part is stuck: no pings, however many ticks pass, and its probe is
    // not piled up.
    other.run();
    for (int i = 0; i < 5; ++i) {
        watchdog.tick();
    }
    EXPECT_EQ(pings, 2);
    EXPECT_EQ(pool.queued.size(), 1u);

    // It recovers: pings resume at the next tick.
    pool.run();
    watchdog.tick();
    EXPECT_EQ(pings, 3);
}

TEST(ServiceWatchdog, WithoutProbesPingsAtEveryTick)
{
    int pings = 0;
    ServiceWatchdog watchdog([&pings] { ++pings; });
    watchdog.tick();
    watchdog.tick();
    EXPECT_EQ(pings, 2);
}

TEST(ServiceWatchdog, NoPeriodNoTimer)
{
    ServiceWatchdog watchdog([] {});
    watchdog.start(std::chrono::microseconds(0));
    EXPECT_FALSE(watchdog.isActive());
    watchdog.start(std::chrono::microseconds(200000));
    EXPECT_TRUE(watchdog.isActive());
}
