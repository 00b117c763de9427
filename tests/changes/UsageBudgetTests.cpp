// The request budget of usage reads: its allowance from the rate limits, the sliding window, the
// block after a 429 and the counting windows of unchecked deletions.
#include "Server/changes/OrvUsageBudget.h"

#include <gtest/gtest.h>

namespace {

using Kind = OrvUncheckedDeletes::Kind;

class UsageBudgetTest : public ::testing::Test {
protected:
    std::shared_ptr<platform::ManualWallClock> clock =
        std::make_shared<platform::ManualWallClock>(platform::WallTime(std::chrono::seconds(1'767'225'600)));
    OrvUsageBudget budget{OrvUsageBudget::Settings{}, clock};

    void advance(double seconds) {
        clock->advance(std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
    }
};

TEST_F(UsageBudgetTest, allowanceIsTheSmallerShareAndNeverBelowOne) {
    EXPECT_EQ(budget.allowance(), 96);

    OrvUsageBudget::Settings bearerBound;
    bearerBound.bearerLimit.limit = 1000;  // (1000 / 5 - 120) * 0.25 = 20
    EXPECT_EQ(OrvUsageBudget(bearerBound, clock).allowance(), 20);

    OrvUsageBudget::Settings starved;
    starved.rateLimit.limit = 0;
    starved.bearerLimit.limit = 10;
    starved.macsPerIP = 0;  // counts as one
    EXPECT_EQ(OrvUsageBudget(starved, clock).allowance(), 1);

    OrvUsageBudget::Settings huge;
    huge.rateLimit.limit = INT64_MAX;
    huge.budgetFraction = 1e300;
    huge.bearerLimit.limit = INT64_MAX;
    EXPECT_GT(OrvUsageBudget(huge, clock).allowance(), 0);
}

TEST_F(UsageBudgetTest, theNinetySeventhReadInSixtySecondsIsRefused) {
    for (int i = 0; i < 96; ++i) {
        ASSERT_TRUE(budget.take()) << i;
        advance(0.5);
    }
    EXPECT_FALSE(budget.take());
    EXPECT_EQ(budget.sends(), 96);
    advance(12.0);  // the first read is now 60 s old
    EXPECT_TRUE(budget.take());
    EXPECT_FALSE(budget.take());
}

TEST_F(UsageBudgetTest, aBlockRefusesReadsForThirtySeconds) {
    budget.block();
    EXPECT_FALSE(budget.take());
    advance(29.9);
    EXPECT_FALSE(budget.take());
    advance(0.1);
    EXPECT_TRUE(budget.take());
}

TEST_F(UsageBudgetTest, uncheckedDeletesCountPerKindAndWindow) {
    const std::string start = std::to_string(1'767'225'600'000LL);
    EXPECT_EQ(budget.noteUnchecked(Kind::unchecked), (OrvUncheckedDeletes{"usage-unchecked:" + start, 1, Kind::unchecked}));
    advance(30);
    EXPECT_EQ(budget.noteUnchecked(Kind::unchecked).count, 2);
    EXPECT_EQ(budget.noteUnchecked(Kind::shared), (OrvUncheckedDeletes{"usage-shared:" + std::to_string(1'767'225'630'000LL),
                                                                       1, Kind::shared}));
    advance(29.999);
    auto third = budget.noteUnchecked(Kind::unchecked);
    EXPECT_EQ(third.identifier, "usage-unchecked:" + start);
    EXPECT_EQ(third.count, 3);
    advance(0.001);  // 60 s after the window began: a new one
    EXPECT_EQ(budget.noteUnchecked(Kind::unchecked),
              (OrvUncheckedDeletes{"usage-unchecked:" + std::to_string(1'767'225'660'000LL), 1, Kind::unchecked}));
}

}  // namespace
