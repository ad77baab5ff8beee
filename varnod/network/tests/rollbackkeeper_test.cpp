#include "rollbackkeeper.h"
#include "networktestsupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Long enough that a busy machine does not end a wait between two steps of
// a test that expects it to go on.
const int waitMs = 1000;

// What a keeper handed back, in order.
struct Returns
{
    explicit Returns(RollbackKeeper& keeper)
    {
        QObject::connect(&keeper, &RollbackKeeper::expired,
                         [this](const QStringList& arguments, const QByteArray& input) {
                             calls.push_back(ConfigureCall{arguments, input});
                         });
    }

    std::vector<ConfigureCall> calls;
};

TEST(RollbackKeeperTest, AnUnconfirmedChangeHandsBackTheOldestSetUpOnce)
{
    RollbackKeeper keeper(waitMs);
    Returns returns(keeper);
    EXPECT_EQ(keeper.remainingMs(), -1);

    keeper.changing({{"first", "10.0.0.1"}, "key-1\n"});
    const qint64 afterFirst = keeper.remainingMs();
    EXPECT_GT(afterFirst, 0);
    EXPECT_LE(afterFirst, waitMs);
    // A second change before the confirmation: the wait starts anew, and the
    // set-up before the first change stays the one to return to.
    ASSERT_TRUE(waitUntil([&] { return keeper.remainingMs() < waitMs / 2; }, 5000, 5));
    ASSERT_TRUE(returns.calls.empty());
    keeper.changing({{"second", "10.0.0.2"}, "key-2\n"});
    EXPECT_GT(keeper.remainingMs(), waitMs / 2);

    ASSERT_TRUE(waitUntil([&] { return !returns.calls.empty(); }));
    ASSERT_EQ(returns.calls.size(), 1u);
    EXPECT_EQ(returns.calls[0].arguments, QStringList({"first", "10.0.0.1"}));
    EXPECT_EQ(returns.calls[0].input, "key-1\n");
    EXPECT_EQ(keeper.remainingMs(), -1);
    EXPECT_FALSE(keeper.confirm()) << "nothing waits after the return";

    // The next change is kept afresh.
    keeper.changing({{"third"}, QByteArray()});
    ASSERT_TRUE(waitUntil([&] { return returns.calls.size() == 2; }));
    EXPECT_EQ(returns.calls[1].arguments, QStringList({"third"}));
}

TEST(RollbackKeeperTest, AConfirmedChangeIsNeverHandedBack)
{
    RollbackKeeper confirmed(waitMs);
    Returns confirmedReturns(confirmed);
    confirmed.changing({{"before"}, QByteArray()});
    EXPECT_TRUE(confirmed.confirm());
    EXPECT_FALSE(confirmed.confirm()) << "a second confirmation finds nothing waiting";
    EXPECT_EQ(confirmed.remainingMs(), -1);

    // A keeper whose wait began later ends later: once it has handed back
    // its set-up, the confirmed keeper's wait is over as well.
    RollbackKeeper later(waitMs);
    Returns laterReturns(later);
    later.changing({{"later"}, QByteArray()});
    ASSERT_TRUE(waitUntil([&] { return !laterReturns.calls.empty(); }));
    EXPECT_TRUE(confirmedReturns.calls.empty());

    // After a confirmation, a new change waits again and returns to the
    // set-up before it, not to the confirmed one's.
    confirmed.changing({{"after confirmation"}, QByteArray()});
    ASSERT_TRUE(waitUntil([&] { return !confirmedReturns.calls.empty(); }));
    EXPECT_EQ(confirmedReturns.calls.at(0).arguments, QStringList({"after confirmation"}));
}

TEST(RollbackKeeperTest, ConfirmationsFromOtherThreadsWinOnce)
{
    // Many threads confirm at once while the change waits: exactly one of
    // them finds it, and nothing is handed back.
    RollbackKeeper keeper(waitMs);
    Returns returns(keeper);
    keeper.changing({{"before"}, QByteArray()});
    std::atomic<int> found{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (keeper.confirm()) {
                ++found;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(found.load(), 1);

    RollbackKeeper later(waitMs);
    Returns laterReturns(later);
    later.changing({{"later"}, QByteArray()});
    ASSERT_TRUE(waitUntil([&] { return !laterReturns.calls.empty(); }));
    EXPECT_TRUE(returns.calls.empty());
}

} // namespace
