// Listings by row id and by rank, entries from rows, clash outcomes, touch and the rank that is
// answered while another thread's change is in flight.
#include "StoreTestSupport.h"

#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

namespace {

using namespace storetest;

// Gives each listing test an open store with one root. The clash table tests derive from this
// class and so start from the same state.
class StoreListingTest : public StoreTest {
protected:
    void SetUp() override {
        open();
        root = makeRoot();
    }
    // Keeps the listing's order, so comparing the result checks the order as well as the names.
    static std::vector<std::string> names(const std::vector<Entry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.name);
        return out;
    }
    ItemIdentifier root;
};

TEST_F(StoreListingTest, EmptyFolderGivesOneEmptyPage) {
    const auto folder = create("empty", root, EntryType::folder);
    const auto page = db->childItems(folder, 0, Depth::children, 10);
    EXPECT_TRUE(page.entries.empty());
    // An empty page answers 0, not the anchor it was asked with. A caller must look at done before
    // it takes lastRowId as the next anchor, or it would start over.
    EXPECT_EQ(page.lastRowId, 0);
    EXPECT_TRUE(page.done);
}

TEST_F(StoreListingTest, FolderPagesResumeAfterTheLastRowId) {
    const auto folder = create("f", root, EntryType::folder);
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(create("c" + std::to_string(i), folder).rawValue);

    std::vector<std::size_t> sizes;
    std::vector<std::int64_t> anchors;
    std::int64_t anchor = 0;
    // Five children at two per page give 2, 2, 1 and 0 entries. The short third page is not marked
    // done; only the empty one after it is. The loop leaves before copying that page's 0 into the
    // anchor, which would list the folder from the beginning again.
    for (;;) {
        auto page = db->childItems(folder, anchor, Depth::children, 2);
        sizes.push_back(page.entries.size());
        anchors.push_back(page.lastRowId);
        if (page.done) break;
        anchor = page.lastRowId;
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1, 0}));
    EXPECT_EQ(anchors, (std::vector<std::int64_t>{ids[1], ids[3], ids[4], 0}));
}

TEST_F(StoreListingTest, PageSizeBelowOneMeansTheDefault) {
    const auto folder = create("f", root, EntryType::folder);
    for (int i = 0; i < 3; ++i) create("c" + std::to_string(i), folder);
    // Handed to SQL as it stands, a limit of 0 would return no rows. Both values must give all
    // three children, in the listing by row id and in the one by rank.
    for (std::int64_t limit : {0, -1}) {
        EXPECT_EQ(db->childItems(folder, 0, Depth::children, limit).entries.size(), 3u) << limit;
        EXPECT_EQ(db->changedItems(folder, 0, Depth::children, limit).entries.size(), 3u) << limit;
    }
}

// A root is its own parent, so a search for rows whose parent is the root finds the root too. It
// was created first and has the lower id, so it comes before the child, whatever the depth.
TEST_F(StoreListingTest, RootMatchesItsOwnListings) {
    const auto child = create("child", root);
    for (bool recursive : {false, true}) {
        const auto page = db->childItems(root, 0, recursive ? Depth::subtree : Depth::children, 100);
        ASSERT_EQ(page.entries.size(), 2u) << recursive;
        EXPECT_EQ(page.entries[0].identifier, root);
        EXPECT_EQ(page.entries[1].identifier, child);
    }
}

// The tree is a with b and d below it, and c below b. The order is b, c, d because ids follow
// creation: depth plays no part, although c lies deeper than d. The folder asked about is not in
// its own listing, and neither is anything below its sibling.
TEST_F(StoreListingTest, RecursiveListingCoversTheSubtreeInIdOrder) {
    const auto a = create("a", root, EntryType::folder);
    const auto b = create("b", a, EntryType::folder);
    const auto other = create("other", root, EntryType::folder);
    const auto c = create("c", b);
    const auto d = create("d", a);
    create("elsewhere", other);
    const auto page = db->childItems(a, 0, Depth::subtree, 100);
    std::vector<ItemIdentifier> ids;
    for (const auto& e : page.entries) ids.push_back(e.identifier);
    EXPECT_EQ(ids, (std::vector<ItemIdentifier>{b, c, d}));
    EXPECT_EQ(names(db->childItems(a, 0, Depth::children, 100).entries), (std::vector<std::string>{"b", "d"}));
}

TEST_F(StoreListingTest, ChangeListingReportsTombstonesFolderListingSkipsThem) {
    const auto folder = create("f", root, EntryType::folder);
    const auto keep = create("keep", folder);
    const auto gone = create("gone", folder);
    // Taken between the creations and the removal, so that the removal is the only change in this
    // folder that the listing can report.
    const std::int64_t anchor = db->currentRank();
    remove(gone, Version::zero);

    EXPECT_EQ(names(db->childItems(folder, 0, Depth::children, 100).entries), (std::vector<std::string>{"keep"}));
    const auto changes = db->changedItems(folder, anchor, Depth::children, 100);
    ASSERT_EQ(changes.entries.size(), 1u);
    EXPECT_EQ(changes.entries[0].identifier, gone);
    EXPECT_TRUE(changes.entries[0].deleted);
    EXPECT_TRUE(changes.nonEmpty);
    // A page with entries answers the rank of its last entry, which is where the next call
    // resumes.
    EXPECT_EQ(changes.newAnchor, scalar("SELECT rank FROM items WHERE id = " + std::to_string(gone.rawValue)));
    (void)keep;

    // Paging on: the next page is empty and carries the current rank.
    const auto next = db->changedItems(folder, changes.newAnchor, Depth::children, 100);
    EXPECT_TRUE(next.entries.empty());
    EXPECT_FALSE(next.nonEmpty);
    EXPECT_EQ(next.newAnchor, db->currentRank());
}

// A row keeps only its latest rank. From anchor r, the touches give x r+1, y r+2 and x r+3, so x
// is listed once, after y, and its first touch leaves no trace. With a limit of 1, each page's
// newAnchor leads to the next.
TEST_F(StoreListingTest, ChangePagesFollowRankOrder) {
    const auto folder = create("f", root, EntryType::folder);
    const auto x = create("x", folder);
    const auto y = create("y", folder);
    const std::int64_t anchor = db->currentRank();
    db->touch({x}, Announce::item);  // x now changed after y
    db->touch({y}, Announce::item);
    db->touch({x}, Announce::item);
    auto page = db->changedItems(folder, anchor, Depth::subtree, 1);
    ASSERT_EQ(page.entries.size(), 1u);
    EXPECT_EQ(page.entries[0].identifier, y);
    page = db->changedItems(folder, page.newAnchor, Depth::subtree, 1);
    ASSERT_EQ(page.entries.size(), 1u);
    EXPECT_EQ(page.entries[0].identifier, x);
    EXPECT_EQ(page.newAnchor, db->currentRank());
}

// Each touch takes one rank, so two calls raise the current rank by 2. The second argument decides
// only whose id listeners receive: first the file's own, then that of its folder.
TEST_F(StoreListingTest, TouchGivesNewRanksAndTellsItemOrParent) {
    const auto folder = create("f", root, EntryType::folder);
    const auto file = create("x", folder);
    takeChanges();
    const auto before = db->currentRank();
    db->touch({file}, Announce::item);
    db->touch({file}, Announce::parent);
    EXPECT_EQ(db->currentRank(), before + 2);
    EXPECT_EQ(takeChanges(), (std::vector<std::int64_t>{file.rawValue, folder.rawValue}));
    EXPECT_EQ(errorCaseOf([&] { db->touch({id(99999)}, Announce::item); }), CommonError::Case::notFound);
}

TEST_F(StoreListingTest, CreationGivesParentAndChildConsecutiveRanks) {
    const auto r = db->currentRank();
    const auto [item, version] =
        db->transaction([&] { return db->createItem("x", root, EntryType::file, EntryMetadata::empty, NameClashPolicy::refuse); });
    EXPECT_EQ(version, Version::zero);
    // Creating a child changes its parent as well. The parent takes r+1 and the child r+2, so the
    // new item is the last one in rank order.
    EXPECT_EQ(scalar("SELECT rank FROM items WHERE id = " + std::to_string(root.rawValue)), r + 1);
    EXPECT_EQ(scalar("SELECT rank FROM items WHERE id = " + std::to_string(item.rawValue)), r + 2);
}

TEST_F(StoreListingTest, EntriesCarryChildCountsQuotaAndUserInfo) {
    const auto folder = create("f", root, EntryType::folder);
    create("a", folder);
    create("b", folder);
    const auto gone = create("c", folder);
    remove(gone, Version::zero);
    // Three children were created and one removed. The tombstone still has a row but is not
    // counted, which leaves 2.
    EXPECT_EQ(db->entry(folder).childCount, 2);
    const auto file = create("file", root);
    EXPECT_FALSE(db->entry(file).childCount);
    // A root has no child count, although it is a folder with children; a file has none either.
    // Unset here is different from 0, which an empty folder reports.
    EXPECT_FALSE(db->entry(root).childCount);
    // User info is present even when it has nothing to say, so callers see an empty object, not a
    // missing one.
    EXPECT_TRUE(db->entry(file).userInfo->isEmpty());
    EXPECT_EQ(db->entry(file).size, 0);

    // Current content without conflicts, locks or quota: user info stays empty.
    write(file, "hello");
    EXPECT_EQ(db->entry(file).size, 5);
    EXPECT_TRUE(db->entry(file).userInfo->isEmpty());

    // A lock brings a conflict count of 0 and the originator.
    db->pingLock(file, 1, "Locker");
    auto info = db->entry(file).userInfo;
    // The count is now 0 where it was unset before: without a lock or a conflict, the field is
    // left out altogether.
    EXPECT_EQ(info->conflictCount, 0);
    EXPECT_EQ(info->implicitLockOwner, "Locker");
    EXPECT_EQ(info->originatorName, "Tester");

    // The root shows the quota.
    settings->setAccountQuota(1000);
    const auto rootInfo = db->entry(root).userInfo;
    EXPECT_EQ(rootInfo->quotaTotal, "1000");
    // The five bytes of "hello" are the only content stored, so 1000 - 5 = 995 remain. Both values
    // are text.
    EXPECT_EQ(rootInfo->quotaRemaining, "995");
    EXPECT_FALSE(rootInfo->conflictCount);
}

// A page's child counts come from one pass over the table, kept between listings: every change,
// the store's own (inside its transaction too) or another connection's, shows in the next page.
TEST_F(StoreListingTest, ChildCountsOfAPageFollowEveryChange) {
    const auto parent = create("parent", root, EntryType::folder);
    const auto full = create("full", parent, EntryType::folder);
    const auto empty = create("empty", parent, EntryType::folder);
    create("a", full);
    const auto b = create("b", full);
    // Lists afresh at each call and keeps only the counts, so the same lambda can be used between
    // changes and inside a transaction.
    const auto counts = [&] {
        std::map<std::string, std::optional<std::int64_t>> out;
        for (const auto& entry : db->childItems(parent, 0, Depth::children, 100).entries)
            out[entry.name] = entry.childCount;
        return out;
    };
    using Counts = std::map<std::string, std::optional<std::int64_t>>;
    EXPECT_EQ(counts(), (Counts{{"empty", 0}, {"full", 2}}));
    // Asked again with nothing changed in between, so that an answer from the kept counts is
    // checked too.
    EXPECT_EQ(counts(), (Counts{{"empty", 0}, {"full", 2}}));

    create("c", empty);
    EXPECT_EQ(counts(), (Counts{{"empty", 1}, {"full", 2}}));
    remove(b, Version::zero, VersionCheck::forced, RemovalScope::item);
    EXPECT_EQ(counts(), (Counts{{"empty", 1}, {"full", 1}}));
    // The counts must follow rows that are not yet committed: full goes from 1 to 2 after "d" and
    // to 3 after "e", while the transaction is still open.
    db->transaction([&] {
        db->createItem("d", full, EntryType::file, EntryMetadata::empty, NameClashPolicy::refuse);
        EXPECT_EQ(counts(), (Counts{{"empty", 1}, {"full", 2}}));
        db->createItem("e", full, EntryType::file, EntryMetadata::empty, NameClashPolicy::refuse);
        EXPECT_EQ(counts(), (Counts{{"empty", 1}, {"full", 3}}));
    });
    {
        // This insert goes past the store through a second connection, so no code of the store
        // runs that could note the change. The next page must still show 2 for empty. The block
        // closes the connection before the counts are read.
        SQLite::Database raw(dbPath().string(), SQLite::OPEN_READWRITE);
        SQLite::Statement insert(raw, "INSERT INTO items (name, parent, rank, type) VALUES ('x', ?, 1000, 'file')");
        insert.bind(1, static_cast<int64_t>(empty.rawValue));
        insert.exec();
    }
    EXPECT_EQ(counts(), (Counts{{"empty", 2}, {"full", 3}}));
}

// Writes made with the flag keep the earlier revision beside the new one. After v3, v1 and v2
// remain as conflicts, so the count is 2 and not the 3 revisions there are.
TEST_F(StoreListingTest, TwoConflictRowsAndTheOwnerOfTheEarliestLock) {
    const auto file = create("file", root);
    write(file, "v1");
    write(file, "v2", true);
    write(file, "v3", true);
    const auto info = db->entry(file).userInfo;
    EXPECT_EQ(info->conflictCount, 2);
    EXPECT_EQ(info->originatorName, "Tester");

    db->pingLock(file, 1, "Late");
    // The clock goes back five seconds, so the lock set second has the earlier time. The owner
    // shown must follow the time, not the order in which the locks were made.
    clock->advance(std::chrono::seconds(-5));
    db->pingLock(file, 2, "Early");
    EXPECT_EQ(db->entry(file).userInfo->implicitLockOwner, "Early");
}

TEST_F(StoreListingTest, SymlinkTargetOnlyWhenLiveAndUtf8) {
    const auto link = create("link", root, EntryType::symlink);
    write(link, "/target/path");
    EXPECT_EQ(db->entry(link).userInfo->symlinkTargetPath, "/target/path");
    const auto bad = create("bad", root, EntryType::symlink);
    // These two bytes are never valid in UTF-8. The path cannot be given as text, so the field is
    // left unset and the entry can still be read.
    write(bad, std::string("\xff\xfe", 2));
    EXPECT_FALSE(db->entry(bad).userInfo->symlinkTargetPath);
    // The write raised the content version, so the current version is read here; zero would no
    // longer match.
    remove(link, db->entry(link).version);
    // Removed items appear only in the listing by rank, so the tombstone is looked for there, from
    // anchor 0 and with room for every row.
    const auto page = db->changedItems(root, 0, Depth::children, 1000);
    const auto tombstone = std::find_if(page.entries.begin(), page.entries.end(),
                                        [&](const Entry& e) { return e.identifier == link; });
    ASSERT_NE(tombstone, page.entries.end());
    EXPECT_TRUE(tombstone->deleted);
    EXPECT_FALSE(tombstone->userInfo->symlinkTargetPath);
}

// One row of the table below: two items of the same name meet in a folder, and expected is the
// policy that the automatic choice should come to.
struct ClashCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* label;
    EntryType existing;
    EntryType incoming;
    const char* folderName;  // the existing item's folder (under the root)
    // True when an existing item is renamed or moved onto the name, false when a new item is
    // created with it.
    bool forUpdate;
    NameClashPolicy expected;
};

class StoreClashOutcomeTest : public StoreListingTest, public ::testing::WithParamInterface<ClashCase> {};

// Asks only for the decision. No second item is created, so a row tests the choice by itself and
// not the bounce or refusal that would follow from it.
TEST_P(StoreClashOutcomeTest, FollowsTheTable) {
    const auto& c = GetParam();
    const auto folder = create(c.folderName, root, EntryType::folder);
    const auto existing = create("x", folder, c.existing);
    EXPECT_EQ(db->collisionOutcome(db->entry(existing), c.incoming,
                                   c.forUpdate ? ItemDatabase::ClashCase::update : ItemDatabase::ClashCase::creation),
              c.expected);
}

// Different types always bounce here. Two folders are shared on creation but refused on update,
// since the moved folder cannot become the other one. Two files bounce, except when created in
// ".hidden", where the existing one is used. ".Trash" also starts with a dot, yet files created
// there bounce as in "docs".
INSTANTIATE_TEST_SUITE_P(
    Outcomes, StoreClashOutcomeTest,
    ::testing::Values(
        ClashCase{"typeMismatchCreate", EntryType::file, EntryType::folder, "docs", false, NameClashPolicy::bounce},
        ClashCase{"typeMismatchUpdate", EntryType::folder, EntryType::file, "docs", true, NameClashPolicy::bounce},
        ClashCase{"folderCreate", EntryType::folder, EntryType::folder, "docs", false, NameClashPolicy::useExisting},
        ClashCase{"folderUpdate", EntryType::folder, EntryType::folder, "docs", true, NameClashPolicy::refuse},
        ClashCase{"symlinkCreate", EntryType::symlink, EntryType::symlink, "docs", false, NameClashPolicy::useExisting},
        ClashCase{"aliasUpdate", EntryType::alias, EntryType::alias, "docs", true, NameClashPolicy::bounce},
        ClashCase{"fileCreate", EntryType::file, EntryType::file, "docs", false, NameClashPolicy::bounce},
        ClashCase{"fileUpdate", EntryType::file, EntryType::file, "docs", true, NameClashPolicy::bounce},
        ClashCase{"fileInTrashCreate", EntryType::file, EntryType::file, ".Trash", false, NameClashPolicy::bounce},
        ClashCase{"fileInHiddenCreate", EntryType::file, EntryType::file, ".hidden", false,
                  NameClashPolicy::useExisting},
        ClashCase{"fileInHiddenUpdate", EntryType::file, EntryType::file, ".hidden", true, NameClashPolicy::bounce}),
    [](const auto& info) { return std::string(info.param.label); });

// Both lists run from the root downwards, but the first ends with the item itself and the second
// with its parent. The root is its own parent, so the walk has to stop there; it appears once in
// each list.
TEST_F(StoreListingTest, AncestorRowsRunFromTheTopToTheItem) {
    const auto a = create("a", root, EntryType::folder);
    const auto b = create("b", a, EntryType::folder);
    const auto c = create("c", b);
    EXPECT_EQ(ItemDatabaseTestAccess::ancestorIds(*db, c),
              (std::vector<std::int64_t>{root.rawValue, a.rawValue, b.rawValue, c.rawValue}));
    EXPECT_EQ(ItemDatabaseTestAccess::parentChainIds(*db, c),
              (std::vector<std::int64_t>{root.rawValue, a.rawValue, b.rawValue}));
}

TEST_F(StoreListingTest, AllRootsAndConflictVersions) {
    // A second account has a root of its own in the same database. The roots come back in the
    // order in which they were made.
    const auto other = db->setAccountRoot("other-account", "Other", std::nullopt).identifier;
    std::vector<ItemIdentifier> roots;
    for (const auto& e : db->allRoots()) roots.push_back(e.identifier);
    EXPECT_EQ(roots, (std::vector<ItemIdentifier>{root, other}));

    const auto file = create("f", root);
    write(file, "one");
    write(file, "two", true);
    // The list holds every revision, not just the conflicts. "one" was replaced and is now marked
    // as a conflict, while "two" is the current content, with version 2 based on version 1.
    const auto versions = db->conflictVersions(file);
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_TRUE(versions[0].conflict);
    EXPECT_EQ(versions[0].contentVersion, 1);
    EXPECT_FALSE(versions[1].conflict);
    EXPECT_EQ(versions[1].contentVersion, 2);
    EXPECT_EQ(versions[1].baseVersion, 1);
    EXPECT_EQ(versions[1].date, DomainService::Date::fromTimePoint(clock->now()));
}

// A rank handed out inside another thread's open transaction is not answered before its row is
// committed: a client that listed changes up to the answered rank would otherwise miss that row.
// The answer does not wait for the transaction either: it is the last committed rank.
TEST_F(StoreListingTest, CurrentRankNeverRunsAheadOfCommittedRows) {
    const std::int64_t committed = db->currentRank();
    // Two signals fix the order of the threads. The writer reports that its rank is taken, then
    // holds its transaction open until the test lets it commit. The question in between is thus
    // certain to fall inside the open transaction.
    std::promise<void> ranksTaken;
    std::promise<void> mayCommit;
    std::shared_future<void> commit = mayCommit.get_future().share();
    std::atomic<std::int64_t> inFlightRank{0};
    std::thread writer([&] {
        db->transaction([&] {
            db->createItem("in-flight", root, EntryType::file, EntryMetadata::empty, NameClashPolicy::refuse);
            // Read inside the writer's transaction, where its own uncommitted rank is visible.
            // This is the value that other threads must not be given yet.
            inFlightRank = db->currentMaximumRank();
            ranksTaken.set_value();
            commit.wait();
        });
    });
    ranksTaken.get_future().wait();
    // Asked from a thread of its own, so that a call that blocks shows up as a timeout instead of
    // hanging the test.
    auto answered = std::async(std::launch::async, [&] { return db->currentRank(); });
    const bool prompt = answered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Must come before the assertion on prompt. A failed ASSERT returns from the test at once, and
    // destroying a writer that is still joinable would end the process, while the writer itself
    // would wait for a signal that never comes.
    mayCommit.set_value();
    writer.join();
    ASSERT_TRUE(prompt) << "currentRank waited for another thread's transaction";
    // The question was asked before the commit, so the answer is the old rank, even though the
    // result is fetched after it.
    EXPECT_EQ(answered.get(), committed);
    EXPECT_GT(inFlightRank.load(), committed);

    // Once committed, the rank is answered and the change is listed after the old answer.
    EXPECT_EQ(db->currentRank(), inFlightRank.load());
    const auto changes = db->changedItems(root, committed, Depth::children, 100);
    // The creation changed the root as well as the new item. The item took the later of the two
    // ranks, so it is the last entry.
    ASSERT_FALSE(changes.entries.empty());
    EXPECT_EQ(changes.entries.back().name, "in-flight");
}

// Changes that fail take no rank: the rank a client holds is never given to a later change, not
// even after a restart.
TEST_F(StoreListingTest, RanksOfFailedChangesAreNeverAnsweredNorReused) {
    const auto folder = db->transaction(
        [&] { return db->createItem("folder", root, EntryType::folder, EntryMetadata::empty, NameClashPolicy::refuse); }).first;
    const auto doc = db->transaction(
        [&] { return db->createItem("doc", folder, EntryType::file, EntryMetadata::empty, NameClashPolicy::refuse); }).first;
    // The rank that a client would now hold. Everything up to the restart must leave it as it is.
    const std::int64_t answered = db->currentRank();

    // Locks of an unknown item; a recursive removal stopped by an error on a descendant; a
    // resource fork, which changes no rank of its own.
    const ItemIdentifier unknown(999'999);
    EXPECT_THROW(db->removeLocks(unknown, 1, false), CommonError);
    EXPECT_THROW(db->removeLocks(unknown, std::nullopt, true), CommonError);
    EXPECT_THROW(db->pingLock(unknown, 1, "Alice"), CommonError);
    // The error sits on the child while the removal starts at its folder. The removal must fail as
    // a whole: both names are looked up again below.
    db->setSimulatedError(DomainService::SimulatedError{"Sim", 5, std::nullopt}, doc,
                          DomainService::SimulatedError::AccessType::write);
    EXPECT_THROW(remove(folder, Version::zero, VersionCheck::checked, RemovalScope::itemAndDescendants), CommonError);
    // This change succeeds, unlike the others, so it shows that an unchanged rank does not come
    // from a rollback alone.
    db->transaction([&] {
        db->replaceContents(doc, 0, ItemContent::bytes(bytes("fork")), Fork::resourceFork, "Tester",
                            OtherRevisions::dropped);
    });
    EXPECT_EQ(db->currentRank(), answered);
    // Checked next to currentRank because the two can differ: this one also sees ranks taken in an
    // open transaction.
    EXPECT_EQ(db->currentMaximumRank(), answered);
    EXPECT_TRUE(db->allLocks().empty());
    EXPECT_EQ(db->entry(doc).name, "doc");
    EXPECT_EQ(db->entry(folder).name, "folder");

    // After a restart the next change still comes after the answered rank.
    reopen();
    EXPECT_EQ(db->currentRank(), answered);
    // Clears the write error on the document so that the rename can go through.
    db->setSimulatedError(std::nullopt, doc, DomainService::SimulatedError::AccessType::write);
    db->transaction([&] {
        return db->updateItem(doc, db->entry(doc).version, "renamed", std::nullopt, NameClashPolicy::automatic,
                              std::nullopt, std::nullopt);
    });
    const auto changes = db->changedItems(folder, answered, Depth::children, 100);
    // The rename is the only change after the answered rank. Had it been given that rank or a
    // lower one, this client would never see it.
    ASSERT_EQ(changes.entries.size(), 1u);
    EXPECT_EQ(changes.entries[0].name, "renamed");
    EXPECT_GT(changes.newAnchor, answered);
}

}  // namespace

namespace {

using namespace storetest;

// Has no set-up of its own: each test opens the store and makes its root itself.
class StoreTransactionTest : public StoreTest {};

TEST_F(StoreTransactionTest, ErrorsRollBackAndNestingIsRefusedWithoutEndingTheOuter) {
    open();
    const auto root = makeRoot();
    // The item is created before the exception is thrown, so there is something to undo. The
    // caller gets the same exception, not a wrapped one.
    EXPECT_THROW(db->transaction([&] {
        db->createItem("rolled back", root, EntryType::file, EntryMetadata::empty, NameClashPolicy::refuse);
        throw std::runtime_error("fail");
    }),
                 std::runtime_error);
    EXPECT_FALSE(db->entry("rolled back", root));
    EXPECT_FALSE(db->inTransaction());

    db->transaction([&] {
        db->createItem("outer", root, EntryType::file, EntryMetadata::empty, NameClashPolicy::refuse);
        EXPECT_TRUE(db->inTransaction());
        // The refusal is caught inside the outer callback, which then carries on. If it had ended
        // the outer transaction, "outer" would be lost and the next creation would be refused for
        // want of a transaction.
        EXPECT_THROW(db->transaction([] {}), std::logic_error);
        db->createItem("still outer", root, EntryType::file, EntryMetadata::empty, NameClashPolicy::refuse);
    });
    EXPECT_TRUE(db->entry("outer", root));
    EXPECT_TRUE(db->entry("still outer", root));
}

}  // namespace

namespace {

using namespace storetest;

// The changes that belong inside a caller's transaction refuse to run outside one.
TEST_F(StoreTransactionTest, ChangesOutsideATransactionAreRefusedAndChangeNothing) {
    open();
    const auto root = makeRoot();
    const auto file = create("file", root);
    write(file, "one");
    const auto rank = db->currentRank();
    const auto entry = db->entry(file);
    // Each change is kept with its name, which the checks print when they fail. Except for the
    // missing transaction the calls are in order: they use the current version and a live file.
    const std::vector<std::pair<const char*, std::function<void()>>> changes{
        {"createItem",
         [&] { db->createItem("new", root, EntryType::file, EntryMetadata::empty, NameClashPolicy::refuse); }},
        {"updateItem",
         [&] {
             db->updateItem(file, entry.version, "renamed", std::nullopt, NameClashPolicy::automatic, std::nullopt,
                            std::nullopt);
         }},
        {"replaceContents",
         [&] {
             db->replaceContents(file, entry.version.content, ItemContent::bytes(bytes("two")),
                                 Fork::data, "Tester", OtherRevisions::dropped);
         }},
        {"removeItem",
         [&] { db->removeItem(file, entry.version, VersionCheck::forced, RemovalScope::item); }},
        {"resolveConflictVersions", [&] { db->resolveConflictVersions(file, entry.version, {}); }},
    };
    // All the changes work on the same file, one after another. Comparing the whole entry and the
    // content after each one makes sure that the next starts from the same state and that a
    // failure is put down to the right call.
    for (const auto& [name, change] : changes) {
        EXPECT_THROW(change(), std::logic_error) << name;
        EXPECT_EQ(db->currentRank(), rank) << name;
        EXPECT_EQ(db->entry(file), entry) << name;
        EXPECT_FALSE(db->entry("new", root)) << name;
        EXPECT_EQ(read(file), "one") << name;
    }
}

// SQLite's failures and rows that break the schema come out as the store's own errors.
TEST_F(StoreTransactionTest, FailuresComeOutAsStoreErrors) {
    open();
    const auto root = makeRoot();
    const auto file = create("file", root);
    {
        SQLite::Database raw(dbPath().string(), SQLite::OPEN_READWRITE);
        // The trigger makes SQLite itself reject an insert with this one name, in the middle of an
        // otherwise valid creation. Other names are not affected.
        raw.exec("CREATE TRIGGER refuse_new BEFORE INSERT ON items WHEN NEW.name = 'refused' "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END");
        // Puts in a type that the store cannot turn into an EntryType, so reading the row fails
        // although the query succeeds.
        raw.exec("UPDATE items SET type = 'no such type' WHERE name = 'file'");
    }
    // Any other exception, and no exception at all, gives nullopt. A raw SQLite error that got
    // through would therefore fail the comparison.
    const auto caseOf = [](const std::function<void()>& f) -> std::optional<itemstore::StoreError::Case> {
        try {
            f();
        } catch (const itemstore::StoreError& error) {
            return error.errorCase();
        } catch (...) {
        }
        return std::nullopt;
    };
    EXPECT_EQ(caseOf([&] {
                  db->transaction([&] {
                      db->createItem("refused", root, EntryType::file, EntryMetadata::empty, NameClashPolicy::refuse);
                  });
              }),
              itemstore::StoreError::Case::database);
    // The failed statement must also end the transaction, or the next one would be refused as
    // nested.
    EXPECT_FALSE(db->inTransaction());
    EXPECT_EQ(caseOf([&] { db->entry(file); }), itemstore::StoreError::Case::unreadableRow);
    // One unreadable row makes the whole listing fail. It is not skipped, so a caller never takes
    // a shortened page for a complete one.
    EXPECT_EQ(caseOf([&] { db->childItems(root, 0, Depth::children, 10); }),
              itemstore::StoreError::Case::unreadableRow);
}

class StoreSharedDatabaseTest : public StoreTest {};

// Several backends share the one database from their own threads: every change lands, ranks stay
// unique, and a change listing that follows the answered ranks misses nothing.
TEST_F(StoreSharedDatabaseTest, ConcurrentWritersAndAReader) {
    open();
    const auto root = makeRoot();
    constexpr int writers = 4;
    constexpr int perWriter = 15;
    std::vector<ItemIdentifier> folders;
    for (int w = 0; w < writers; ++w) folders.push_back(create("w" + std::to_string(w), root, EntryType::folder));

    std::atomic<bool> done{false};
    // Filled by the reader alone and looked at by the test only after the reader is joined, so it
    // needs no lock.
    std::set<std::int64_t> seen;
    std::thread reader([&] {
        std::int64_t anchor = 0;
        // Pages on until an empty page comes. The anchor is moved for that page too, and there it
        // is the current rank. A rank answered before its row is committed would carry the anchor
        // past that row, and the final check would find it missing.
        auto drain = [&] {
            for (;;) {
                auto page = db->changedItems(root, anchor, Depth::subtree, 7);
                for (const auto& e : page.entries) seen.insert(e.identifier.rawValue);
                anchor = page.newAnchor;
                if (!page.nonEmpty) break;
            }
        };
        while (!done.load()) drain();
        // One last pass after the flag is seen. Rows committed between the end of the previous
        // pass and the flag would otherwise be missed.
        drain();
    });
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < perWriter; ++i) {
                // Creation and content are two transactions, so other writers can get in between
                // them. The item is new, so the content version to replace is still 0.
                const auto item = db->transaction([&] {
                    return db->createItem("f" + std::to_string(i), folders[w], EntryType::file, EntryMetadata::empty,
                                          NameClashPolicy::refuse)
                        .first;
                });
                db->transaction([&] {
                    return db->replaceContents(item, 0, ItemContent::bytes(bytes("x")), Fork::data, "T",
                                               OtherRevisions::dropped);
                });
            }
        });
    for (auto& t : threads) t.join();
    // Set only after all writers are joined, so the reader's last pass has every change before it.
    done = true;
    reader.join();

    // The root, 4 folders and 4 * 15 = 60 files make 65 entries, well within the limit of 1000.
    EXPECT_EQ(db->childItems(root, 0, Depth::subtree, 1000).entries.size(), 1u + writers + writers * perWriter);
    EXPECT_EQ(scalar("SELECT COUNT(DISTINCT rank) FROM items"), scalar("SELECT COUNT(*) FROM items"));
    // Each file holds the single byte "x", so 60 files use 60 bytes. A lost write would make the
    // sum smaller.
    EXPECT_EQ(db->usedQuota(), writers * perWriter);
    for (const auto& e : db->childItems(root, 0, Depth::subtree, 1000).entries)
        EXPECT_TRUE(seen.count(e.identifier.rawValue)) << e.name;
}

}  // namespace
