// Creation and updates: the clash policies, bounce names, stale versions, moves and lookups.
#include "StoreTestSupport.h"

namespace {

using namespace storetest;

// Each test gets an open store that holds one root, and builds its folders and files under it.
// Names must be unique per test only, since nothing is shared between tests but this set-up.
class StoreCreateUpdateTest : public StoreTest {
protected:
    void SetUp() override {
        open();
        root = makeRoot();
    }
    // Runs one updateItem in its own transaction. Without a base, the item's current version is
    // read first, so the version check passes and the test meets only the rule it is about; pass a
    // base to test a stale version. A name, parent, thumbnail or metadata left unset keeps its
    // stored value.
    Entry update(ItemIdentifier item, std::optional<std::string> name, std::optional<ItemIdentifier> parent,
                 NameClashPolicy policy = NameClashPolicy::automatic, std::optional<Version> base = std::nullopt,
                 std::optional<Data> thumb = std::nullopt, std::optional<EntryMetadata> metadata = std::nullopt) {
        const Version version = base ? *base : db->entry(item).version;
        return db->transaction(
            [&] { return db->updateItem(item, version, name, parent, policy, thumb, metadata); });
    }
    // Reads the column straight from the table, so a test can tell a change that took a new rank
    // from one that left the row's rank alone.
    std::int64_t rankOf(ItemIdentifier item) {
        return scalar("SELECT rank FROM items WHERE id = " + std::to_string(item.rawValue));
    }
    ItemIdentifier root;
};

TEST_F(StoreCreateUpdateTest, BounceMovesTheExistingItemAsideKeepingItsRankAndVersions) {
    const auto existing = create("Report.pdf", root);
    write(existing, "old");
    // Taken after the write, so the comparison starts from content version 1 and would notice a
    // bounce that reset it or raised either component.
    const auto before = db->entry(existing);
    const auto rank = rankOf(existing);
    // The capture begins after the set-up, so the lines checked below come from the bouncing
    // creation. Other messages may be captured too, hence the filter on the ball.
    platform::LogCapture capture;
    const auto created = create("Report.pdf", root, EntryType::file, NameClashPolicy::bounce);
    EXPECT_EQ(db->entry(existing).name, "Report 2.pdf");
    EXPECT_EQ(db->entry(existing).version, before.version);
    EXPECT_EQ(rankOf(existing), rank);
    EXPECT_EQ(db->entry(created).name, "Report.pdf");
    const auto lines = capture.records();
    std::vector<std::string> bounces;
    for (const auto& r : lines)
        if (r.message.find("🏀") != std::string::npos) bounces.push_back(r.message);
    EXPECT_EQ(bounces, (std::vector<std::string>{"🏀 bouncing item Report.pdf to Report 2.pdf"}));
}

// "Report 2.pdf" is taken, so the search goes on to "Report 3.pdf". Each name tried gives one
// line, the last skipped candidate first and the original name last, and both lines point to the
// name finally chosen.
TEST_F(StoreCreateUpdateTest, BounceSkipsTakenCandidatesAndLogsThemInReverse) {
    const auto first = create("Report.pdf", root);
    create("Report 2.pdf", root);
    platform::LogCapture capture;
    create("Report.pdf", root, EntryType::file, NameClashPolicy::bounce);
    EXPECT_EQ(db->entry(first).name, "Report 3.pdf");
    std::vector<std::string> bounces;
    for (const auto& r : capture.records())
        if (r.message.find("🏀") != std::string::npos) bounces.push_back(r.message);
    EXPECT_EQ(bounces, (std::vector<std::string>{"🏀 bouncing item Report 2.pdf to Report 3.pdf",
                                                 "🏀 bouncing item Report.pdf to Report 3.pdf"}));
}

// A name at the limit moves aside to a name that still fits: the part before the number is cut.
TEST_F(StoreCreateUpdateTest, BouncedNamesStayWithinTheNameLimit) {
    // The name has 251 + 4 = 255 characters. " 2.pdf" needs 6, so the stem is cut to 249 and the
    // bounced name has 255 characters again.
    const std::string longest = std::string(251, 'r') + ".pdf";
    const auto existing = create(longest, root);
    create(longest, root, EntryType::file, NameClashPolicy::bounce);
    EXPECT_EQ(db->entry(existing).name, std::string(249, 'r') + " 2.pdf");
    // The item created by the first bounce now holds the long name, so it is the one the next
    // bounce moves. The cut name with 2 is already in use, which leads to 3.
    const auto second = *db->entry(longest, root);
    create(longest, root, EntryType::file, NameClashPolicy::bounce);
    EXPECT_EQ(db->entry(second.identifier).name, std::string(249, 'r') + " 3.pdf");
}

TEST_F(StoreCreateUpdateTest, RemovedItemsRootsAndOtherCaseDoNotClash) {
    const auto gone = create("Report.pdf", root);
    // A newly created item is at version zero, so this names the version that the item really has.
    remove(gone, Version::zero);
    EXPECT_NO_THROW(create("Report.pdf", root));
    // Names are compared with case: "report.pdf" and the live "Report.pdf" stand side by side
    // under the same root.
    EXPECT_NO_THROW(create("report.pdf", root));
    // A root that is its own parent carries a name in its own folder without clashing.
    const auto rootName = db->entry(root).name;
    EXPECT_NO_THROW(create(rootName, root));
}

TEST_F(StoreCreateUpdateTest, RefuseAndUseExistingWriteNothing) {
    const auto existing = create("a", root);
    write(existing, "x");
    const auto rank = db->currentRank();
    // Empties the changes announced by the set-up, so that the later check for an empty list
    // speaks only of the two clashing creations.
    takeChanges();
    // Caught by hand because the error's entry matters as well as its case: it must name the item
    // that already holds the name.
    try {
        create("a", root);
        FAIL();
    } catch (const CommonError& error) {
        ASSERT_EQ(error.errorCase(), CommonError::Case::itemExists);
        EXPECT_EQ(error.entry()->identifier, existing);
    }
    // The existing item is handed back with its own version, not that of a new item: one write
    // makes the content component 1, and the metadata component is still 0.
    const auto [item, version] = db->transaction(
        [&] { return db->createItem("a", root, EntryType::file, EntryMetadata::empty, NameClashPolicy::useExisting); });
    EXPECT_EQ(item, existing);
    EXPECT_EQ(version, (Version{1, 0}));
    EXPECT_TRUE(takeChanges().empty());
    EXPECT_EQ(db->currentRank(), rank);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM items WHERE name = 'a'"), 1);
}

TEST_F(StoreCreateUpdateTest, CreationChecksComeInOrder) {
    const auto gone = create("gone", root, EntryType::folder);
    remove(gone, Version::zero);
    create("taken", root);
    struct Case {
        std::string name;
        ItemIdentifier parent;
        CommonError::Case expected;
    };
    // The first row breaks two rules, an empty name and an unknown parent, and shows that the name
    // is checked first. A removed folder counts as not found, just like an id that was never given
    // out. The clash is reported only once the parent is found.
    for (const auto& c : std::vector<Case>{{"", id(987654), CommonError::Case::invalidParameters},
                                           {"x", id(987654), CommonError::Case::notFound},
                                           {"x", gone, CommonError::Case::notFound},
                                           {"taken", root, CommonError::Case::itemExists}})
        EXPECT_EQ(errorCaseOf([&] { create(c.name, c.parent); }), c.expected) << c.name;
}

TEST_F(StoreCreateUpdateTest, UpdateComparesOnlyTheMetadataVersion) {
    const auto file = create("f", root);
    write(file, "content");
    const auto current = db->entry(file);
    // A stale content component is fine.
    const auto updated = update(file, std::string("g"), std::nullopt, NameClashPolicy::automatic,
                                Version{current.version.content - 1, current.version.metadata});
    EXPECT_EQ(updated.name, "g");
    EXPECT_EQ(updated.version.metadata, current.version.metadata + 1);
    EXPECT_EQ(updated.version.content, current.version.content);
    // The earlier snapshot still says metadata 0 while the item is at 1, so it is refused. The
    // error carries the item as it is now, named "g", not as the caller last saw it.
    try {
        update(file, std::string("h"), std::nullopt, NameClashPolicy::automatic, current.version);
        FAIL();
    } catch (const CommonError& error) {
        ASSERT_EQ(error.errorCase(), CommonError::Case::wrongRevision);
        EXPECT_EQ(error.entry()->name, "g");
    }
}

// Automatic decides by type. A folder renamed onto a folder is refused, while a file renamed onto
// a file gets the name and the file that held it moves aside.
TEST_F(StoreCreateUpdateTest, RenameOntoATakenNameUnderAutomatic) {
    const auto a = create("a", root, EntryType::folder);
    create("b", root, EntryType::folder);
    EXPECT_EQ(errorCaseOf([&] { update(a, std::string("b"), std::nullopt); }), CommonError::Case::itemExists);

    const auto x = create("x.txt", root);
    const auto y = create("y.txt", root);
    update(x, std::string("y.txt"), std::nullopt);
    EXPECT_EQ(db->entry(x).name, "y.txt");
    EXPECT_EQ(db->entry(y).name, "y 2.txt");
}

TEST_F(StoreCreateUpdateTest, MovesUnderItselfAreRefused) {
    const auto a = create("a", root, EntryType::folder);
    const auto b = create("b", a, EntryType::folder);
    const auto c = create("c", b, EntryType::folder);
    // The chain is a, b, c, so c lies two levels below a. The check therefore has to walk all the
    // way up from the new parent, not just look at its direct parent.
    EXPECT_EQ(errorCaseOf([&] { update(a, std::nullopt, c); }), CommonError::Case::invalidParameters);
    EXPECT_EQ(errorCaseOf([&] { update(a, std::nullopt, a); }), CommonError::Case::invalidParameters);
    EXPECT_EQ(db->entry(a).parent, root);
    // Moving upwards makes no loop and is allowed. Afterwards b is still below the root, which the
    // refused root move further down relies on.
    EXPECT_NO_THROW(update(c, std::nullopt, root));
    // A root stays its own parent, but never moves under its own descendant.
    EXPECT_NO_THROW(update(root, "renamed", root));
    EXPECT_EQ(errorCaseOf([&] { update(root, std::nullopt, b); }), CommonError::Case::invalidParameters);
    EXPECT_EQ(db->entry(root).parent, root);
    EXPECT_EQ(db->childItems(root, 0, Depth::subtree, 10).entries.size(), 4u);  // the root lists itself
}

TEST_F(StoreCreateUpdateTest, UpdateOutcomesForRanksVersionsAndListeners) {
    const auto a = create("a", root, EntryType::folder);
    const auto b = create("b", root, EntryType::folder);
    const auto file = create("f", a);
    takeChanges();

    auto before = db->entry(file);
    auto rank = db->currentRank();
    // A thumbnail counts as metadata: it raises that component by one and gives the file the very
    // next rank.
    update(file, std::nullopt, std::nullopt, NameClashPolicy::automatic, std::nullopt, bytes("thumb"));
    EXPECT_EQ(db->entry(file).version.metadata, before.version.metadata + 1);
    EXPECT_EQ(rankOf(file), rank + 1);
    // Listeners are told the id of the containing folder, not of the file that changed.
    EXPECT_EQ(takeChanges(), (std::vector<std::int64_t>{a.rawValue}));
    EXPECT_EQ(db->thumbnail(file).toString(), "thumb");

    update(file, std::string("renamed"), std::nullopt);
    EXPECT_EQ(takeChanges(), (std::vector<std::int64_t>{a.rawValue}));

    // A move concerns two folders, so both the one left and the one entered are announced.
    update(file, std::nullopt, b);
    EXPECT_EQ(takeChanges(), (std::vector<std::int64_t>{a.rawValue, b.rawValue}));
    EXPECT_EQ(db->entry(file).parent, b);
}

// The trash is no exception to the automatic rule: a folder that meets a folder of the same name
// is refused, while a file takes the name and the one already in the trash becomes "note 2.txt".
TEST_F(StoreCreateUpdateTest, MovesIntoTheTrashFollowTheClashRule) {
    const auto trash = create(".Trash", root, EntryType::folder);
    create("docs", trash, EntryType::folder);
    const auto docs = create("docs", root, EntryType::folder);
    EXPECT_EQ(errorCaseOf([&] { update(docs, std::nullopt, trash); }), CommonError::Case::itemExists);

    const auto trashed = create("note.txt", trash);
    const auto note = create("note.txt", root);
    update(note, std::nullopt, trash);
    EXPECT_EQ(db->entry(note).parent, trash);
    EXPECT_EQ(db->entry(trashed).name, "note 2.txt");
}

TEST_F(StoreCreateUpdateTest, MetadataMergesAndAnEmptyAttributeSetRemovesTheLastAttribute) {
    const auto file = create("f", root);
    EntryMetadata marked;
    marked.rare.edit().extendedAttributes = std::map<std::string, Data>{{"io.orvale.drive.heart", bytes("true")}};
    update(file, std::nullopt, std::nullopt, NameClashPolicy::automatic, std::nullopt, std::nullopt, marked);
    ASSERT_TRUE(db->entry(file).metadata.rare->extendedAttributes);
    EXPECT_EQ(db->entry(file).metadata.rare->extendedAttributes->size(), 1u);

    // Only the flags are set here. The attribute stored before must survive, since unset fields
    // are merged, not written as empty.
    EntryMetadata flags;
    flags.fileSystemFlags = 6;
    update(file, std::nullopt, std::nullopt, NameClashPolicy::automatic, std::nullopt, std::nullopt, flags);
    EXPECT_EQ(db->entry(file).metadata.fileSystemFlags, 6);
    EXPECT_EQ(db->entry(file).metadata.rare->extendedAttributes->size(), 1u);

    EntryMetadata cleared;
    // An empty map is not the same as an unset one. Unset keeps the stored attributes, as the
    // flags update showed; empty clears them. The flags stay at 6.
    cleared.rare.edit().extendedAttributes = std::map<std::string, Data>{};
    update(file, std::nullopt, std::nullopt, NameClashPolicy::automatic, std::nullopt, std::nullopt, cleared);
    const auto after = db->entry(file).metadata;
    EXPECT_TRUE(!after.rare->extendedAttributes || after.rare->extendedAttributes->empty());
    EXPECT_EQ(after.fileSystemFlags, 6);
}

TEST_F(StoreCreateUpdateTest, LookupsOfLiveItems) {
    const auto trash = create(".Trash", root, EntryType::folder);
    EXPECT_EQ(db->entry(".Trash", root)->identifier, trash);
    db->setSimulatedError(DomainService::SimulatedError{"Test", 7, std::nullopt}, trash,
                          DomainService::SimulatedError::AccessType::read);
    EXPECT_EQ(errorCaseOf([&] { db->entry(trash); }), CommonError::Case::domainError);
    // The error is cleared first, so that the last lookup can fail only because the item is
    // removed.
    db->setSimulatedError(std::nullopt, trash, DomainService::SimulatedError::AccessType::read);
    remove(trash, Version::zero);
    // The two lookups report a missing item differently: by name and parent the result is empty,
    // by id it throws notFound.
    EXPECT_FALSE(db->entry(".Trash", root));
    EXPECT_EQ(errorCaseOf([&] { db->entry(trash); }), CommonError::Case::notFound);
}

TEST_F(StoreCreateUpdateTest, ValuesFromRequestsNeverBecomeSql) {
    // The quote would end a string literal if the name were pasted into a statement. Bound as a
    // value it is an ordinary name, found again unchanged.
    const std::string hostile = "x'); DROP TABLE items; --";
    const auto item = create(hostile, root);
    EXPECT_EQ(db->entry(hostile, root)->identifier, item);
    // The name has no extension, so the number goes at its very end.
    EXPECT_EQ(db->uniqueName(hostile, root), hostile + " 2");
    // Two entries: the item and the root, which lists itself.
    EXPECT_EQ(db->childItems(root, 0, Depth::subtree, 10).entries.size(), 2u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'items'"), 1);
}

}  // namespace
