/*
 * Checks how a response body is cut up, paced and logged under a bandwidth setting, using a fake
 * clock so that no test really waits. A test sets a fixed rate or a script of successive readings,
 * sends a body through the writer, then compares the chunk sizes, the recorded sleeps and the
 * captured log lines. The setting is read again while a body is being sent, so scripted tests
 * depend on how many readings happen before and during the transfer.
 */
#include "Server/api/ThrottlingWriter.h"
#include "tests/api/ApiTestSupport.h"

#include "platform/Log.h"

#include <gtest/gtest.h>

namespace {

using apitest::FakeClock;
using apitest::FakeSettings;

// Sizes show where the body was split, while the joined text shows that no byte was lost or
// reordered.
struct Run {
    std::vector<std::size_t> writes;
    std::string written;
};

// The callback copies each chunk into the result, so nothing refers to the view afterwards. If the
// callback threw, the result would be lost, which is why the failure test calls the writer
// directly.
Run write(FakeSettings& settings, FakeClock& clock, const std::string& bytes) {
    Run run;
    api::BodyWriter writer = [&](std::string_view chunk) {
        run.writes.push_back(chunk.size());
        run.written.append(chunk);
    };
    api::ThrottlingWriter::write(platform::Log::logger("dispatch"), settings, clock, writer, bytes);
    return run;
}

// Both texts must match the logged wording exactly. After a rewording, the checks that a line is
// absent would still pass, and only the positive ones would fail.
const std::string earlyLine = "Sent remainder of data early, outgoing bandwidth was nil or <= 0";
const std::string holdLine = "Throttling server response, outgoingBandwidth == 0";

TEST(ThrottlingWriter, PacesChunksOf1024BytesAtTheSetRate) {
    FakeSettings settings;
    FakeClock clock;
    settings.update([](FakeSettings::State& s) { s.bandwidth = 1; });
    platform::LogCapture log;
    auto run = write(settings, clock, std::string(1500, 'x'));
    EXPECT_EQ(run.writes, (std::vector<std::size_t>{1024, 476}));
    EXPECT_EQ(run.written, std::string(1500, 'x'));
    // The 476-byte tail costs the same full second as a whole chunk.
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{1.0, 1.0}));
    EXPECT_EQ(log.count("% sent"), 2u);
    // Progress is rounded down to a tenth: 1024 of 1500 bytes is 68 %, logged as 60 %.
    EXPECT_TRUE(log.contains(platform::LogLevel::debug, "60% sent"));
    EXPECT_TRUE(log.contains(platform::LogLevel::debug, "100% sent"));
    EXPECT_FALSE(log.contains(earlyLine));
}

TEST(ThrottlingWriter, ProgressIsLoggedOncePerTenth) {
    FakeSettings settings;
    FakeClock clock;
    settings.update([](FakeSettings::State& s) { s.bandwidth = 100; });
    platform::LogCapture log;
    auto run = write(settings, clock, std::string(1024 * 20, 'x'));
    EXPECT_EQ(run.writes.size(), 20u);
    EXPECT_EQ(log.count("% sent"), 11u);  // 0 %, 10 %, ..., 100 %
    // Matches "0% sent" as well as "10% sent" and "100% sent", so equal counts prove that each
    // progress line is a multiple of ten.
    EXPECT_EQ(log.count("0% sent"), 11u);
    EXPECT_NEAR(clock.total(), 20 * 0.01, 1e-9);
}

TEST(ThrottlingWriter, SlowWritesAreNotMadeUpFor) {
    FakeSettings settings;
    FakeClock clock;
    settings.update([](FakeSettings::State& s) { s.bandwidth = 2; });  // 0.5 s per chunk
    std::vector<std::size_t> writes;
    api::BodyWriter slowWriter = [&](std::string_view chunk) {
        writes.push_back(chunk.size());
        // Time passes inside the write, so the pause is only what remains of the 0.5 s: 0.5 - 0.2
        // = 0.3 after the first chunk, and none after the second, which took 0.8.
        clock.advance(writes.size() == 1 ? 0.2 : 0.8);
    };
    api::ThrottlingWriter::write(platform::Log::logger("dispatch"), settings, clock, slowWriter, std::string(2048, 'x'));
    ASSERT_EQ(clock.sleeps().size(), 1u);
    EXPECT_NEAR(clock.sleeps()[0], 0.3, 1e-9);
}

TEST(ThrottlingWriter, AbsentOrNegativeRateSendsAllAtOnce) {
    // The last rate is the smallest whose product with 1024 overflows a signed 64-bit integer:
    // 2^53 * 1024 = 2^63. It is expected to behave like an absent rate.
    for (std::optional<std::int64_t> rate : {std::optional<std::int64_t>(), std::optional<std::int64_t>(-5),
                                              std::optional<std::int64_t>(INT64_MAX / 1024 + 1)}) {
        FakeSettings settings;
        FakeClock clock;
        settings.update([&](FakeSettings::State& s) { s.bandwidth = rate; });
        platform::LogCapture log;
        auto run = write(settings, clock, std::string(5000, 'y'));
        EXPECT_EQ(run.writes, (std::vector<std::size_t>{5000}));
        EXPECT_TRUE(clock.sleeps().empty());
        EXPECT_TRUE(log.contains(platform::LogLevel::debug, earlyLine));
        EXPECT_FALSE(log.contains(holdLine));
    }
}

TEST(ThrottlingWriter, ZeroHoldsTheBodyUntilTheSettingChanges) {
    FakeSettings settings;
    FakeClock clock;
    int reads = 0;
    settings.update([&](FakeSettings::State& s) {
        // Readings one to three give zero and the fourth gives 1, so three holds of 5 s come
        // before the first byte.
        s.bandwidthScript = [&reads]() -> std::optional<std::int64_t> { return ++reads <= 3 ? 0 : 1; };
    });
    platform::LogCapture log;
    auto run = write(settings, clock, std::string(2000, 'z'));
    EXPECT_EQ(log.count(holdLine), 3u);
    auto sleeps = clock.sleeps();
    ASSERT_GE(sleeps.size(), 3u);
    // Only the first three sleeps are compared, because the paced chunks add their own afterwards.
    EXPECT_EQ(std::vector<double>(sleeps.begin(), sleeps.begin() + 3), (std::vector<double>{5.0, 5.0, 5.0}));
    EXPECT_EQ(run.writes, (std::vector<std::size_t>{1024, 976}));
}

TEST(ThrottlingWriter, ZeroInTheMiddleSendsTheRestAtOnce) {
    FakeSettings settings;
    FakeClock clock;
    int reads = 0;
    settings.update([&](FakeSettings::State& s) {
        // A zero met once sending has begun does not hold: one chunk goes out at rate 1, then the
        // remaining 4000 - 1024 = 2976 bytes go in a single write. An extra or missing reading in
        // the writer would move this split.
        s.bandwidthScript = [&reads]() -> std::optional<std::int64_t> { return ++reads <= 2 ? 1 : 0; };
    });
    platform::LogCapture log;
    auto run = write(settings, clock, std::string(4000, 'z'));
    EXPECT_EQ(run.writes, (std::vector<std::size_t>{1024, 2976}));
    EXPECT_FALSE(log.contains(holdLine));
    EXPECT_TRUE(log.contains(earlyLine));
}

TEST(ThrottlingWriter, EmptyBodyWritesNothingButStillHoldsOnZero) {
    FakeSettings settings;
    FakeClock clock;
    {
        // The inner scope ends this capture before the second one starts, keeping the two runs'
        // log lines apart.
        platform::LogCapture log;
        auto run = write(settings, clock, "");
        EXPECT_TRUE(run.writes.empty());
        EXPECT_TRUE(log.records().empty());
    }
    int reads = 0;
    settings.update([&](FakeSettings::State& s) {
        s.bandwidthScript = [&reads]() -> std::optional<std::int64_t> {
            if (++reads == 1) return 0;
            return std::nullopt;
        };
    });
    platform::LogCapture log;
    auto run = write(settings, clock, "");
    EXPECT_TRUE(run.writes.empty());
    EXPECT_EQ(log.count(holdLine), 1u);
    // The clock is shared by both runs, so this also shows that the first empty body caused no
    // sleep.
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{5.0}));
}

TEST(ThrottlingWriter, FailedWriteIsLoggedAndRethrown) {
    FakeSettings settings;
    FakeClock clock;
    settings.update([](FakeSettings::State& s) { s.bandwidth = 1; });
    int calls = 0;
    api::BodyWriter failing = [&](std::string_view) {
        if (++calls == 2) throw std::runtime_error("peer went away");
    };
    platform::LogCapture log;
    EXPECT_THROW(api::ThrottlingWriter::write(platform::Log::logger("dispatch"), settings, clock, failing,
                                              std::string(3000, 'q')),
                 std::runtime_error);
    // 3000 bytes would need three chunks, so a count of two proves that nothing is sent after the
    // failure.
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(log.contains(platform::LogLevel::error,
                             "Error sending message with throttlingWriter, error = peer went away"));
}

}  // namespace
