// The upload pause as the application and the extension share it: the end of each length, what a
// stored value reads as, and the stall watch over upload progress.
#include "Common/OrvUploadSettings.h"
#include "Common/OrvUploadStallDetector.h"

#include "tests/support/FixedZone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Time = OrvUploadSettings::Time;
using Length = OrvUploadSettings::PauseLength;

using testsupport::FixedZone;
const auto at = testsupport::localTime;

// A store over a plain map, as the shared defaults would hold the number; a value of another
// type is what the shared defaults answer for it: none.
struct MapStore {
    std::map<std::string, double, std::less<>> numbers;
    OrvUploadSettings settings() {
        OrvUploadSettings::Store store;
        store.number = [this](std::string_view key) -> std::optional<double> {
            auto it = numbers.find(key);
            if (it == numbers.end()) return std::nullopt;
            return it->second;
        };
        store.setNumber = [this](std::string_view key, double value) { numbers[std::string(key)] = value; };
        store.remove = [this](std::string_view key) { numbers.erase(std::string(key)); };
        return OrvUploadSettings(store);
    }
};

TEST(UploadPause, EachLengthEndsWhereItsTitleSays) {
    FixedZone zone;
    const Time from = at(2024, 3, 30, 22, 10) + 7s;  // the night before summer time begins
    struct Case {
        Length length;
        Time end;
    } cases[] = {
        {Length::fifteenMinutes, from + 15min},
        {Length::thirtyMinutes, from + 30min},
        {Length::oneHour, from + 1h},
        {Length::twoHours, from + 2h},
        {Length::untilTomorrow, at(2024, 3, 31, 0, 0)},
        {Length::untilResumed, from + std::chrono::seconds(3'153'600'000LL)},
    };
    ASSERT_EQ(std::size(cases), OrvUploadSettings::allPauseLengths.size());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(OrvUploadSettings::allPauseLengths[i], cases[i].length) << i;
        EXPECT_EQ(OrvUploadSettings::until(cases[i].length, from), cases[i].end) << i;
    }
    // Midnight is local: the day after the change to summer time is 23 hours long, and a pause
    // "until tomorrow" begun at 00:30 ends at the next midnight, not 24 hours later.
    EXPECT_EQ(OrvUploadSettings::until(Length::untilTomorrow, at(2024, 3, 31, 0, 30)), at(2024, 4, 1, 0, 0));
    EXPECT_EQ(at(2024, 4, 1, 0, 0) - at(2024, 3, 31, 0, 0), 23h);
    EXPECT_EQ(OrvUploadSettings::until(Length::untilTomorrow, at(2024, 12, 31, 23, 59)), at(2025, 1, 1, 0, 0));
}

TEST(UploadPause, PauseResumeAndWhatAStoredValueReadsAs) {
    MapStore store;
    auto settings = store.settings();
    const Time now = Time(1'700'000'000s) + 250ms;
    EXPECT_FALSE(settings.pausedUntil(now));

    settings.pause(now + 15min);
    EXPECT_EQ(settings.pausedUntil(now), now + 15min);
    EXPECT_EQ(store.numbers.at(std::string(OrvUploadSettings::pausedUntilKey)), 1'700'000'900.25);
    EXPECT_FALSE(settings.pausedUntil(now + 15min));  // over at its end
    settings.pause(now + 100 * 365 * 24h);
    EXPECT_EQ(settings.pausedUntil(now), now + 100 * 365 * 24h);
    settings.resume();
    EXPECT_FALSE(settings.pausedUntil(now));
    EXPECT_TRUE(store.numbers.empty());

    // Numbers that name no time the clock holds read as not paused.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -5.0, 1e300}) {
        store.numbers[std::string(OrvUploadSettings::pausedUntilKey)] = bad;
        EXPECT_FALSE(settings.pausedUntil(now)) << bad;
    }
}

// The speed limit: the offered choices, a limit stored and read back, and what a stored value that
// is no limit reads as (no limit, left as it is).
TEST(UploadLimit, ChoicesAStoredLimitAndWhatABadValueReadsAs) {
    EXPECT_EQ(OrvUploadSettings::uploadLimitChoices(),
              (std::vector<std::int64_t>{0, 500'000, 1'000'000, 2'000'000, 5'000'000, 10'000'000}));
    MapStore store;
    auto settings = store.settings();
    const std::string key(OrvUploadSettings::uploadLimitKey);
    EXPECT_EQ(key, "orv.uploadLimitBytesPerSecond");
    EXPECT_EQ(settings.uploadLimitBytesPerSecond(), 0);
    settings.setUploadLimit(1'200'000);
    EXPECT_EQ(store.numbers.at(key), 1'200'000.0);
    EXPECT_EQ(settings.uploadLimitBytesPerSecond(), 1'200'000);
    settings.setUploadLimit(std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(settings.uploadLimitBytesPerSecond(), OrvUploadSettings::maxUploadLimit);
    for (std::int64_t none : {std::int64_t{0}, std::int64_t{-3}}) {
        settings.setUploadLimit(1);
        settings.setUploadLimit(none);
        EXPECT_FALSE(store.numbers.count(key)) << none;
        EXPECT_EQ(settings.uploadLimitBytesPerSecond(), 0);
    }
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -5.0, 0.5, 1500.5, 1e300}) {
        store.numbers[key] = bad;
        EXPECT_EQ(settings.uploadLimitBytesPerSecond(), 0) << bad;
    }
}

TEST(UploadStall, OneSignalWhenUnfinishedUploadsStandStillForTheThreshold) {
    OrvUploadStallDetector detector(600s);
    const Time t0 = Time(1'700'000'000s);
    const OrvUploadStallDetector::Sample stuck{2, 1, 2, 40};
    EXPECT_FALSE(detector.observe(stuck, t0));
    EXPECT_FALSE(detector.observe(stuck, t0 + 599s));
    auto signal = detector.observe(stuck, t0 + 600s);
    ASSERT_TRUE(signal);
    EXPECT_EQ(signal->name, "uploadStalled");
    EXPECT_EQ(signal->values.at("unfinished"), 2);
    EXPECT_EQ(signal->values.at("completedUnits"), 40);
    EXPECT_EQ(signal->values.at("seconds"), 600);
    EXPECT_FALSE(detector.observe(stuck, t0 + 1200s));  // once per stall

    // Any moving count starts the watch again; so does a look with nothing unfinished.
    auto moved = stuck;
    moved.completedUnits = 41;
    EXPECT_FALSE(detector.observe(moved, t0 + 1201s));
    EXPECT_FALSE(detector.observe(moved, t0 + 1800s));
    EXPECT_TRUE(detector.observe(moved, t0 + 1801s));
    EXPECT_FALSE(detector.observe({0, 3, 0, 41}, t0 + 1802s));
    EXPECT_FALSE(detector.observe({0, 3, 0, 41}, t0 + 9000s));  // nothing unfinished: no stall
    EXPECT_FALSE(detector.observe(stuck, t0 + 9001s));
    EXPECT_TRUE(detector.observe(stuck, t0 + 9601s));
    // While paused the application passes four zeros: never a stall.
    EXPECT_FALSE(detector.observe({}, t0 + 20000s));
}

}  // namespace
