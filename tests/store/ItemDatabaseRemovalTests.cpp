// Removal as tombstones, its order, files and quota; conflict resolution.
#include "StoreTestSupport.h"

#include "platform/SerialQueue.h"

namespace {

using namespace storetest;
namespace fs = std::filesystem;

// Runs each test on a newly opened database file with one root. What a caller sees is checked
// through db, and what the rows hold is checked by SQL over a second connection, because a
// tombstoned item can no longer be read through entry().
class StoreRemovalTest : public StoreTest {
protected:
    // open() has to come first, since makeRoot() dereferences db.
    void SetUp() override {
        open();
        root = makeRoot();
    }
    // Reads the row directly, so it also works for tombstones. The other connection sees committed
    // data only, so calling this inside an open transaction would give the old rank.
    std::int64_t rankOf(ItemIdentifier item) {
        return scalar("SELECT rank FROM items WHERE id = " + std::to_string(item.rawValue));
    }
    // Listing the root also returns the root itself, so a root with one file gives two names.
    // Another folder is not part of its own list.
    std::vector<std::string> liveNames(ItemIdentifier folder) {
        std::vector<std::string> out;
        for (const auto& e : db->childItems(folder, 0, Depth::children, 1000).entries) out.push_back(e.name);
        return out;
    }
    ItemIdentifier root;
};

// Builds top/mid/leaf and removes top. The takeChanges() before the removal discards the signals
// of the setup, so that the later comparison sees those of the removal alone.
TEST_F(StoreRemovalTest, RecursiveRemovalTombstonesDescendantsFirst) {
    const auto top = create("top", root, EntryType::folder);
    const auto mid = create("mid", top, EntryType::folder);
    const auto leaf = create("leaf", mid);
    write(leaf, "bytes");
    takeChanges();
    remove(top, Version::zero, VersionCheck::checked, RemovalScope::itemAndDescendants);

    // Listeners: the removed item's parent first, then each tombstoned item's parent, post-order.
    EXPECT_EQ(takeChanges(), (std::vector<std::int64_t>{root.rawValue, mid.rawValue, top.rawValue, root.rawValue}));
    // Each tombstone takes a new rank as it is written, so the ranks show the order of the walk:
    // leaf, then mid, then top.
    EXPECT_LT(rankOf(leaf), rankOf(mid));
    EXPECT_LT(rankOf(mid), rankOf(top));
    for (auto item : {top, mid, leaf}) {
        EXPECT_EQ(errorCaseOf([&] { db->entry(item); }), CommonError::Case::notFound);
        EXPECT_EQ(scalar("SELECT deleted FROM items WHERE id = " + std::to_string(item.rawValue)), 1);
        // The row stays with deleted = 1, but its name is emptied.
        EXPECT_EQ(scalar("SELECT length(name) FROM items WHERE id = " + std::to_string(item.rawValue)), 0);
    }
    // The write took the content version from 0 to 1, and the removal raises it once more to 2.
    EXPECT_EQ(scalar("SELECT contentVersion FROM items WHERE id = " + std::to_string(leaf.rawValue)), 2);
    EXPECT_EQ(scalar("SELECT metadataVersion FROM items WHERE id = " + std::to_string(leaf.rawValue)), 1);
    EXPECT_EQ(scalar("SELECT externalSize FROM contents WHERE id = " + std::to_string(leaf.rawValue)), 0);
    EXPECT_EQ(db->usedQuota(), 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(contentsPath()), fs::directory_iterator()), 1);  // the marker
    // A tombstone counts as absent, so removing the same folder again fails instead of succeeding
    // quietly.
    EXPECT_EQ(errorCaseOf([&] { remove(top, Version::zero, VersionCheck::checked, RemovalScope::itemAndDescendants); }),
              CommonError::Case::notFound);
}

// The base version guards against deleting content the caller has not seen. Only its content part
// is compared, and either the setting or VersionCheck::forced turns the comparison off.
TEST_F(StoreRemovalTest, StaleContentVersionIsRejectedUnlessForcedOrIgnored) {
    const auto file = create("f", root);
    write(file, "x");  // content version 1
    try {
        // The base says content 0 while the file is at 1, so this must throw. FAIL() reports the
        // case where it does not.
        remove(file, Version{0, 0});
        FAIL();
    } catch (const CommonError& error) {
        // The case is asserted before entry() is dereferenced. The error carries the current
        // entry, which tells the caller the version it missed.
        ASSERT_EQ(error.errorCase(), CommonError::Case::deletionRejected);
        EXPECT_EQ(error.entry()->version.content, 1);
    }
    // A stale metadata version alone is fine.
    const auto other = create("g", root);
    // This file was never written, so content 0 still matches and the wrong metadata version 42 is
    // ignored.
    EXPECT_NO_THROW(remove(other, Version{0, 42}));

    // The database shares this settings object, so the switch works without reopening it. It is
    // turned off again below so that the last removal depends on forced alone.
    settings->setIgnoreContentVersionOnDeletion(true);
    EXPECT_NO_THROW(remove(file, Version{0, 0}));
    settings->setIgnoreContentVersionOnDeletion(false);
    const auto third = create("h", root);
    write(third, "y");
    EXPECT_NO_THROW(remove(third, Version{0, 0}, VersionCheck::forced, RemovalScope::item));
}

// The quota counts the current 20 bytes and not the 10 of the conflict, yet the removal drops both
// rows. Taking off 10 + 20 = 30 from 20 would leave -10, and the expected result is 0.
TEST_F(StoreRemovalTest, QuotaNeverGoesBelowZero) {
    const auto file = create("f", root);
    write(file, std::string(10, 'a'));
    write(file, std::string(20, 'b'), true);  // two rows: 10 (conflict) and 20
    ASSERT_EQ(db->usedQuota(), 20);
    remove(file, db->entry(file).version);
    EXPECT_EQ(db->usedQuota(), 0);
}

TEST_F(StoreRemovalTest, WithoutContentFolderNeitherFilesNorQuotaAreTouched) {
    // This database has no location, so scalar() and rankOf() would still look at the file opened
    // in SetUp. The test therefore asks db only, and it needs a new root because the old
    // identifier belongs to the replaced database.
    db = makeDatabase(std::nullopt);
    root = makeRoot();
    const auto file = create("f", root);
    write(file, "12345");
    ASSERT_EQ(db->usedQuota(), 5);
    remove(file, db->entry(file).version);
    EXPECT_EQ(db->usedQuota(), 5);
}

// The error sits on the child while the removal is asked for the folder, so it is met during the
// walk. The transaction must then undo everything, and the child's bytes must still be readable.
TEST_F(StoreRemovalTest, SimulatedWriteErrorAbortsTheWholeRemoval) {
    const auto folder = create("f", root, EntryType::folder);
    const auto child = create("c", folder);
    write(child, "keep me");
    db->setSimulatedError(DomainService::SimulatedError{"Sim", 3, std::string("no")}, child,
                          DomainService::SimulatedError::AccessType::write);
    EXPECT_EQ(errorCaseOf([&] { remove(folder, Version::zero, VersionCheck::checked, RemovalScope::itemAndDescendants); }),
              CommonError::Case::domainError);
    EXPECT_EQ(read(child), "keep me");
    // Reads still work.
    EXPECT_EQ(db->childItems(folder, 0, Depth::children, 10).entries.size(), 1u);
    // Errors are stored per access type, so the one for write does not affect read.
    EXPECT_NO_THROW(db->checkSimulatedError(child, DomainService::SimulatedError::AccessType::read));
}

TEST_F(StoreRemovalTest, UndeletableContentFileIsLoggedAndRemovalSucceeds) {
    const auto file = create("f", root);
    write(file, "x");
    // Put a non-empty folder where the content file was, so that deleting it fails.
    std::string number;
    // One write made one content file, so the entry that is not the marker is the file's number.
    for (const auto& f : fs::directory_iterator(contentsPath()))
        if (f.path().filename() != ItemDatabase::contentsMarkerName) number = f.path().filename();
    fs::remove(contentsPath() / number);
    // The inner folder matters: an empty folder could be deleted like a file, and the failure
    // under test would not occur.
    fs::create_directories(contentsPath() / number / "inside");
    platform::LogCapture capture;
    EXPECT_NO_THROW(remove(file, db->entry(file).version));
    EXPECT_TRUE(capture.contains(platform::LogLevel::error, "failed to remove contents of item " + number));
}

// An empty list of kept versions means that not even the current one survives, so the call acts as
// a removal. Of the content folder only the marker is left.
TEST_F(StoreRemovalTest, ResolvingWithNothingKeptRemovesTheItemAndItsConflicts) {
    const auto file = create("f", root);
    write(file, "a");
    write(file, "b", true);
    db->transaction([&] { db->resolveConflictVersions(file, db->entry(file).version, {}); });
    EXPECT_EQ(errorCaseOf([&] { db->entry(file); }), CommonError::Case::notFound);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM contents WHERE conflict = 1"), 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(contentsPath()), fs::directory_iterator()), 1);
}

TEST_F(StoreRemovalTest, ResolvingWithOneConflictVersionMovesItUnderTheSameName) {
    const auto file = create("report.txt", root);
    write(file, "first");
    write(file, "second", true);  // version 1 is now a conflict
    // Version 1 is a conflict and the current version 2 is not kept. The item is therefore removed
    // and the kept bytes go to a new item, which can take the name report.txt because the old one
    // has given it up.
    db->transaction([&] { db->resolveConflictVersions(file, db->entry(file).version, {1}); });
    EXPECT_EQ(liveNames(root), (std::vector<std::string>{db->entry(root).name, "report.txt"}));
    const auto kept = db->entry("report.txt", root);
    ASSERT_TRUE(kept);
    // The kept bytes live under a new identifier, where they are content version 1 again.
    EXPECT_NE(kept->identifier, file);
    EXPECT_EQ(db->contents(kept->identifier, 1).toString(), "first");
    EXPECT_EQ(errorCaseOf([&] { db->entry(file); }), CommonError::Case::notFound);
}

TEST_F(StoreRemovalTest, ResolvingWithTwoVersionsKeepsTheItemAndNamesTheCopy) {
    using Case = std::tuple<std::string, std::string, std::string, std::string>;  // name, originator, prefix, suffix
    // The copy's name puts originator and date before the extension. A name without an extension
    // ends in a plain ".", and in the third case "Lab/Desk: 2" becomes "Lab-Desk. 2", with "/"
    // turned into "-" and ":" into ".".
    for (const auto& [name, originator, prefix, suffix] :
         std::vector<Case>{{"report.txt", "Studio Mac", "report (Studio Mac) at ", ".txt"},
                           {"README", "Studio Mac", "README (Studio Mac) at ", "."},
                           {"plan.txt", "Lab/Desk: 2", "plan (Lab-Desk. 2) at ", ".txt"}}) {
        const auto file = create(name, root);
        // Calls replaceContents directly because write() names "Tester" as originator, and the
        // copy's name is built from the originator of the conflict version.
        db->transaction([&] {
            return db->replaceContents(file, 0, ItemContent::bytes(bytes("mine")), Fork::data, originator,
                                       OtherRevisions::dropped);
        });
        write(file, "theirs", true);
        // Version 1 is a conflict now; version 2 is current.
        const auto before = db->entry(file);
        const auto rank = rankOf(file);
        // Version 2 is current and stays in the item, while version 1 moves to a copy. The item's
        // own metadata version and rank rise too, so its change shows.
        db->transaction([&] { db->resolveConflictVersions(file, before.version, {2, 1}); });
        const auto after = db->entry(file);
        EXPECT_EQ(after.version.metadata, before.version.metadata + 1);
        EXPECT_GT(rankOf(file), rank);
        // The copy is found by prefix and suffix, which leaves the date text between them open.
        std::optional<Entry> copy;
        for (const auto& e : db->childItems(root, 0, Depth::children, 100).entries)
            if (e.name.starts_with(prefix)) copy = e;
        ASSERT_TRUE(copy) << name;
        EXPECT_TRUE(copy->name.ends_with(suffix)) << copy->name;
        // Neither the originator nor the date text puts a "/" or ":" into the name.
        EXPECT_EQ(copy->name.find('/'), std::string::npos) << copy->name;
        EXPECT_EQ(copy->name.find(':'), std::string::npos) << copy->name;
        EXPECT_EQ(db->contents(copy->identifier, 1).toString(), "mine");
        // An absent count and a count of 0 both mean that no conflict is left.
        EXPECT_EQ(after.userInfo->conflictCount.value_or(0), 0);
    }
}

TEST_F(StoreRemovalTest, ResolvedCopiesNeverShareANameWithALiveSibling) {
    // Two conflict versions from the same originator at the same moment would get the same name.
    const auto file = create("a.txt", root);
    write(file, "one");
    write(file, "two", true);
    write(file, "three", true);
    // The current version is 3, so both kept versions become copies. The clock is not advanced
    // between the writes, which gives both the same originator and moment.
    db->transaction([&] { db->resolveConflictVersions(file, db->entry(file).version, {1, 2}); });
    auto names = liveNames(root);
    // Sorting puts equal names side by side, which adjacent_find needs to see a duplicate.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    EXPECT_EQ(names.size(), 3u);  // the root, and two copies; the item itself was not kept
}

TEST_F(StoreRemovalTest, ResolvingSkipsMissingVersionsAndChecksTheBase) {
    const auto file = create("f", root);
    write(file, "x");
    write(file, "y", true);  // version 1 is a conflict now
    // The current content version is 2, so base 0 is refused although the list of kept versions is
    // valid.
    EXPECT_EQ(errorCaseOf([&] { db->transaction([&] { db->resolveConflictVersions(file, Version{0, 0}, {2}); }); }),
              CommonError::Case::wrongRevision);
    // Version 77 does not exist and is passed over without an error. Version 2 is the current one,
    // so no copy is made.
    db->transaction([&] { db->resolveConflictVersions(file, db->entry(file).version, {2, 77}); });
    EXPECT_EQ(read(file), "y");
    // The item stays; its conflict row that nobody kept is gone with its file.
    EXPECT_EQ(db->conflictVersions(file).size(), 1u);
    EXPECT_EQ(std::distance(fs::directory_iterator(contentsPath()), fs::directory_iterator()), 2);  // + the marker
}

// A chain of 100,000 folders is removed in one recursive removal on a thread like a backend's
// queue: the walk holds its path in memory, not on the thread's stack.
TEST_F(StoreRemovalTest, AVeryDeepTreeIsRemovedWithoutRecursion) {
    constexpr std::int64_t depth = 100'000;
    // Identifiers and ranks continue after the highest ones in use, so the inserted rows collide
    // with none.
    const std::int64_t first = scalar("SELECT MAX(id) FROM items") + 1;
    const std::int64_t rank = scalar("SELECT MAX(rank) FROM items") + 1;
    {
        SQLite::Database raw(dbPath().string(), SQLite::OPEN_READWRITE);
        // One statement writes the whole chain, n running from 0 to depth - 1. Row n gets id first
        // + n and the parent first + n - 1, except row 0, which hangs under the root. Row 1, for
        // example, has id first + 1 and parent first.
        SQLite::Statement insert(raw,
                                 "INSERT INTO items (id, name, parent, rank, type) "
                                 "WITH RECURSIVE chain(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM chain WHERE n + 1 < ?) "
                                 "SELECT ? + n, 'level', CASE WHEN n = 0 THEN ? ELSE ? + n - 1 END, "
                                 "? + n, 'folder' FROM chain");
        insert.bind(1, static_cast<int64_t>(depth));
        insert.bind(2, static_cast<int64_t>(first));
        insert.bind(3, static_cast<int64_t>(root.rawValue));
        insert.bind(4, static_cast<int64_t>(first));
        insert.bind(5, static_cast<int64_t>(rank));
        insert.exec();
    }
    // The rows were written past the store, so it is opened anew before they are used.
    reopen();
    const auto deepest = id(first + depth - 1);
    write(deepest, "at the bottom");
    // Above the deepest folder are 99,999 folders of the chain and the root, which makes 100,000.
    ASSERT_EQ(ItemDatabaseTestAccess::parentChainIds(*db, deepest).size(), static_cast<std::size_t>(depth));

    platform::SerialQueue queue("backend for Deep");
    queue.sync([&] { remove(id(first), Version::zero, VersionCheck::checked, RemovalScope::itemAndDescendants); });
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM items WHERE id >= " + std::to_string(first) + " AND deleted = 0"), 0);
    EXPECT_EQ(errorCaseOf([&] { db->entry(deepest); }), CommonError::Case::notFound);
    EXPECT_EQ(db->childItems(root, 0, Depth::children, 10).entries.size(), 1u);  // the root alone: it lists itself
    // The contents row outlives its file, so its number still tells which file has to be gone.
    EXPECT_FALSE(fs::exists(contentsPath() / std::to_string(scalar("SELECT MAX(externalIdentifier) FROM contents"))));
}

}  // namespace
