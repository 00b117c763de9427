/*
 * Runs a plain domain, one without a tree builder, against a real SQLite store in the test's
 * container. A typical test creates a file, keeps the entry it gets back and passes that entry's
 * version as the base of later calls; an overtaken version leads to a stale answer, a kept
 * conflict or wrongRevision, depending on the operation. Some tests open files.db over a second
 * connection to count rows or to make a step fail. The lock tests move two injected clocks and
 * then wait on the backend's queue, so that expiry work has finished before they look.
 */
#include "BackendTestSupport.h"

#include "Common/DefaultsKeys.h"

#include <SQLiteCpp/Database.h>

namespace backendtest {
namespace {

using namespace DomainService;
using Case = CommonError::Case;

class PlainDomainTest : public BackendTest {
protected:
    // The account must be added first, because makeBackend throws for an identifier it does not
    // know.
    PlainDomainTest() {
        account = addAccount("plain-1", "Plain");
        backend = makeBackend("plain-1");
        root = account.rootEntry.identifier;
    }

    // Goes through the backend's create and not through the database, so the clash, quota and
    // cleanup rules apply. Without a parent the file lands in the root, and by default a name that
    // is taken is refused.
    Entry createFile(const std::string& name, const std::string& bytes, std::optional<ItemIdentifier> parent = {},
                     NameClashChoice onClash = NameClashChoice::refuse) {
        CreateParameter p;
        p.parent = parent.value_or(root);
        p.name = name;
        p.type = EntryType::file;
        p.onClash = onClash;
        p.contentStorageType = ContentStorageType::inline_();
        return backend->create(p, bytes).entry;
    }
    // Asks for no particular version and no range, so it gives the whole of the current contents.
    std::string contents(ItemIdentifier item) { return backend->downloadItem({item, std::nullopt, false, {}}).second.contents(); }

    AccountService::Account account;
    std::shared_ptr<DomainBackend> backend;
    ItemIdentifier root;
};

TEST_F(PlainDomainTest, ConstructionMakesOneTrashFolderAndLabelsTheQueue) {
    EXPECT_EQ(backend->queue().label(), "backend for Plain");
    EXPECT_FALSE(backend->hasTreeBuilder());
    const auto trash = db->entry(backend->trashItemIdentifier());
    EXPECT_EQ(trash.name, ".Trash");
    EXPECT_EQ(trash.parent, root);
    // A second backend on the same store must find the trash folder made by the first and not add
    // another.
    auto again = makeBackend("plain-1");
    EXPECT_EQ(again->trashItemIdentifier(), backend->trashItemIdentifier());
    EXPECT_EQ(again->codingInfo().root, root);
    EXPECT_EQ(again->codingInfo().trash, backend->trashItemIdentifier());

    addAccount("unnamed", "");
    EXPECT_EQ(makeBackend("unnamed")->queue().label(), "backend for ");
    EXPECT_THROW(makeBackend("nobody"), CommonError);
}

TEST_F(PlainDomainTest, CreateClashChoices) {
    const Entry original = createFile("a.txt", "abc");
    struct Row {
        NameClashChoice choice;
        std::string bytes;
        std::optional<Case> error;
        bool sameItem;
    };
    // The rows build on each other. The take-over leaves "take", which is 4 bytes long, and so
    // "four" has the same size when decide runs. Against the original 3-byte "abc" it would count
    // as another size and the file would be moved aside.
    const std::vector<Row> rows = {
        {NameClashChoice::refuse, "xyz", Case::itemExists, true},
        {NameClashChoice::takeOver, "take", std::nullopt, true},
        {NameClashChoice::decide, "four", std::nullopt, true},  // same size: the existing item is used
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.choice));
        // Stays empty when creation throws, so the checks on the item are skipped for the refused
        // row.
        std::optional<Entry> result;
        auto error = errorOf([&] { result = createFile("a.txt", row.bytes, std::nullopt, row.choice); });
        EXPECT_EQ(error, row.error);
        if (result) {
            EXPECT_EQ(result->identifier == original.identifier, row.sameItem);
            EXPECT_EQ(contents(result->identifier), row.bytes);
        }
    }
    // Another size: a plain file is moved aside with its bytes, and the new file takes the name.
    const Entry decided = createFile("a.txt", "longer bytes", std::nullopt, NameClashChoice::decide);
    // The file now holds 4 bytes and the new body has 12, so decide makes a separate item. The old
    // one keeps its identifier and bytes and is renamed to "a 2.txt".
    EXPECT_NE(decided.identifier, original.identifier);
    EXPECT_EQ(decided.name, "a.txt");
    EXPECT_EQ(contents(decided.identifier), "longer bytes");
    EXPECT_EQ(db->entry(original.identifier).name, "a 2.txt");
    EXPECT_EQ(contents(original.identifier), "four");

    // A folder never takes the place of a file.
    for (auto choice : {NameClashChoice::refuse, NameClashChoice::takeOver, NameClashChoice::decide}) {
        CreateParameter folder;
        folder.parent = root;
        folder.name = "a.txt";
        folder.type = EntryType::folder;
        folder.onClash = choice;
        // Even takeOver and decide give itemExists here, unlike the file cases above.
        EXPECT_EQ(errorOf([&] { backend->create(folder, {}); }), Case::itemExists);
    }
}

TEST_F(PlainDomainTest, CreateRefusesUnusableStorageTypesAndWritesNothing) {
    CreateParameter p;
    p.parent = root;
    p.name = "chunk";
    // The bytes are said to be in the chunk store, so a request that also carries a body
    // contradicts itself. "data" brings 4 bytes where 0 are allowed, and the log must name that
    // number.
    p.contentStorageType = ContentStorageType::inChunkStore({"ref", 4});
    EXPECT_EQ(errorOf([&] { backend->create(p, "data"); }), Case::internalError);
    EXPECT_TRUE(logs.contains(platform::LogLevel::error, "received inChunkStore storage type, but data.count was not 0 but 4"));
    p.contentStorageType = ContentStorageType::remoteURL({"https://x.test", {}, 1});
    EXPECT_EQ(errorOf([&] { backend->create(p, ""); }), Case::notImplemented);
    // Both refusals must come before or undo the creation of the item, since a half-made "chunk"
    // would block the name for the next try.
    EXPECT_FALSE(db->entry("chunk", root).has_value());

    // Without a storage type the body is ignored.
    p.name = "empty";
    p.contentStorageType.reset();
    const auto entry = backend->create(p, "ignored").entry;
    // Size and content version both stay 0, which shows that the text passed as the body was not
    // stored.
    EXPECT_EQ(entry.size, 0);
    EXPECT_EQ(entry.version.content, 0);
}

TEST_F(PlainDomainTest, AFailedCreateLeavesNothingBehind) {
    const Entry kept = createFile("kept", "abc");
    // Counts over a separate read-only connection, straight in the table. A lookup by name could
    // not tell a row that is gone from one that is merely marked as deleted.
    auto rows = [&] {
        SQLite::Database raw((container() / "files.db").string(), SQLite::OPEN_READONLY);
        return raw.execAndGet("SELECT COUNT(*) FROM items").getInt64();
    };
    // Counts the entries of the contents directory; a default-constructed directory_iterator is
    // the end marker. Content files lie outside the SQLite database, so they need a check of their
    // own.
    auto files = [&] {
        return std::distance(std::filesystem::directory_iterator(container() / "contents"),
                             std::filesystem::directory_iterator());
    };
    const auto rowsBefore = rows();
    const auto filesBefore = files();
    const auto rankBefore = db->currentRank();
    // "kept" already takes 3 bytes, so the 6 bytes of "doomed" cannot fit under a quota of 4. The
    // later take-over with 6 bytes is too large even by itself.
    storeSettings->setAccountQuota(4);
    // Over quota: the content step fails after the item was made. No row is left, not even a
    // removed one, no content file, and no rank was taken.
    EXPECT_EQ(errorOf([&] { createFile("doomed", "abcdef"); }), Case::insufficientQuota);
    EXPECT_FALSE(db->entry("doomed", root).has_value());
    EXPECT_EQ(rows(), rowsBefore);
    EXPECT_EQ(files(), filesBefore);
    EXPECT_EQ(db->currentRank(), rankBefore);
    // An item that existed before the request stays.
    EXPECT_EQ(errorOf([&] { createFile("kept", "abcdef", std::nullopt, NameClashChoice::takeOver); }),
              Case::insufficientQuota);
    // The cleanup after a failure may remove only an item that the same request made. Here the
    // item was there before, so its identifier has to survive.
    EXPECT_EQ(db->entry("kept", root)->identifier, kept.identifier);
    // Lifted so that the next creation passes its content step and fails where the trigger makes
    // it fail.
    storeSettings->setAccountQuota(std::nullopt);

    // The metadata step fails after new contents were written: the item still goes, and the
    // metadata step's error is the answer.
    {
        SQLite::Database raw((container() / "files.db").string(), SQLite::OPEN_READWRITE);
        // The trigger aborts metadata updates for the item named 'late' only while it stays
        // undeleted. An update that marks the item as deleted is let through, so the cleanup
        // itself is not blocked. The trigger is stored in the database and keeps working after
        // this connection closes.
        raw.exec("CREATE TRIGGER \"refuse_metadata\" BEFORE UPDATE OF \"metadataVersion\" ON \"items\" "
                 "WHEN OLD.\"name\" = 'late' AND NEW.\"deleted\" = 0 BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    // Expects the store's own error type: the cleanup must not replace the first error with
    // another.
    EXPECT_THROW(createFile("late", "abcdef"), itemstore::StoreError);
    EXPECT_FALSE(db->entry("late", root).has_value());
    EXPECT_EQ(rows(), rowsBefore);
    EXPECT_EQ(files(), filesBefore);
}

TEST_F(PlainDomainTest, ModifyContentsAgainstAStaleBaseKeepsAConflict) {
    const Entry file = createFile("doc.txt", "one");
    // The base version in p is never updated. It is current for the first change and out of date
    // for the second, which is how the conflict comes about.
    ModifyContentsParameter p{file.identifier, file.version, ContentStorageType::inline_(), false};
    const auto first = backend->modifyContents(p, "two");
    EXPECT_TRUE(first.appliedAtBase);

    const auto stale = backend->modifyContents(p, "three");  // still the old base
    EXPECT_FALSE(stale.appliedAtBase);
    // The late writer wins the current contents even though its base was stale. The version it
    // replaced is kept and not lost.
    EXPECT_EQ(contents(file.identifier), "three");
    // "two" is kept beside it, flagged as a conflict, with its bytes.
    const auto versions = backend->conflictVersions({file.identifier});
    EXPECT_EQ(versions.currentVersion, stale.entry.version);
    // Searches by the content version that the first change returned, since the order of the list
    // is not relied on.
    const auto kept = std::find_if(versions.versions.begin(), versions.versions.end(), [&](const ConflictVersion& v) {
        return v.contentVersion == first.entry.version.content;
    });
    // An ASSERT, because kept is dereferenced next and must not be the end iterator.
    ASSERT_NE(kept, versions.versions.end());
    EXPECT_TRUE(kept->conflict);
    EXPECT_EQ(db->contents(file.identifier, kept->contentVersion).toString(), "two");
    EXPECT_EQ(stale.entry.userInfo->conflictCount, std::optional<std::int64_t>(1));

    p.contentStorageType = ContentStorageType::resourceFork();
    // A stale base is handled differently for a resource fork: the call is refused and no conflict
    // version takes its place.
    EXPECT_EQ(errorOf([&] { backend->modifyContents(p, "fork"); }), Case::wrongRevision);
}

TEST_F(PlainDomainTest, ModifyMetadataAndTrashAnswerStaleBasesWithTheCurrentEntry) {
    const Entry file = createFile("m.txt", "x");
    // The base is the version at creation. The first rename makes it out of date, so the same
    // parameter can be used again as a stale request.
    ModifyMetadataParameter rename{file.identifier, file.version, std::string("n.txt"), std::nullopt, {}};
    const auto renamed = backend->modifyMetadata(rename);
    EXPECT_FALSE(renamed.stale);
    EXPECT_EQ(renamed.entry.name, "n.txt");

    rename.newName = "o.txt";  // old base
    const auto stale = backend->modifyMetadata(rename);
    EXPECT_TRUE(stale.stale);
    // The name is still "n.txt", not "o.txt": a stale rename changes nothing and hands back the
    // current entry, from which the caller can try again.
    EXPECT_EQ(stale.entry.name, "n.txt");

    const auto staleTrash = backend->trashItem({file.identifier, file.version});
    EXPECT_TRUE(staleTrash.stale);
    // Trashing works with the version that the rename returned. The file is moved under the trash
    // folder, so it remains an item and is not deleted.
    const auto trashed = backend->trashItem({file.identifier, renamed.entry.version});
    EXPECT_FALSE(trashed.stale);
    EXPECT_EQ(trashed.entry.parent, backend->trashItemIdentifier());
}

TEST_F(PlainDomainTest, DownloadItemRangesAndVersions) {
    const Entry file = createFile("r.bin", "abcdef");
    struct Row {
        std::optional<Version> version;
        bool resourceFork;
        std::optional<DomainService::ByteRange> range;
        std::optional<Case> error;
        std::string bytes;
    };
    // One version differs only in its metadata part and the other only in its content part, so the
    // table can show which part a download compares.
    const Version other{file.version.content, file.version.metadata + 5};
    const Version older{file.version.content + 9, file.version.metadata};
    // A range is a start and a length: {1, 2} of "abcdef" gives "bc". {4, 10} reaches past the end
    // and is cut to "ef" without an error.
    const std::vector<Row> rows = {
        {std::nullopt, false, std::nullopt, std::nullopt, "abcdef"},
        {file.version, false, DomainService::ByteRange{1, 2}, std::nullopt, "bc"},
        {std::nullopt, false, DomainService::ByteRange{4, 10}, std::nullopt, "ef"},
        {other, false, std::nullopt, std::nullopt, "abcdef"},  // metadata version is not compared
        {older, false, std::nullopt, Case::wrongRevision, ""},
        {std::nullopt, true, std::nullopt, std::nullopt, ""},  // no resource fork: empty bytes
    };
    // The fork goes on a second file, so that "r.bin" still has none for the last row of the
    // table.
    const Entry forked = createFile("f.bin", "data");
    const auto withFork =
        backend->modifyContents({forked.identifier, forked.version, ContentStorageType::resourceFork(), false}, "fork");
    ASSERT_TRUE(withFork.appliedAtBase);
    EXPECT_EQ(backend->downloadItem({forked.identifier, std::nullopt, true, {}}).second, "fork");
    for (const auto& row : rows) {
        // Declared inside the loop, so a refused download leaves it empty and matches the empty
        // text in its row.
        std::string bytes;
        auto error = errorOf([&] { bytes = backend->downloadItem({file.identifier, row.version, row.resourceFork, row.range}).second.contents(); });
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(bytes, row.bytes);
    }
    EXPECT_EQ(errorOf([&] { backend->downloadItem({ItemIdentifier(999), std::nullopt, false, {}}); }), Case::notFound);
}

TEST_F(PlainDomainTest, ThumbnailsAreStoredAndCheckedAgainstTheWholeVersion) {
    const Entry file = createFile("t.png", "png");
    const auto updated = backend->updateThumbnail({file.identifier, file.version}, "thumb");
    // Storing a thumbnail gives the item a new version, and the thumbnail can be fetched only with
    // that one. The version from before the update is refused in both directions below, whereas a
    // download ignores the metadata part.
    const auto [answer, bytes] = backend->fetchThumbnail({file.identifier, updated.entry.version});
    EXPECT_EQ(bytes, "thumb");
    ASSERT_TRUE(answer.entry);
    EXPECT_EQ(answer.entry->identifier, file.identifier);
    EXPECT_EQ(errorOf([&] { backend->fetchThumbnail({file.identifier, file.version}); }), Case::wrongRevision);
    EXPECT_EQ(errorOf([&] { backend->updateThumbnail({file.identifier, file.version}, "x"); }), Case::wrongRevision);
}

TEST_F(PlainDomainTest, ListFolderPagesEndWithAnEmptyCompletePage) {
    // The backend already exists at this point, so the batch size has to be read when a page is
    // made and not once at construction.
    defaults->set(DefaultsKeys::batchSize, 2);
    createFile("1", "a");  // the root (its own parent), .Trash and "1": a full page and one more
    const auto first = backend->listFolder({root, false, 0});
    // Three entries at two a page give pages of 2, 1 and 0. The page with one entry is short but
    // does not claim to be the end; only the empty page is complete, and its cursor goes back to
    // 0. A caller must therefore go on until complete is set and not stop at a short page.
    EXPECT_EQ(first.entries.size(), 2u);
    EXPECT_FALSE(first.complete);
    const auto second = backend->listFolder({root, false, first.nextCursor.value()});
    EXPECT_EQ(second.entries.size(), 1u);
    EXPECT_FALSE(second.complete);
    const auto last = backend->listFolder({root, false, second.nextCursor.value()});
    EXPECT_TRUE(last.entries.empty());
    EXPECT_TRUE(last.complete);
    EXPECT_EQ(last.nextCursor, 0);
    // The answer carries the account's number, which listChanges later compares with the one sent
    // back by the caller.
    EXPECT_EQ(last.tokenCheckNumber, account.tokenCheckNumber);
}

TEST_F(PlainDomainTest, ListChangesChecksTheTokenAndReportsDeletionsAsIdentifiers) {
    const auto rank = backend->latestRank({});
    // A number that is off by one makes the token expire even though the rank itself is valid.
    EXPECT_EQ(errorOf([&] { backend->listChanges({root, true, rank.rank, rank.tokenCheckNumber + 1}); }),
              Case::syncTokenExpired);
    // With the right number and nothing changed since the rank, the answer is empty, says there is
    // no more and repeats the same rank.
    const auto quiet = backend->listChanges({root, true, rank.rank, rank.tokenCheckNumber});
    EXPECT_TRUE(quiet.updatedEntries.empty());
    EXPECT_FALSE(quiet.more);
    EXPECT_EQ(quiet.rank, rank.rank);

    const Entry file = createFile("gone.txt", "x");
    // The file is both created and deleted after the remembered rank. It must still be reported,
    // as an identifier, so that a caller who saw it in between can drop it.
    backend->deleteItem({file.identifier, file.version, false});
    const auto changes = backend->listChanges({root, true, rank.rank, rank.tokenCheckNumber});
    // One change is enough for more to be true, as with folder pages: the caller asks again until
    // it gets an answer without changes.
    EXPECT_TRUE(changes.more);
    EXPECT_EQ(changes.deletedIdentifiers, std::vector<ItemIdentifier>{file.identifier});
}

TEST_F(PlainDomainTest, MarkSetsAndRemovesOnlyTheNamedAttributes) {
    const Entry file = createFile("marked", "x");
    // An absent value means "leave as it is", true sets the mark and false removes it. The first
    // call sets pinned and shared. The second sets heart, removes pinned and does not mention
    // shared, which must therefore still be there.
    backend->mark({{file.identifier}, std::nullopt, true, true});
    backend->mark({{file.identifier}, true, false, std::nullopt});
    const auto attributes = db->entry(file.identifier).metadata.rare->extendedAttributes.value();
    EXPECT_EQ(attributes.at(std::string(MarkParameter::heartXattr)), Data::fromString("true"));
    EXPECT_FALSE(attributes.count(std::string(MarkParameter::pinnedXattr)));
    EXPECT_EQ(attributes.at(std::string(MarkParameter::isSharedXattr)), Data::fromString("true"));
    // One unknown item refuses the whole call: nothing is marked.
    EXPECT_EQ(errorOf([&] { backend->mark({{file.identifier, ItemIdentifier(999)}, false, std::nullopt, std::nullopt}); }),
              Case::notFound);
    // The refused call would have removed the heart of the first, known item, so a heart that is
    // still present proves that nothing was applied.
    EXPECT_TRUE(db->entry(file.identifier).metadata.rare->extendedAttributes->count(std::string(MarkParameter::heartXattr)));
    backend->mark({{file.identifier}, false, std::nullopt, std::nullopt});
    EXPECT_FALSE(db->entry(file.identifier).metadata.rare->extendedAttributes->count(std::string(MarkParameter::heartXattr)));

    // Removing the last mark leaves no extended attributes behind.
    const Entry single = createFile("single", "x");
    backend->mark({{single.identifier}, std::nullopt, true, std::nullopt});
    ASSERT_TRUE(db->entry(single.identifier).metadata.rare->extendedAttributes.has_value());
    backend->mark({{single.identifier}, std::nullopt, false, std::nullopt});
    // Expects no value at all and not an empty map, so an item that was marked once ends up like
    // one that never was.
    EXPECT_EQ(db->entry(single.identifier).metadata.rare->extendedAttributes, std::nullopt);
}

TEST_F(PlainDomainTest, CreateConflictAndResolve) {
    const Entry file = createFile("c.txt", "v1");
    // Adds a conflicting version beside the file's own, so the list below must hold at least two.
    // The returned entry supplies the versions needed to resolve it.
    const auto conflicted = backend->createConflict({file.identifier, "Other Mac"}).entry;
    auto versions = backend->conflictVersions({file.identifier}).versions;
    ASSERT_GE(versions.size(), 2u);
    EXPECT_TRUE(std::any_of(versions.begin(), versions.end(), [](const ConflictVersion& v) { return v.conflict; }));
    // Names the content version to settle and gives the entry's full version as the base.
    // Afterwards no version is flagged as a conflict and the file still reads "v1".
    backend->resolveConflictVersions({file.identifier, {conflicted.version.content}, conflicted.version});
    versions = backend->conflictVersions({file.identifier}).versions;
    EXPECT_TRUE(std::none_of(versions.begin(), versions.end(), [](const ConflictVersion& v) { return v.conflict; }));
    EXPECT_EQ(contents(file.identifier), "v1");
}

TEST_F(PlainDomainTest, LockExpiryFollowsTheInjectedClocks) {
    const Entry a = createFile("a", "x");
    const Entry b = createFile("b", "x");
    // Both clocks move by the same amount, so the time of day and the timer stay in step. The
    // empty sync then waits for the queue, which lets expiry work that has come due finish before
    // the test goes on.
    auto advance = [&](std::chrono::seconds by) {
        wallClock->advance(by);
        monotonicClock->advance(by);
        backend->queue().sync([] {});
    };
    logs.clear();
    // pingLock is called on the backend's queue, where the expiry work runs too.
    backend->queue().sync([&] { backend->pingLock({a.identifier, "me", 1}); });  // expires at 30 s
    advance(std::chrono::seconds(25));
    backend->queue().sync([&] { backend->pingLock({b.identifier, "me", 2}); });  // expires at 55 s
    EXPECT_EQ(backend->listLocks({}).locks.size(), 2u);

    // Time is now 25 + 6 = 31 s. The first lock ended at 30 s, while the second has 24 s left, so
    // the "all expired" message must not appear yet.
    advance(std::chrono::seconds(6));  // 31 s: the first lock is gone, the timer re-armed
    auto locks = backend->listLocks({}).locks;
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].itemIdentifier, b.identifier);
    EXPECT_TRUE(logs.contains(platform::LogLevel::debug, "⏰ next lock expiry is in"));
    EXPECT_FALSE(logs.contains("⏰ all locks are expired for Plain"));

    // 31 + 25 = 56 s, one second past the end of the second lock. It can be reported as expired
    // only if the timer was set again after the first expiry.
    advance(std::chrono::seconds(25));  // 56 s
    EXPECT_TRUE(backend->listLocks({}).locks.empty());
    EXPECT_TRUE(logs.contains(platform::LogLevel::debug, "⏰ all locks are expired for Plain"));
}

TEST_F(PlainDomainTest, AFailedExpiryScanIsRetried) {
    const Entry a = createFile("a", "x");
    backend->queue().sync([&] { backend->pingLock({a.identifier, "me", 1}); });
    {
        SQLite::Database raw((container() / "files.db").string(), SQLite::OPEN_READWRITE);
        // With the table renamed, the expiry scan meets an SQL error. The block closes this
        // connection before the clocks move.
        raw.exec("ALTER TABLE \"unlock\" RENAME TO \"unlock_aside\"");
    }
    wallClock->advance(std::chrono::seconds(31));
    monotonicClock->advance(std::chrono::seconds(31));
    backend->queue().sync([] {});
    // Exactly one message: the failed scan is reported once and is not repeated in a tight loop
    // while time stands still.
    EXPECT_EQ(logs.count("error expiring lock: "), 1u);
    {
        SQLite::Database raw((container() / "files.db").string(), SQLite::OPEN_READWRITE);
        raw.exec("ALTER TABLE \"unlock_aside\" RENAME TO \"unlock\"");
    }
    // A further 30 s must be enough for another attempt. The table is back by then, so the error
    // count stays at 1 and the lock is removed without a new ping.
    wallClock->advance(std::chrono::seconds(30));
    monotonicClock->advance(std::chrono::seconds(30));
    backend->queue().sync([] {});
    EXPECT_EQ(logs.count("error expiring lock: "), 1u);
    EXPECT_TRUE(logs.contains("⏰ all locks are expired for Plain"));
    EXPECT_TRUE(backend->listLocks({}).locks.empty());
}

TEST_F(PlainDomainTest, LockHandlersReplaceRemoveAndForce) {
    const Entry a = createFile("a", "x");
    const Entry b = createFile("b", "x");
    // Taken before any lock is made, as the zero point for the expiry check further down.
    const auto start = DomainService::Date::fromTimePoint(wallClock->now());
    backend->queue().sync([&] { backend->pingLock({a.identifier, "me", 1}); });
    wallClock->advance(std::chrono::seconds(10));
    // The same lock number on another item moves the lock there, with a fresh 30 s lease.
    backend->queue().sync([&] { backend->pingLock({b.identifier, "you", 1}); });
    auto locks = backend->listLocks({}).locks;
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].itemIdentifier, b.identifier);
    EXPECT_EQ(locks[0].owner, "you");
    // The second ping came 10 s after the start and gives 30 s from that moment, hence 40. Keeping
    // the old expiry would give 30.
    EXPECT_DOUBLE_EQ(locks[0].expiry.secondsSinceReferenceDate - start.secondsSinceReferenceDate, 40.0);

    // A number held by another item is left alone, yet the named item gets a new rank.
    const auto anchor = backend->latestRank({});
    backend->removeLock({a.identifier, 1});
    EXPECT_EQ(backend->listLocks({}).locks.size(), 1u);
    const auto changed = backend->listChanges({root, true, anchor.rank, anchor.tokenCheckNumber}).updatedEntries;
    EXPECT_TRUE(
        std::any_of(changed.begin(), changed.end(), [&](const Entry& e) { return e.identifier == a.identifier; }));
    // The number and the item now belong together, so the lock really goes.
    backend->removeLock({b.identifier, 1});
    EXPECT_TRUE(backend->listLocks({}).locks.empty());

    // ForceLock removes every lock of the item, whatever its owner and number.
    backend->queue().sync([&] {
        // Two locks with different owners on one item and a third on another item. Lock 4 must be
        // the one left, which shows that the removal is limited to the named item.
        backend->pingLock({a.identifier, "me", 2});
        backend->pingLock({a.identifier, "you", 3});
        backend->pingLock({b.identifier, "me", 4});
    });
    backend->forceLock({a.identifier});
    locks = backend->listLocks({}).locks;
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].enumerationIndex, 4);
}

TEST_F(PlainDomainTest, PushRegistrationTopicsAndTokenLogging) {
    // Nine bytes long, so the log has something to cut: it shows the first four bytes as
    // "deadbeef" and an ellipsis, and the check for "deadbeef0102" makes sure that no more gets
    // out.
    const Data token(std::vector<std::uint8_t>{0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04, 0x05});
    backend->pushRegistration({token, "io.orvale.drive.Provider"});
    EXPECT_TRUE(logs.contains("registered push token deadbeef\u2026 for topic io.orvale.drive.pushkit.fileprovider"));
    EXPECT_FALSE(logs.contains("deadbeef0102"));
    // Without the ".Provider" ending no topic can be formed and the registration is refused. With
    // it, the ending is replaced by ".pushkit.fileprovider".
    EXPECT_EQ(errorOf([&] { backend->pushRegistration({token, "io.orvale.drive"}); }), Case::invalidParameters);

    SQLite::Database raw((container() / "files.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement rows(raw, "SELECT \"token\", \"topic\" FROM \"push_tokens\"");
    std::vector<std::pair<std::string, std::string>> stored;
    while (rows.executeStep()) stored.emplace_back(rows.getColumn(0).getString(), rows.getColumn(1).getString());
    // The stored token is complete, in hexadecimal, unlike the one in the log. The single row also
    // shows that the refused registration was not written.
    EXPECT_EQ(stored, (std::vector<std::pair<std::string, std::string>>{
                          {"deadbeef0102030405", "io.orvale.drive.pushkit.fileprovider"}}));
}

TEST_F(PlainDomainTest, ContentStorageTypeOfStoredContents) {
    const Entry file = createFile("inline.txt", "abc");
    EXPECT_EQ(backend->fetchItemContentStorageType({file.identifier, file.version, {}}).contentStorageType,
              ContentStorageType::inline_());
}

TEST_F(PlainDomainTest, SimulatedErrorsAreStoredAndRaised) {
    const Entry file = createFile("s", "x");
    // The error is kept for read access to this item, so the fetch below fails although the item
    // itself is fine.
    backend->simulateError({file.identifier, SimulatedError::AccessType::read, SimulatedError{"dom", 7, "boom"}});
    EXPECT_EQ(backend->simulateErrorList({}).errors.size(), 1u);
    EXPECT_EQ(errorOf([&] { backend->fetchItem({file.identifier}); }), Case::domainError);
    // The same item and access type with no error takes the stored one away again, and the next
    // fetch succeeds.
    backend->simulateError({file.identifier, SimulatedError::AccessType::read, std::nullopt});
    EXPECT_EQ(backend->fetchItem({file.identifier}).entry.identifier, file.identifier);
}

TEST_F(PlainDomainTest, AccountOnlyOperationsAreRefusedAndRemoteFetchIsANoOp) {
    EXPECT_EQ(errorOf([&] { backend->uploadBridge({}, "{}"); }), Case::notImplemented);
    EXPECT_EQ(errorOf([&] { backend->documentSave({}, ""); }), Case::notImplemented);
    EXPECT_EQ(errorOf([&] { backend->documentCreate({}, ""); }), Case::notImplemented);
    EXPECT_EQ(errorOf([&] { backend->putBack({}); }), Case::notImplemented);
    EXPECT_EQ(errorOf([&] { backend->openOnWeb({root}); }), Case::notImplemented);
    // No value from errorOf means that the call returned normally. This one is accepted without
    // effect, unlike the refused calls above it.
    EXPECT_EQ(errorOf([&] { backend->reportRemoteFetch({}); }), std::nullopt);
    // The refusal of openOnWeb must come before the browser is involved.
    EXPECT_TRUE(browser->opened.empty());
}

}  // namespace
}  // namespace backendtest
