// The record of local save times: its file forms, the exact dates and the prune.
#include "Server/tree/OrvLocalSaveTimes.h"

#include "tests/support/TestFolder.h"

#include "Common/Json.h"
#include "platform/AtomicFile.h"
#include "platform/Log.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>

namespace {

using namespace std::chrono_literals;
using Date = DomainService::Date;

// Both keys are written in lower case because the record files ids that way, so a test can look
// them up in its map as they stand.
const std::string kV1 = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kV2 = "bbbbbbbb-0000-4000-8000-000000000002";

// Time stands still here until a test advances the manual clock, so ages such as 600 s are exact
// and don't depend on how fast the test runs.
struct SaveTimesTest : ::testing::Test {
    testsupport::TestFolder folder{"orvale-save-times"};
    std::filesystem::path file = folder / "orv-save-times-abc.json";
    std::shared_ptr<platform::ManualWallClock> clock =
        std::make_shared<platform::ManualWallClock>(platform::WallTime(std::chrono::seconds(1'767'225'600)));

    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before a test constructs the record that reads it.
    void write(const std::string& text) { std::ofstream(file, std::ios::binary | std::ios::trunc) << text; }
    // The bits go in as a decimal integer, not as a date. The .5 in the recorded time has an exact
    // binary form, so it can be compared for equality after a round trip.
    std::string record(std::uint64_t bits) {
        return R"({"space":"s1","bits":)" + std::to_string(bits) + R"(,"recorded":789000000.5})";
    }
};

TEST_F(SaveTimesTest, fileForms) {
    platform::LogCapture log;
    struct Case {
        const char* what;
        std::string text;
        std::size_t records;
        const char* logged;  // a part of the line, or empty
    };
    const Case cases[] = {
        {"no format", R"({"records":{}})", 0, ""},
        {"format 1", R"({"format":1,"records":{")" + kV1 + "\":" + record(7) + "}}", 1, ""},
        {"bare records", "{\"" + kV1 + "\":" + record(7) + "}", 1, ""},
        {"format 2", R"({"format":2,"records":{}})", 0, "are format 2, this build reads 1; discarded"},
        {"a record without recorded", R"({"format":1,"records":{")" + kV1 + R"(":{"space":"s1","bits":7}}})", 0,
         "discarded: "},
        {"not JSON", "{", 0, "discarded: "},
    };
    for (const auto& c : cases) {
        write(c.text);
        // Three of the cases expect the same "discarded: " text, so a line left over from an
        // earlier case would let a later one pass.
        log.clear();
        OrvLocalSaveTimes times(file, clock);
        EXPECT_EQ(times.records.size(), c.records) << c.what;
        if (*c.logged) {
            EXPECT_TRUE(log.contains(platform::LogLevel::error, c.logged)) << c.what;
            EXPECT_EQ(*platform::AtomicFile::read(file), c.text) << "a discarded file stays until the next write";
        }
    }

    // The older form is written back wrapped, with format 1.
    write("{\"" + kV1 + "\":" + record(7) + "}");
    OrvLocalSaveTimes bare(file, clock);
    {
        // Nothing in the loaded record has changed, so the test calls persist itself to force a
        // write, and holds the record's lock while it does.
        std::lock_guard guard(bare.lock);
        bare.persist();
    }
    const auto written = json::parse(*platform::AtomicFile::read(file));
    EXPECT_EQ(written["format"], 1);
    EXPECT_EQ(written["records"][kV1]["bits"], 7u);
    EXPECT_EQ(written["records"][kV1]["recorded"], 789000000.5);
}

TEST_F(SaveTimesTest, datesComeBackToTheLastBit) {
    // These values would suffer in a rounded decimal form. The third is 1 + 2^-52, which fifteen
    // digits would turn into plain 1.
    const Date dates[] = {
        Date{-31'536'000.125},                     // 2000, before the reference date
        Date::fromSecondsSince1970(1'767'225'600.123456789),
        Date{std::nextafter(1.0, 2.0)},
        Date{0},
    };
    {
        OrvLocalSaveTimes times(file, clock);
        for (std::size_t i = 0; i < std::size(dates); ++i)
            times.recordSave("VERSION-" + std::to_string(i), "SPACE", dates[i]);
        EXPECT_EQ(times.records.at("version-0").space, "space");
    }
    // A second instance has nothing but the file to read from, so the dates it returns have been
    // through the disk. The lookup uses a third spelling, "Version-0", for what was saved as
    // "VERSION-0".
    OrvLocalSaveTimes reloaded(file, clock);
    for (std::size_t i = 0; i < std::size(dates); ++i) {
        const auto back = reloaded.savedModificationDate("Version-" + std::to_string(i));
        ASSERT_TRUE(back) << i;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(back->secondsSinceReferenceDate),
                  std::bit_cast<std::uint64_t>(dates[i].secondsSinceReferenceDate))
            << i;
    }
    EXPECT_EQ(reloaded.savedModificationDate(std::nullopt), std::nullopt);
    EXPECT_EQ(reloaded.savedModificationDate("unknown"), std::nullopt);

    // A second save of the same version replaces the record and its time.
    clock->advance(5s);
    // The stored date was dates[0] and its time lies 5 s back, so both checks below fail if the
    // old record survives.
    reloaded.recordSave("version-0", "space", dates[1]);
    EXPECT_EQ(reloaded.records.at("version-0").recorded, clock->now());
    EXPECT_EQ(reloaded.savedModificationDate("version-0"), dates[1]);
}

TEST_F(SaveTimesTest, pruneForgetsOnlyStaleRecordsOfItsSpace) {
    OrvLocalSaveTimes times(file, clock);
    times.recordSave(kV1, "abc", Date{1});
    times.recordSave(kV2, "abc", Date{2});
    times.recordSave("cccccccc-0000-4000-8000-000000000003", "def", Date{3});
    clock->advance(600s);
    // The list names the versions to keep, and it is empty here, so age alone saves the records.
    // At 600 s they stay, so the limit is passed only above 600.
    times.pruneLocked("ABC", {}, clock->now());
    EXPECT_EQ(times.records.size(), 3u) << "exactly 600 s old stays";

    const auto before = std::filesystem::last_write_time(file);
    // One second later both "abc" records are past the limit, and being listed is what keeps them.
    times.pruneLocked("ABC", {kV1, kV2}, clock->now() + 1s);
    EXPECT_EQ(std::filesystem::last_write_time(file), before) << "nothing pruned, nothing written";
    times.pruneLocked("ABC", {kV1}, clock->now() + 1s);
    // Of three records, all 601 s old, only kV2 goes: kV1 is listed, and the third belongs to
    // "def". The space is given as "ABC", so its case doesn't matter.
    EXPECT_EQ(times.records.size(), 2u);
    EXPECT_FALSE(times.records.count(kV2));
    // Reading the file afresh shows that the prune was written out and not just made in memory.
    EXPECT_EQ(OrvLocalSaveTimes(file, clock).records.size(), 2u);

    // Without a container everything works in memory.
    OrvLocalSaveTimes memory(std::nullopt, clock);
    memory.recordSave(kV1, "abc", Date{1});
    memory.pruneLocked("abc", {}, clock->now() + 601s);
    EXPECT_TRUE(memory.records.empty());
}

}  // namespace
