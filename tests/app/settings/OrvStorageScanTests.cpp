// The storage rules on a real domain registry with placed files in a temporary container: what
// counts as downloaded, kept, uploading or unlocated, what a freeing evicts, and the sentences.

#include "app/settings/OrvStorageScan.h"

#include "Server/mounts/OrvMounts.h"
#include "platform/AtomicFile.h"
#include "tests/support/TestFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>

namespace {

namespace fs = std::filesystem;
using Scan = OrvStorageScan;

// This id serves both as the domain identifier and as the folder name under "domains", so records
// and files on disk meet in one place.
const std::string account = "0B3C8A34-5D55-4E3B-9A0B-8F1E2D3C4B5A";
const std::string spaceA = "AAAAAAAA-1111-4111-8111-111111111111";   // listed with capitals
const std::string spaceA2 = "aaaaaaaa-2222-4222-8222-222222222222";
const std::string spaceB = "bbbbbbbb-3333-4333-8333-333333333333";

// Formats sizes as plain byte counts, so the expected sentences hold exact numbers with no
// rounding or units to allow for.
std::string bytesText(std::int64_t bytes) { return std::to_string(bytes) + " B"; }

// The cast to unsigned char is needed because std::tolower is undefined for negative char values.
std::string lowerOf(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Each test gets its own registry and container. The resolver and the drive's callbacks read the
// members below when they are called, so a test can change what is shown or locatable after SetUp.
class StorageScan : public ::testing::Test {
protected:
    void SetUp() override {
        domains_ = std::make_shared<platform::DomainManager>(folder_.path());
        domains_->addAndWait(platform::Domain{account, "Orvale", true, {}});
        root_ = folder_.path() / "domains" / account;
        // The tree names each space's folder after the space; "Space A2" is a sibling of "Space A".
        folders_ = {{spaceA, "Space A"}, {spaceA2, "Space A2"}, {spaceB, "Space B"}};
        // Answers only for the folder item of a listed space. Any other item, and a space put in
        // unresolvable_, gets nullopt, which is how a test takes away a folder's location.
        domains_->setPathResolver([this](const std::string&, const std::string& item) -> std::optional<std::vector<std::string>> {
            for (const auto& [id, name] : folders_)
                if (OrvMounts::spaceFolderItemIdentifier(id) == item && !unresolvable_.count(id))
                    return std::vector<std::string>{name};
            return std::nullopt;
        });
    }

    // Hands out a separate Drive per call over the same registry, so a test can replace a callback
    // or the page size without touching the next drive.
    Scan::Drive drive() {
        Scan::Drive d;
        d.domains = domains_;
        d.isAccountDomain = [](const std::string& id) { return id == account; };
        d.mountedSpaces = [this] { return shown_; };
        return d;
    }

    // Places `bytes` at `relative` as item `item`.
    void place(const std::string& item, const std::string& relative, std::size_t bytes = 5000) {
        fs::create_directories((root_ / relative).parent_path());
        platform::AtomicFile::write(root_ / relative, std::string(bytes, 'x'));
        // Size and time are read back after the write so the record matches the file exactly; a
        // later write then counts as a change. The time is in nanoseconds: 2 s and 5 ns become
        // 2000000005. A failed stat leaves only this helper, with no record made.
        struct stat st {};
        ASSERT_EQ(::stat((root_ / relative).c_str(), &st), 0);
        domains_->recordPlaced(account, platform::MaterializedItem{item, relative, false, st.st_size,
                                                                    std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
    }
    // Records a folder, without size or time. The item id matters: only the id from
    // spaceFolderItemIdentifier marks a space's own folder.
    void placeFolder(const std::string& item, const std::string& relative) {
        fs::create_directories(root_ / relative);
        domains_->recordPlaced(account, platform::MaterializedItem{item, relative, true});
    }

    // Indexes the scan by item id. Looking up an absent id with at() throws and so fails the test.
    std::map<std::string, Scan::ScannedFile> byId(const Scan::Scan& scan) {
        std::map<std::string, Scan::ScannedFile> out;
        for (const auto& f : scan.files) out[f.id] = f;
        return out;
    }

    testsupport::TestFolder folder_;
    std::shared_ptr<platform::DomainManager> domains_;
    fs::path root_;
    // Where the resolver locates each space's folder, held apart from shown_, the spaces the drive
    // reports as mounted.
    std::vector<std::pair<std::string, std::string>> folders_;
    std::vector<std::pair<std::string, std::string>> shown_{{spaceA, "Space A"}, {spaceA2, "Space A2"}, {spaceB, "Space B"}};
    std::set<std::string> unresolvable_;
};

TEST_F(StorageScan, KeptSpacesMatchTheListedIdIgnoringCaseAndEndAtTheirFolder) {
    place("1", "Space A/a.txt");
    place("2", "Space A2/sibling.txt");
    place("3", "Space B/b.txt");
    placeFolder("4", "Space B");
    // Kept ids are stored lower-cased; "Space A" is listed with capitals.
    const auto scan = Scan::scan(drive(), {"aaaaaaaa-1111-4111-8111-111111111111"});
    const auto files = byId(scan);
    ASSERT_EQ(files.size(), 3u);  // the folder is no file
    EXPECT_TRUE(files.at("1").inKeptSpace);
    EXPECT_FALSE(files.at("2").inKeptSpace);  // "Space A2/" does not begin with "Space A/"
    EXPECT_FALSE(files.at("3").inKeptSpace);
    for (const auto& [id, f] : files) {
        EXPECT_TRUE(f.measured);
        // Only a positive size is asked for here; the totals below are compared with the scan's
        // own figures, not with the 5000 bytes written.
        EXPECT_GT(f.bytes, 0);
    }
    const auto totals = Scan::totals(scan);
    // Kept bytes are a part of the downloaded bytes, not an amount beside them: file 1 counts in
    // both sums.
    EXPECT_EQ(totals.keptBytes, files.at("1").bytes);
    EXPECT_EQ(totals.downloadedBytes, files.at("1").bytes + files.at("2").bytes + files.at("3").bytes);
    EXPECT_EQ(totals.unmeasured, 0);

    // A kept space that is not shown, or whose folder was never placed and has no location, adds nothing.
    unresolvable_.insert(spaceB);
    // The first id is not among the shown spaces. Space B is shown but has no location, and its
    // folder was recorded under item "4", not under its space folder identifier, so it is skipped
    // instead of raising an error.
    EXPECT_EQ(Scan::totals(Scan::scan(drive(), {"cccccccc-0000-4000-8000-000000000000", lowerOf(spaceB)})).keptBytes, 0);
}

TEST_F(StorageScan, AKeptFolderThatIsPlacedButUnlocatedFailsAndNothingIsEvicted) {
    // Recording the folder under its space identifier is what separates this case from the skipped
    // one above: the folder is known to be on disk, yet the resolver cannot say where.
    placeFolder(OrvMounts::spaceFolderItemIdentifier(spaceB), "Space B");
    place("1", "Space B/b.txt");
    place("2", "elsewhere.txt");
    unresolvable_.insert(spaceB);
    EXPECT_THROW(Scan::scan(drive(), {lowerOf(spaceB)}), Scan::StorageError);
    try {
        Scan::removeDownloads(drive(), {lowerOf(spaceB)});
        // FAIL returns from the test, so the catch block runs only for an exception from the
        // freeing.
        FAIL() << "the freeing ran";
    } catch (...) {
        EXPECT_EQ(Scan::message(std::current_exception()),
                  "Orvale couldn't find the spaces you keep downloaded, so nothing was removed. Try again in a moment.");
    }
    // This file lies outside the kept space and would be free to go, so its survival shows that
    // the error comes before the first eviction.
    EXPECT_TRUE(fs::exists(root_ / "elsewhere.txt"));
    EXPECT_TRUE(fs::exists(root_ / "Space B" / "b.txt"));
}

// One file for each fate: kept space, evicted, edited, open and already gone.
TEST_F(StorageScan, FreeingEvictsOutsideKeptSpacesAndCountsWhatItKept) {
    place("1", "Space A/kept.txt");
    place("2", "Space B/free.txt", 20000);
    place("3", "Space B/edited.txt");
    place("4", "Space B/open.txt");
    place("5", "Space B/gone.txt");
    // The new text is 26 bytes against the 5000 recorded, so the change shows in the size even if
    // the clock has not moved on.
    platform::AtomicFile::write(root_ / "Space B" / "edited.txt", "edited since it was placed");
    fs::remove(root_ / "Space B" / "gone.txt");
    // The descriptor must stay open until removeDownloads returns; closed earlier, the file would
    // be evicted like free.txt.
    const int held = ::open((root_ / "Space B" / "open.txt").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);

    // Scanned before the freeing, because the size of free.txt is needed afterwards, when the file
    // no longer exists.
    const auto before = byId(Scan::scan(drive(), {lowerOf(spaceA)}));
    EXPECT_TRUE(before.at("3").uploading);  // changed since placed: its edit has no way up
    EXPECT_FALSE(before.count("5"));       // gone: not downloaded

    const auto outcome = Scan::removeDownloads(drive(), {lowerOf(spaceA)});
    ::close(held);
    // The counts add up to four of the five placed files; the one deleted beforehand is in none of
    // them.
    EXPECT_EQ(outcome.evicted, 1);
    EXPECT_EQ(outcome.unsynced, 1);
    EXPECT_EQ(outcome.inUse, 1);
    EXPECT_EQ(outcome.inKeptSpaces, 1);
    EXPECT_EQ(outcome.failed, 0);
    // The freed amount is optional, so it is checked before it is dereferenced.
    ASSERT_TRUE(outcome.freed);
    EXPECT_EQ(*outcome.freed, before.at("2").bytes);
    ASSERT_TRUE(outcome.after);
    EXPECT_FALSE(fs::exists(root_ / "Space B" / "free.txt"));
    EXPECT_TRUE(fs::exists(root_ / "Space A" / "kept.txt"));
    EXPECT_TRUE(fs::exists(root_ / "Space B" / "edited.txt"));
    EXPECT_TRUE(fs::exists(root_ / "Space B" / "open.txt"));
    // The file in the kept space is counted in the outcome, but the sentence leaves it out once
    // there is something else to tell.
    EXPECT_EQ(Scan::summary(outcome, bytesText),
              "Freed " + bytesText(before.at("2").bytes) +
                  ". 1 file with changes not uploaded yet was kept. 1 file open in an app was kept.");
}

TEST_F(StorageScan, AStoppedFreeingLeavesEachFileEvictedOrKeptWithWholeRecords) {
    for (int i = 0; i < 6; ++i) place(std::to_string(i), "Space B/f" + std::to_string(i) + ".txt");
    auto d = drive();
    int asked = 0;
    // The first three calls answer false and the fourth true. Exactly three evictions therefore
    // mean one question before each file, and none after an eviction has begun.
    d.stopped = [&] { return ++asked > 3; };
    const auto outcome = Scan::removeDownloads(d, {});
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(outcome.evicted, 3);
    const auto left = domains_->materializedItems(account);
    ASSERT_EQ(left.size(), 3u);
    for (int i = 0; i < 6; ++i) {
        const bool present = fs::exists(root_ / "Space B" / ("f" + std::to_string(i) + ".txt"));
        const bool recorded = std::any_of(left.begin(), left.end(),
                                          [&](const auto& r) { return r.itemIdentifier == std::to_string(i); });
        // Comparing the two flags catches both a file left without its record and a record left
        // without its file.
        EXPECT_EQ(present, recorded) << i;
    }
}

TEST_F(StorageScan, ListingStopsAfterItsLastPageRequest) {
    auto d = drive();
    d.pageSize = 2;
    std::size_t requests = 0;
    d.page = [&](const std::string&, std::size_t offset, std::size_t limit) {
        ++requests;
        std::vector<platform::MaterializedItem> page;
        // Ids run on from the offset, so with a limit of 2 the page at offset 4 holds "4" and "5".
        // No id repeats, and the total below counts every entry.
        for (std::size_t i = 0; i < limit; ++i) page.push_back({std::to_string(offset + i), "x", true});
        return page;  // never a short page
    };
    const auto items = Scan::materializedItems(d, Scan::drive(d));
    // A full page suggests more to come, so with this source only the request limit ends the loop.
    EXPECT_EQ(requests, Scan::maxPageRequests);
    EXPECT_EQ(items.size(), Scan::maxPageRequests * d.pageSize);
}

TEST_F(StorageScan, NoDriveAndTheMessages) {
    auto d = drive();
    // With no domain accepted as the account's, the scan has no drive to read and throws an error
    // that has its own sentence.
    d.isAccountDomain = [](const std::string&) { return false; };
    try {
        Scan::scan(d, {});
        FAIL();
    } catch (...) {
        EXPECT_EQ(Scan::message(std::current_exception()), "The Orvale drive isn't set up on this computer yet.");
    }
    // Other exceptions have their own text appended to a fixed opening.
    EXPECT_EQ(Scan::message(std::make_exception_ptr(std::runtime_error("disk on fire"))),
              "Orvale couldn't read what is downloaded: disk on fire");
}

// The sentences of a freeing: 1a-1d, each count phrase and verb, the first failure.
TEST(StorageSentences, SummaryOfAFreeing) {
    struct Case {
        Scan::Outcome outcome;
        std::string expected;
    };
    // Starts from a default Outcome and sets only what a case names. An untouched freed stays
    // empty and reads as not measured, unlike freed = 0, which is a measured zero.
    auto with = [](auto edit) {
        Scan::Outcome o;
        edit(o);
        return o;
    };
    // One takes the singular, while zero and larger counts take the plural. With freed at 0 and no
    // other count set, the sentence says nothing is downloaded; with only kept files, it points to
    // the kept spaces.
    const std::vector<Case> cases{
        {with([](auto& o) { o.evicted = 1; }), "Removed 1 file from this computer; the space freed couldn't be measured."},
        {with([](auto& o) { o.failed = 2; }),
         "Removed 0 files from this computer; the space freed couldn't be measured. 2 files couldn't be removed."},
        {with([](auto& o) { o.evicted = 3; o.freed = 2400000; o.unsynced = 1; o.inUse = 2; }),
         "Freed 2400000 B. 1 file with changes not uploaded yet was kept. 2 files open in an app were kept."},
        {with([](auto& o) { o.unsynced = 2; o.freed = 0; }),
         "Freed 0 B. 2 files with changes not uploaded yet were kept."},
        {with([](auto& o) { o.inKeptSpaces = 4; o.freed = 0; }), "Nothing to remove outside the spaces you keep downloaded."},
        {with([](auto& o) { o.freed = 0; }), "Nothing to remove: no Orvale files are downloaded."},
        {with([](auto& o) { o.unlocated = 1; o.freed = 0; }), "Freed 0 B. 1 file Orvale couldn't locate was kept."},
        {with([](auto& o) { o.failed = 2; o.freed = 10; o.firstFailure = "Permission denied"; }),
         "Freed 10 B. 2 files couldn't be removed: Permission denied."},
    };
    for (const auto& c : cases) EXPECT_EQ(Scan::summary(c.outcome, bytesText), c.expected);
}

TEST(StorageSentences, DownloadedFilesRowAndConfirmation) {
    using Detail = Scan::Detail;
    Scan::State s;
    EXPECT_EQ(Scan::downloadedSummary(s, bytesText), (Detail{"Not measured yet.", false}));
    s.measuring = true;
    EXPECT_EQ(Scan::downloadedSummary(s, bytesText), (Detail{"Measuring…", false}));
    // A known figure wins over the measuring text, although measuring is still true here.
    s.downloadedBytes = 0;
    EXPECT_EQ(Scan::downloadedSummary(s, bytesText), (Detail{"No Orvale files are downloaded on this computer.", false}));
    // Two unmeasured files turn the zero into a lower bound, so the row no longer claims that
    // nothing is downloaded.
    s.unmeasured = 2;
    EXPECT_EQ(Scan::downloadedSummary(s, bytesText),
              (Detail{"At least 0 B of Orvale files are downloaded on this computer.", false}));
    s = {};
    s.downloadedBytes = 5000;
    s.keptBytes = 1000;
    EXPECT_EQ(Scan::downloadedSummary(s, bytesText),
              (Detail{"5000 B of Orvale files are downloaded on this computer. 1000 B of it is in spaces you keep downloaded.",
                      false}));
    // The error takes the place of the figures, which are still set, and turns the flag in the
    // detail to true.
    s.measureError = "The Orvale drive isn't set up on this computer yet.";
    EXPECT_EQ(Scan::downloadedSummary(s, bytesText), (Detail{*s.measureError, true}));

    EXPECT_EQ(Scan::onlineOnlyMessage("", "orvale.example"),
              "Downloaded Orvale files are removed from this computer and stay on orvale.example. Each one downloads "
              "again when you open it. Files with changes not uploaded yet, and files open in an app, are kept. Spaces "
              "you keep downloaded are skipped (none are kept right now).");
    // A non-empty list of names replaces the "none are kept" note in the same sentence.
    EXPECT_NE(Scan::onlineOnlyMessage("Space A and Space B", "x").find("are skipped: Space A and Space B."),
              std::string::npos);
}

}  // namespace
