// The holds of the upload routes.
#include "Server/uploads/OrvRateGate.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// A plain struct and not a test fixture, so that one test can hold several gates, each with its
// own clock. The gate reads the clock through the captured this, so an object has to stay where it
// was made.
struct Gate {
    platform::ManualWallClock clock{platform::WallTime(std::chrono::seconds(1'700'000'000))};
    OrvRateGate gate{[this] { return clock.now(); }};
};

TEST(RateGateTests, holdLengthFromRetryAfter) {
    struct Case {
        std::optional<std::int64_t> retryAfter;
        std::int64_t held;
    };
    // The value is raised to at least 1, gets one second added and stops at 300: -3 gives 2, 299
    // gives 300, and so does 300. The int64 maximum has to be limited before the addition, which
    // would overflow.
    const Case cases[] = {{std::nullopt, 61}, {0, 2}, {1, 2}, {-3, 2}, {30, 31}, {120, 121}, {299, 300},
                          {300, 300},         {100'000, 300}, {std::numeric_limits<std::int64_t>::max(), 300}};
    for (const auto& c : cases) {
        Gate g;
        g.gate.hold("acc", "create", c.retryAfter);
        EXPECT_EQ(g.gate.remaining("acc", "create"), c.held) << c.retryAfter.value_or(-999);
    }
}

TEST(RateGateTests, endsExactlyAndRoundsUp) {
    Gate g;
    g.gate.hold("acc", "list-parts", std::nullopt);
    // 61 - 60.5 leaves 0.5 s, reported as 1, so a running hold never reads as 0.
    g.clock.advance(60500ms);
    EXPECT_EQ(g.gate.remaining("acc", "list-parts"), 1);
    g.clock.advance(300ms);
    EXPECT_EQ(g.gate.remaining("acc", "list-parts"), 1);  // 0.2 s before the end
    g.clock.advance(200ms);
    EXPECT_EQ(g.gate.remaining("acc", "list-parts"), std::nullopt);  // the exact end
    g.clock.advance(1s);
    EXPECT_EQ(g.gate.remaining("acc", "list-parts"), std::nullopt);
}

TEST(RateGateTests, neverShortenedOnlyExtended) {
    Gate g;
    g.gate.hold("acc", "complete", 1000);  // 300 s
    g.clock.advance(10s);
    g.gate.hold("acc", "complete", std::nullopt);  // would end after 61 s
    EXPECT_EQ(g.gate.remaining("acc", "complete"), 290);

    Gate h;
    h.gate.hold("acc", "complete", std::nullopt);  // 61 s
    h.clock.advance(10s);
    // 51 s are left here; the new 121 s replace them and are not added.
    h.gate.hold("acc", "complete", 120);
    EXPECT_EQ(h.gate.remaining("acc", "complete"), 121);
}

TEST(RateGateTests, perAccountAndRoute) {
    Gate g;
    g.gate.hold("acc", "list-parts", 30);
    EXPECT_EQ(g.gate.remaining("acc", "sign-parts"), std::nullopt);
    EXPECT_EQ(g.gate.remaining("other", "list-parts"), std::nullopt);
    EXPECT_EQ(g.gate.remaining("acc", "list-parts"), 31);
    EXPECT_EQ(&OrvRateGate::shared(), &OrvRateGate::shared());
}

}  // namespace
