#include "streamlimit.h"

#include <gtest/gtest.h>

namespace {

// Takes streams until the limit refuses; the number taken.
int takeAll(StreamLimit& limit, bool guest)
{
    int taken = 0;
    while (taken < 10000 && limit.take(guest)) {
        ++taken;
    }
    return taken;
}

TEST(StreamLimit, GuestsHoldAtMostHalfAndOthersTheRest)
{
    struct Case
    {
        int maxStreams;
        int guests; // streams the guests get first
    } cases[] = {{16, 8}, {5, 2}, {2, 1}, {1, 0}, {0, 0}};
    for (const Case& c : cases) {
        StreamLimit limit(c.maxStreams);
        EXPECT_EQ(takeAll(limit, true), c.guests) << c.maxStreams;
        EXPECT_EQ(takeAll(limit, false), c.maxStreams - c.guests) << c.maxStreams;
        EXPECT_EQ(limit.guestCount(), c.guests);
        // At the cap every kind is refused; a slot given back is taken once.
        EXPECT_FALSE(limit.take(true)) << c.maxStreams;
        if (c.maxStreams > c.guests) {
            limit.release(false);
            EXPECT_TRUE(limit.take(false)) << c.maxStreams;
            EXPECT_FALSE(limit.take(false)) << c.maxStreams;
        }
    }
}

TEST(StreamLimit, OthersMayFillEverySlotAndAReleaseFreesItsOwnKind)
{
    StreamLimit limit(4);
    EXPECT_EQ(takeAll(limit, false), 4);
    EXPECT_FALSE(limit.take(true));
    // A freed slot of an operator is open to a guest.
    limit.release(false);
    EXPECT_TRUE(limit.take(true));
    EXPECT_FALSE(limit.take(false));
    // Guests at their share: a free slot goes to an operator only.
    limit.release(false);
    limit.release(false);
    EXPECT_TRUE(limit.take(true));
    EXPECT_FALSE(limit.take(true));
    EXPECT_TRUE(limit.take(false));
    // A guest's release frees the guests' share again.
    limit.release(true);
    EXPECT_EQ(limit.guestCount(), 1);
    EXPECT_TRUE(limit.take(true));
    // All four slots are held again: nobody gets another.
    EXPECT_FALSE(limit.take(false));
}

} // namespace
