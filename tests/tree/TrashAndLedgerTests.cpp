// Scheduling of Recently Deleted reads, the download ledger, range texts and reference keys.
#include "tests/tree/TreeTestSupport.h"

#include <fstream>
#include <sstream>
#include <thread>

using namespace treetest;
using namespace std::chrono_literals;

namespace {

// Checks when a source reads a space's trash, then how ledger lines, range texts and reference
// keys come out. The trash tests pass `rows` to scheduleTrashReads, move two manual clocks and
// count the reads the fake services recorded. Each read's callback stores its time, signature and
// failure flag in source->trash, and the next scheduling decides from that state, so a test lets
// the queues settle before it moves time or changes the rows. The ledger tests use none of this
// and write real files in temporary folders.
class TrashScheduleTest : public SourceTest {
protected:
    TrashScheduleTest() {
        OrvSpaceRows spaceRows;
        spaceRows.files = {file(uuid(40), "i", "a.txt")};
        rows[space] = spaceRows;
        // The read stores what a real one would: rows, time, signature.
        services->setOnTrashRead([this](const std::string& key) {
            std::lock_guard guard(source->lock);
            // Later scheduling counts the age and the debounce from this time and compares this
            // signature with the new rows.
            source->trash[key] = OrvSource::OrvTrashState{OrvTrashRows{}, wall->now(),
                                                          OrvSource::trashSignature(rows.at(key)), failNext};
        });
        services->setTrashChanged(true);
    }

    // Lets time pass on both clocks, then waits for the trash queue.
    void pass(std::chrono::seconds seconds) {
        // The wall clock moves first: a read released by the monotonic clock stamps wall->now(),
        // which must already be the later time.
        wall->advance(seconds);
        mono->advance(seconds);
        settle();
    }
    void settle() {
        // The trash queue is drained first, so that a refresh asked for by a read is already
        // queued when the second wait begins.
        source->trashQueue.sync([] {});
        source->refreshQueue.sync([] {});
    }
    std::size_t reads() const { return services->trashReads().size(); }

    // Copied into the state at each read and not cleared by it, so later reads are recorded as
    // failed too until a test resets it.
    bool failNext = false;
};

TEST_F(TrashScheduleTest, firstRefreshReadsAtOnceAndAsksForARefresh) {
    source->scheduleTrashReads(rows);
    settle();
    ASSERT_EQ(reads(), 1u);
    EXPECT_EQ(services->trashReads()[0].spaceKey, space);
    EXPECT_EQ(services->trashReads()[0].signature, OrvSource::trashSignature(rows.at(space)));
    // The fixture's setTrashChanged(true) makes the read report a change, which leads to this
    // request; with false, as in the next test, none is made.
    EXPECT_EQ(services->refreshes(), (std::vector<OrvSourceServices::RefreshRequest>{{"trash", false, true}}));
    std::lock_guard guard(source->lock);
    EXPECT_TRUE(source->trashReadsScheduled.empty());
}

TEST_F(TrashScheduleTest, unchangedRowsWaitForTheirAge) {
    services->setTrashChanged(false);
    source->scheduleTrashReads(rows);
    settle();
    // The first read is 599 s old here and the count stays at 1. One second and one call later its
    // age is 600 s and the count is 2.
    pass(599s);
    source->scheduleTrashReads(rows);
    settle();
    EXPECT_EQ(reads(), 1u);
    pass(1s);
    source->scheduleTrashReads(rows);
    settle();
    EXPECT_EQ(reads(), 2u);
    EXPECT_TRUE(services->refreshes().empty());
}

TEST_F(TrashScheduleTest, failureIsRetriedAfterTheDebounceOnce) {
    failNext = true;
    source->scheduleTrashReads(rows);
    settle();
    pass(10s);
    source->scheduleTrashReads(rows);  // 10 s after the failed attempt: the read waits 20 s
    source->scheduleTrashReads(rows);  // already scheduled: nothing more
    pass(19s);
    EXPECT_EQ(reads(), 1u);
    pass(1s);
    EXPECT_EQ(reads(), 2u);
    // The second read failed as well, since failNext is still true, yet 60 s bring no third: a
    // retry needs another call of scheduleTrashReads.
    pass(60s);
    EXPECT_EQ(reads(), 2u);
}

TEST_F(TrashScheduleTest, changedSpaceWaitsOutTheDebounce) {
    source->scheduleTrashReads(rows);
    settle();
    pass(5s);
    // The new folder changes the signature, so the 600 s age no longer applies. The read still
    // waits until 30 s after the last one: 5 s have passed, 25 s remain, and it is absent at 24 s
    // and present at 25 s.
    rows[space].folders.push_back(folder(uuid(30), "i", "New"));
    source->scheduleTrashReads(rows);
    pass(24s);
    EXPECT_EQ(reads(), 1u);
    pass(1s);
    EXPECT_EQ(reads(), 2u);
}

TEST_F(TrashScheduleTest, switchedOffOrReleasedSourceReadsNothing) {
    source->schedulesTrashReads = false;
    source->scheduleTrashReads(rows);
    settle();
    EXPECT_EQ(reads(), 0u);

    source->schedulesTrashReads = true;
    failNext = true;
    {
        std::lock_guard guard(source->lock);
        // A failed attempt made just now, planted by hand so that the next call queues a delayed
        // read instead of reading at once.
        source->trash[space] = OrvSource::OrvTrashState{std::nullopt, wall->now(), 0, true};
    }
    source->scheduleTrashReads(rows);  // due in 30 s
    std::weak_ptr<OrvSource> weak = source;
    auto queueClock = mono;
    source.reset();  // destroying the source cancels what its queue had not yet run
    // Expiry shows that the waiting read holds no owning reference to the source.
    EXPECT_TRUE(weak.expired());
    // The clock is moved directly because pass() ends in settle(), which would dereference the
    // source just reset.
    queueClock->advance(60s);
    EXPECT_EQ(reads(), 0u);
}

TEST(TrashSignatureTests, changesWithFilesAndFoldersOnly) {
    OrvSpaceRows a;
    a.files = {file("B", "i", "x"), file("a", "i", "y")};
    OrvSpaceRows b;
    // The same two ids as in `a`, but in another order and letter case, with other names and
    // another item: none of these may count.
    b.files = {file("a", "i", "renamed"), file("b", "j", "moved")};
    EXPECT_EQ(OrvSource::trashSignature(a), OrvSource::trashSignature(b));
    b.folders = {folder("a", "i", "F")};
    EXPECT_NE(OrvSource::trashSignature(a), OrvSource::trashSignature(b));
    OrvSpaceRows c;  // the file "a" moved to the folder list
    // `b` and `c` both hold the distinct ids "a" and "b", so a signature over the bare set of ids
    // would not tell them apart; the kind of row has to count.
    c.files = {file("b", "i", "x")};
    c.folders = {folder("a", "i", "F")};
    EXPECT_NE(OrvSource::trashSignature(b), OrvSource::trashSignature(c));
}

std::vector<std::string> lines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    // getline drops the line feed but keeps a carriage return, so one left in a record would show
    // up in the comparisons. A file that can't be opened gives an empty list.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(DownloadLedgerTests, recordsAreAppendedAsLines) {
    platform::testing::TestFolder folder;
    auto clock = std::make_shared<platform::ManualWallClock>(std::chrono::system_clock::time_point(1'767'225'602s));
    OrvDownloadLedger ledger(folder.path(), clock);
    // An assertion that stops the test, because the lines below dereference file().
    ASSERT_EQ(ledger.file(), folder.path() / "orvale-spike-downloads.log");
    ledger.append("first 0+4096");
    // Tab, carriage return and line feed each become one space, so "\r\n" turns into two and the
    // record stays on one line.
    ledger.append("name\twith\ttabs\r\nand lines");
    EXPECT_EQ(lines(*ledger.file()), (std::vector<std::string>{"2026-01-01T00:00:02Z\tfirst 0+4096",
                                                               "2026-01-01T00:00:02Z\tname with tabs  and lines"}));
    // Fields keep their separators; a name cannot add one.
    ledger.appendFields({"a\tb.txt", "0+10", "10"});
    EXPECT_EQ(lines(*ledger.file()).back(), "2026-01-01T00:00:02Z\ta b.txt\t0+10\t10");
    EXPECT_EQ(platform::testing::modeOf(*ledger.file()), 0600u);

    OrvDownloadLedger none(std::nullopt, clock);
    none.append("dropped");  // no container: nothing is written, nothing fails
}

TEST(DownloadLedgerTests, concurrentWritersLoseNothing) {
    platform::testing::TestFolder folder;
    auto clock = std::make_shared<platform::ManualWallClock>();
    // Two ledgers on one file stand for two writers that share no lock.
    OrvDownloadLedger one(folder.path(), clock);
    OrvDownloadLedger two(folder.path(), clock);
    auto write = [](OrvDownloadLedger& ledger, const std::string& who) {
        // A line takes at most 27 bytes, so 2000 of them stay near 54,000 bytes, far below the
        // rotation limit that would move lines to another file.
        for (int i = 0; i < 1000; ++i) ledger.append(who + " " + std::to_string(i));
    };
    std::thread a(write, std::ref(one), "a");
    std::thread b(write, std::ref(two), "b");
    // Both threads are joined before the first ASSERT, since returning early with a joinable
    // thread would terminate the program.
    a.join();
    b.join();
    const auto all = lines(*one.file());
    ASSERT_EQ(all.size(), 2000u);
    std::set<std::string> distinct;
    // The time stamp is cut off so that only writer and number count. 2000 lines rule out a loss,
    // and 2000 distinct texts rule out a repeat hiding one.
    for (const auto& line : all) distinct.insert(line.substr(line.find('\t') + 1));
    EXPECT_EQ(distinct.size(), 2000u);
}

TEST(DownloadLedgerTests, rotatesPastOneMebibyte) {
    platform::testing::TestFolder folder;
    auto clock = std::make_shared<platform::ManualWallClock>();
    OrvDownloadLedger ledger(folder.path(), clock);
    const auto rotated = folder.path() / "orvale-spike-downloads.log.1";
    { std::ofstream(rotated) << "older generation\n"; }
    { std::ofstream(*ledger.file()) << std::string(1'048'576, 'x'); }
    // The size is tested before the write: 1,048,576 bytes is not past the limit, so this record
    // still goes into the old file and pushes it over.
    ledger.append("not yet");  // exactly the limit: no rotation
    EXPECT_EQ(lines(rotated), (std::vector<std::string>{"older generation"}));
    ledger.append("after");  // past the limit: the file becomes ".1", replacing the older one
    const auto current = lines(*ledger.file());
    ASSERT_EQ(current.size(), 1u);
    EXPECT_TRUE(current[0].ends_with("\tafter"));
    const auto previous = lines(rotated);
    // The filler had no line feed at its end, so "not yet" continued that same line and the
    // rotated file counts as one line.
    ASSERT_EQ(previous.size(), 1u);
    EXPECT_TRUE(previous[0].ends_with("\tnot yet"));
}

TEST(DownloadLedgerTests, rangeTextsAndKeys) {
    EXPECT_EQ(OrvSource::rangeText(0, 4096, false), "0+4096");
    // A length of zero means the whole file, whatever the offset; the flag in the next line
    // overrides a real range in the same way.
    EXPECT_EQ(OrvSource::rangeText(10, 0, false), "full");
    EXPECT_EQ(OrvSource::rangeText(0, 4096, true), "full");
    // The leading letter keeps kinds apart when space and id are equal, and a missing version gets
    // the word "legacy" instead of an empty part.
    EXPECT_EQ(OrvSource::OrvRef::attachment("s", "f", std::nullopt).cacheKey(), "a:s:f:legacy");
    EXPECT_EQ(OrvSource::OrvRef::attachment("s", "f", "version:v").cacheKey(), "a:s:f:version:v");
    EXPECT_EQ(OrvSource::OrvRef::version("s", "v").cacheKey(), "v:s:v");
    EXPECT_EQ(OrvSource::OrvRef::doc("s", "d").cacheKey(), "d:s:d");
}

}  // namespace
