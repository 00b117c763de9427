// Content replacement with versions, quota and conflicts; reads of revisions and ranges; and the
// crash safety of a replacement that fails late.
#include "StoreTestSupport.h"

#include <fstream>

namespace {

using namespace storetest;
using DomainService::ContentStorageType;
namespace fs = std::filesystem;

// Opens a store with one root for each test. Besides the store's own calls, the helpers look at
// the rows through a separate connection and at the files on disk, so a test can compare what the
// store answers with what it really kept.
class StoreContentsTest : public StoreTest {
protected:
    void SetUp() override {
        open();
        root = makeRoot();
    }
    // Runs one replacement in its own transaction. `base` is the content version the caller
    // believes is current; a different one is refused. By default it writes the data fork and
    // drops the revision it supersedes.
    Entry replace(ItemIdentifier item, std::int64_t base, ItemContent content, bool fork = false,
                  bool keepOthers = false) {
        return db->transaction(
            [&] {
                return db->replaceContents(item, base, content, fork ? Fork::resourceFork : Fork::data, "Tester",
                                           keepOthers ? OtherRevisions::keptAsConflicts : OtherRevisions::dropped);
            });
    }
    // Lists the row numbers of an item's stored contents in ascending order. Each number also
    // names the file that holds the bytes, see `fileOf`.
    std::vector<std::int64_t> contentRows(ItemIdentifier item) {
        auto conn = inspect();
        SQLite::Statement s(*conn, "SELECT externalIdentifier FROM contents WHERE id = ? ORDER BY externalIdentifier");
        s.bind(1, static_cast<int64_t>(item.rawValue));
        std::vector<std::int64_t> out;
        while (s.executeStep()) out.push_back(s.getColumn(0).getInt64());
        return out;
    }
    fs::path fileOf(std::int64_t externalIdentifier) { return contentsPath() / std::to_string(externalIdentifier); }
    // A file that can't be opened reads as an empty string, so tests that care whether it exists
    // ask `fs::exists` themselves.
    std::string fileText(std::int64_t externalIdentifier) {
        std::ifstream in(fileOf(externalIdentifier), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    ItemIdentifier root;
};

TEST_F(StoreContentsTest, ReplacementSupersedesTheOldRevisionAndItsFile) {
    const auto file = create("f", root);
    // Three writes bring the content version to 3, the base used for the replacement below.
    for (int i = 0; i < 3; ++i) write(file, "v" + std::to_string(i + 1));
    // Gives the item a thumbnail, so that the replacement can be seen to clear it.
    db->transaction([&] {
        return db->updateItem(file, db->entry(file).version, std::nullopt, std::nullopt, NameClashPolicy::automatic,
                              bytes("png"), std::nullopt);
    });
    const auto oldRows = contentRows(file);
    ASSERT_EQ(oldRows.size(), 1u);
    ASSERT_TRUE(fs::exists(fileOf(oldRows[0])));
    // Taken after the thumbnail change, so a higher rank later can only come from the replacement.
    const auto rank = db->currentRank();

    const auto entry = replace(file, 3, ItemContent::bytes(bytes("version four")));
    EXPECT_EQ(entry.version.content, 4);
    EXPECT_GT(scalar("SELECT rank FROM items WHERE id = " + std::to_string(file.rawValue)), rank);
    const auto rows = contentRows(file);
    ASSERT_EQ(rows.size(), 1u);
    // The old file goes together with its row; the new bytes are in a file named after the new
    // row.
    EXPECT_FALSE(fs::exists(fileOf(oldRows[0])));
    EXPECT_EQ(fileText(rows[0]), "version four");
    // With a content folder the row's own column stays empty: the bytes are kept once, in the
    // file.
    EXPECT_EQ(scalar("SELECT length(contents) FROM contents WHERE externalIdentifier = " + std::to_string(rows[0])), 0);
    EXPECT_TRUE(db->thumbnail(file).empty());
    EXPECT_EQ(db->contents(file, 4).toString(), "version four");
}

TEST_F(StoreContentsTest, StaleBaseChangesNothing) {
    const auto file = create("f", root);
    write(file, "a");
    write(file, "b");
    try {
        // Two writes made version 2 current, so base 1 is stale.
        replace(file, 1, ItemContent::bytes(bytes("c")));
        FAIL();
    } catch (const CommonError& error) {
        ASSERT_EQ(error.errorCase(), CommonError::Case::wrongRevision);
        // The error carries the current entry, which lets the caller see version 2 without another
        // read.
        EXPECT_EQ(error.entry()->version.content, 2);
    }
    EXPECT_EQ(read(file), "b");
    EXPECT_EQ(contentRows(file).size(), 1u);
}

TEST_F(StoreContentsTest, KeepOthersMarksConflictsAndKeepsTheThumbnail) {
    const auto file = create("f", root);
    write(file, "one");
    write(file, "two", true);
    db->transaction([&] {
        return db->updateItem(file, db->entry(file).version, std::nullopt, std::nullopt, NameClashPolicy::automatic,
                              bytes("png"), std::nullopt);
    });
    write(file, "three", true);
    // Versions 1 and 2 are the conflicts; version 3 is current and not marked.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM contents WHERE conflict = 1 AND id = " + std::to_string(file.rawValue)), 2);
    // Unlike a plain replacement, one that keeps the others leaves the thumbnail in place.
    EXPECT_EQ(db->thumbnail(file).toString(), "png");
    EXPECT_EQ(db->contents(file, 1).toString(), "one");
    EXPECT_EQ(read(file), "three");
}

// One replacement size and whether a quota of 1000 lets it through.
struct QuotaCase {
    std::int64_t newSize;
    bool accepted;
};

class StoreQuotaTest : public StoreContentsTest, public ::testing::WithParamInterface<QuotaCase> {};

// The other file holds 800 bytes and this one 100. A replacement frees the old 100 before the new
// size counts: 200 gives 800 + 200 = 1000, which just fits, and 201 gives 1001, which is refused.
TEST_P(StoreQuotaTest, ProjectionAgainstAccountQuota) {
    const auto other = create("other", root);
    write(other, std::string(800, 'o'));
    const auto file = create("f", root);
    write(file, std::string(100, 'x'));
    ASSERT_EQ(db->usedQuota(), 900);
    // Set only after both files are written, so the quota plays no part in the preparation.
    settings->setAccountQuota(1000);
    const auto base = db->entry(file).version.content;
    EXPECT_EQ(db->projectedUsedQuota(file, base, GetParam().newSize), 800 + GetParam().newSize);
    if (GetParam().accepted) {
        EXPECT_NO_THROW(replace(file, base, ItemContent::bytes(Data(itemstore::Blob(GetParam().newSize, 'y')))));
        EXPECT_EQ(db->usedQuota(), 800 + GetParam().newSize);
    } else {
        EXPECT_EQ(errorCaseOf([&] { replace(file, base, ItemContent::bytes(Data(itemstore::Blob(GetParam().newSize, 'y')))); }),
                  CommonError::Case::insufficientQuota);
        // A refused replacement leaves the old 100 bytes counted: 800 + 100.
        EXPECT_EQ(db->usedQuota(), 900);
    }
}

// The two sizes sit on either side of the limit. The generator gives each case a readable name,
// such as newSize200.
INSTANTIATE_TEST_SUITE_P(Sizes, StoreQuotaTest, ::testing::Values(QuotaCase{200, true}, QuotaCase{201, false}),
                         [](const auto& info) { return "newSize" + std::to_string(info.param.newSize); });

TEST_F(StoreContentsTest, WithoutQuotaAnySizeIsAccepted) {
    const auto file = create("f", root);
    // A new file has content version 0, hence the base. The reference only states its size, so
    // 2^50 bytes can be claimed without having them.
    EXPECT_NO_THROW(replace(file, 0, ItemContent::chunkStoreReference({"ref", std::int64_t{1} << 50})));
}

TEST_F(StoreContentsTest, NegativeChunkStoreSizeIsRefusedAndChangesNothing) {
    const auto file = create("f", root);
    write(file, "12345");
    settings->setAccountQuota(10);
    const auto before = db->entry(file);
    // The quota check alone would let this pass: taking out the file's 5 bytes and adding -1000
    // projects far below the limit of 10. The size itself has to be refused, before anything is
    // written.
    EXPECT_EQ(errorCaseOf([&] { replace(file, 1, ItemContent::chunkStoreReference({"ref", -1000})); }),
              CommonError::Case::invalidParameters);
    EXPECT_EQ(db->entry(file), before);
    EXPECT_EQ(db->usedQuota(), 5);
    EXPECT_EQ(contentRows(file).size(), 1u);
}

TEST_F(StoreContentsTest, RolledBackReplacementLeavesTheQuotaAlone) {
    const auto file = create("f", root);
    write(file, "12345");
    ASSERT_EQ(db->usedQuota(), 5);
    // Makes the next change notification throw, which rolls back the transaction around the write.
    failNextChange = true;
    EXPECT_THROW(write(file, std::string(50, 'z')), std::runtime_error);
    EXPECT_EQ(db->usedQuota(), 5);
    EXPECT_EQ(read(file), "12345");
    // The figure has to be right after a fresh opening too, not just in the store that saw the
    // failure.
    reopen();
    EXPECT_EQ(db->usedQuota(), 5);
}

// A replacement that fails after the point where superseded files are dropped must leave every
// earlier file and row as it was: the old bytes are deleted only once the new revision commits,
// and the new file of the rolled-back revision does not linger.
TEST_F(StoreContentsTest, FailedReplacementLeavesEarlierFilesAndRowsIntact) {
    const auto a = create("a", root);
    const auto b = create("b", root);
    write(a, "alpha");
    write(b, "bravo");
    const auto rowsBefore = scalar("SELECT COUNT(*) FROM contents");
    std::vector<fs::path> filesBefore;
    // Remembers the names of all files in the folder, the marker included, to compare the whole
    // set and not just the two files of this test.
    for (const auto& f : fs::directory_iterator(contentsPath())) filesBefore.push_back(f.path());
    const auto entryBefore = db->entry(a);

    failNextChange = true;  // the change listener is called after the superseded rows and files went
    EXPECT_THROW(write(a, "alpha two"), std::runtime_error);

    EXPECT_EQ(db->entry(a), entryBefore);
    EXPECT_EQ(read(a), "alpha");
    EXPECT_EQ(read(b), "bravo");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM contents"), rowsBefore);
    std::vector<fs::path> filesAfter;
    for (const auto& f : fs::directory_iterator(contentsPath())) filesAfter.push_back(f.path());
    // The order of a directory listing is unspecified, so both lists are sorted before they are
    // compared.
    std::sort(filesBefore.begin(), filesBefore.end());
    std::sort(filesAfter.begin(), filesAfter.end());
    EXPECT_EQ(filesAfter, filesBefore);

    // Survives a reopen too, and the next replacement works.
    reopen();
    EXPECT_EQ(read(a), "alpha");
    write(a, "alpha three");
    EXPECT_EQ(read(a), "alpha three");
}

TEST_F(StoreContentsTest, WithoutContentFolderBytesLiveInTheRow) {
    // Replaces the fixture's store with one that has no content folder. The old root belongs to
    // the earlier setup, so a new one is made for the file.
    db = makeDatabase(std::nullopt);
    root = makeRoot();
    const auto file = create("f", root);
    write(file, "in the row");
    EXPECT_EQ(read(file), "in the row");
}

TEST_F(StoreContentsTest, ResourceForkBelongsToTheVersionItWasWrittenFor) {
    const auto file = create("f", root);
    // Four writes make version 4 current, the version the fork is written for.
    for (int i = 0; i < 4; ++i) write(file, "data" + std::to_string(i));
    const auto before = db->entry(file);
    const auto rank = scalar("SELECT rank FROM items WHERE id = " + std::to_string(file.rawValue));
    EXPECT_TRUE(db->resourceForkContents(file, 4).empty());  // no fork yet: no rows looked at

    // Writing a fork is no new revision: version, size and rank stay as they were, and the data
    // fork still reads "data3".
    const auto entry = replace(file, 4, ItemContent::bytes(bytes("fork")), true);
    EXPECT_EQ(entry.version, before.version);
    EXPECT_EQ(entry.size, before.size);
    EXPECT_EQ(scalar("SELECT rank FROM items WHERE id = " + std::to_string(file.rawValue)), rank);
    EXPECT_TRUE(db->hasResourceFork(file));
    EXPECT_EQ(db->resourceForkContents(file, 4).toString(), "fork");
    EXPECT_EQ(read(file), "data3");

    write(file, "data4");
    // The new data made version 5, for which no fork was written. Once an item has had a fork,
    // asking for a version without one is an error, while the same question before the first fork
    // answered empty.
    EXPECT_EQ(errorCaseOf([&] { db->resourceForkContents(file, 5); }), CommonError::Case::internalError);
}

// The entry a replacement answers is the one a fresh read gives afterwards, whether it is made from
// what the replacement read before writing (a file's new data) or read back after it.
TEST_F(StoreContentsTest, TheAnsweredEntryIsTheOneReadAfterwards) {
    const auto plain = create("plain", root);
    const auto conflicted = create("conflicted", root);
    write(conflicted, "v1");
    write(conflicted, "v2", true);
    write(conflicted, "v3", true);
    db->pingLock(conflicted, 1, "Late");
    // Moves the clock back, so the lock registered second carries the earlier time.
    clock->advance(std::chrono::seconds(-5));
    db->pingLock(conflicted, 2, "Early");
    const auto link = create("link", root, EntryType::symlink);
    const auto folder = create("folder", root, EntryType::folder);
    create("inside", folder);

    // One replacement to compare with a fresh read; `what` names it in a failure message.
    struct Case {
        const char* what;
        ItemIdentifier item;
        ItemContent content;
        bool fork;
        bool keepOthers;
    };
    // The order matters, since the cases act on shared items: the second save of the plain file
    // needs the first to have happened, and the fork is written to the version the preceding cases
    // leave behind.
    const Case cases[] = {
        {"a new file's first data", plain, ItemContent::bytes(bytes("first")), false, false},
        {"a save over it", plain, ItemContent::bytes(bytes("second")), false, false},
        {"a chunk-store reference", plain, ItemContent::chunkStoreReference({"chunk", 70}), false, false},
        {"a save over conflicts and locks", conflicted, ItemContent::bytes(bytes("v4")), false, false},
        {"a conflict kept", conflicted, ItemContent::bytes(bytes("v5")), false, true},
        {"a resource fork", conflicted, ItemContent::bytes(bytes("fork")), true, false},
        {"a symbolic link's target", link, ItemContent::bytes(bytes("/somewhere")), false, false},
        {"a folder's data", folder, ItemContent::bytes(bytes("folder data")), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The base is read right before each call, so no case fails for being stale and the table
        // needs no version numbers.
        const auto answered = replace(c.item, db->entry(c.item).version.content, c.content, c.fork, c.keepOthers);
        EXPECT_EQ(answered, db->entry(c.item));
    }
    // The owner shown is the one with the earliest lock time, not the one who registered first.
    EXPECT_EQ(db->entry(conflicted).userInfo->implicitLockOwner, "Early");
    EXPECT_EQ(db->entry(conflicted).userInfo->conflictCount, 3);
    // The data written to a symbolic link becomes its target path.
    EXPECT_EQ(db->entry(link).userInfo->symlinkTargetPath, "/somewhere");
}

TEST_F(StoreContentsTest, ChunkStoreReferenceStoresNoBytes) {
    const auto file = create("f", root);
    const auto entry = replace(file, 0, ItemContent::chunkStoreReference({"chunk-ref", 5000}));
    // The size comes from the reference, since there are no bytes to measure.
    EXPECT_EQ(entry.size, 5000);
    EXPECT_EQ(db->contentStorageType(file, 1),
              ContentStorageType::inChunkStore(ContentStorageType::ChunkStoreReference{"chunk-ref", 5000}));
    // Capturing has to start before the call that logs.
    platform::LogCapture capture;
    // The storage type can be asked for, but the bytes can't be read through the store: that is an
    // error and not an empty answer.
    EXPECT_EQ(errorCaseOf([&] { db->contents(file, 1); }), CommonError::Case::internalError);
    EXPECT_TRUE(capture.contains(platform::LogLevel::error,
                                 "Called contentsFromRow but the row was stored in chunk store or behind a remote URL"));
    EXPECT_EQ(std::distance(fs::directory_iterator(contentsPath()), fs::directory_iterator()), 1);  // the marker
}

TEST_F(StoreContentsTest, MissingRevisionsAndItems) {
    const auto file = create("f", root);
    platform::LogCapture capture;
    // The file was never written, so there is no revision 7. The caller gets an internal error and
    // the log says which lookup failed.
    EXPECT_EQ(errorCaseOf([&] { db->contents(file, 7); }), CommonError::Case::internalError);
    EXPECT_TRUE(capture.contains(platform::LogLevel::fault,
                                 "Could not find data for contentRevKey, identifier == " + file.description() +
                                     ", revision == 7, contentStorageTypeKey != .resourceFork"));
    EXPECT_EQ(errorCaseOf([&] { db->contentStorageType(file, 7); }), CommonError::Case::internalError);
    EXPECT_TRUE(capture.contains(platform::LogLevel::fault, "Could not find storage type for contentRevKey"));
    // Having no thumbnail is a normal state and answers empty; only a missing item is an error.
    EXPECT_TRUE(db->thumbnail(file).empty());
    remove(file, Version::zero);
    // After the removal the calls differ in how they report the missing item: thumbnail and
    // replacement say notFound, the fork query says internalError.
    EXPECT_EQ(errorCaseOf([&] { db->thumbnail(file); }), CommonError::Case::notFound);
    EXPECT_EQ(errorCaseOf([&] { db->hasResourceFork(file); }), CommonError::Case::internalError);
    EXPECT_EQ(errorCaseOf([&] { replace(file, 1, ItemContent::bytes(bytes("x"))); }), CommonError::Case::notFound);
}

// A requested range of the six bytes "abcdef" and what reading it gives.
struct RangeCase {
    std::optional<DomainService::ByteRange> range;
    const char* expected;  // nullptr: invalid parameters
};

class StoreRangeTest : public StoreContentsTest, public ::testing::WithParamInterface<RangeCase> {};

// The file is written once, so its bytes are revision 1. Ranges that reach past the end are cut,
// not refused.
TEST_P(StoreRangeTest, StaysInsideTheStoredBytes) {
    const auto file = create("f", root);
    write(file, "abcdef");
    if (GetParam().expected)
        EXPECT_EQ(db->contents(file, 1, GetParam().range).toString(), GetParam().expected);
    else
        EXPECT_EQ(errorCaseOf([&] { db->contents(file, 1, GetParam().range); }), CommonError::Case::invalidParameters);
}

// Length -1 means up to the end, so offset 4 gives "ef". Offset 4 with length 100 is cut to the
// same "ef", and an offset at or past 6 gives nothing. The largest length from offset 1 must give
// "bcdef", although adding the two would overflow. Length -2 and a negative offset are invalid.
INSTANTIATE_TEST_SUITE_P(
    Ranges, StoreRangeTest,
    ::testing::Values(RangeCase{std::nullopt, "abcdef"}, RangeCase{DomainService::ByteRange{2, 3}, "cde"},
                      RangeCase{DomainService::ByteRange{0, -1}, "abcdef"},
                      RangeCase{DomainService::ByteRange{4, -1}, "ef"},
                      RangeCase{DomainService::ByteRange{4, 100}, "ef"}, RangeCase{DomainService::ByteRange{6, 1}, ""},
                      RangeCase{DomainService::ByteRange{100, 2}, ""}, RangeCase{DomainService::ByteRange{2, 0}, ""},
                      RangeCase{DomainService::ByteRange{1, std::numeric_limits<std::int64_t>::max()}, "bcdef"},
                      RangeCase{DomainService::ByteRange{0, -2}, nullptr},
                      RangeCase{DomainService::ByteRange{-1, 2}, nullptr}),
    [](const auto& info) {
        const auto& r = info.param.range;
        if (!r) return std::string("whole");
        // Test names may not contain a minus sign, so it is spelled out: offset 4 with length -1
        // becomes offset4_lengthminus1.
        auto number = [](std::int64_t v) { return v < 0 ? "minus" + std::to_string(-v) : std::to_string(v); };
        return "offset" + number(r->offset) + "_length" +
               (r->length == std::numeric_limits<std::int64_t>::max() ? std::string("max") : number(r->length));
    });

// A crash can leave content files that no committed row owns: a write whose transaction never
// committed, or the files of a removal whose clean-up was cut short. Opening removes them and
// nothing else.
TEST_F(StoreContentsTest, FilesNoItemHoldsAreRemovedAtOpening) {
    const auto kept = create("kept", root);
    write(kept, "kept bytes");
    const auto conflicted = create("conflicted", root);
    write(conflicted, "first");
    // Keeps the first revision as a conflict, so this item owns two files and both have to survive
    // the opening.
    write(conflicted, "second", true);
    const auto gone = create("gone", root);
    write(gone, "gone bytes");
    const auto goneRows = contentRows(gone);
    ASSERT_EQ(goneRows.size(), 1u);
    remove(gone, db->entry(gone).version);
    // The removal deletes the file itself; it is put back by hand below to stand for a clean-up
    // that never ran.
    ASSERT_FALSE(fs::exists(fileOf(goneRows[0])));
    std::ofstream(fileOf(goneRows[0])) << "gone bytes";         // the removal's clean-up never ran
    std::ofstream(fileOf(987'654)) << "never committed";        // a row that never committed
    std::ofstream(contentsPath() / "notes.txt") << "not ours";  // no content file's name

    reopen();
    EXPECT_FALSE(fs::exists(fileOf(goneRows[0])));
    EXPECT_FALSE(fs::exists(fileOf(987'654)));
    // The sweep goes by name: a file whose name is no row number stays, and so does the store's
    // own marker.
    EXPECT_TRUE(fs::exists(contentsPath() / "notes.txt"));
    EXPECT_TRUE(fs::exists(contentsPath() / std::string(ItemDatabase::contentsMarkerName)));
    EXPECT_EQ(read(kept), "kept bytes");
    for (const auto row : contentRows(conflicted)) EXPECT_TRUE(fs::exists(fileOf(row))) << row;
    // Makes sure the loop above had two rows to look at and didn't pass on an empty list.
    EXPECT_EQ(contentRows(conflicted).size(), 2u);
}

}  // namespace
