// The steps every Finder write shares: identities, folder contexts, name checks, the mapping of
// failures, created revisions and the base checks, over a scripted writing feed and a small model
// of the service.
#include "tests/tree/WriteTestSupport.h"

#include "Server/journal/OrvWriteError.h"

using namespace writetest;
using namespace std::chrono_literals;

namespace {


// ---- identities ----------------------------------------------------------------------------

TEST(WriteIdentityTests, nameBasedUUIDsIgnoreCaseInTheirFirstTwoInputsOnly) {
    // The literal pins the derivation: joining the inputs differently or folding their case
    // another way would give existing items new identities. The 5 that opens the third group marks
    // a name-based UUID of version 5.
    const auto frozen = OrvSource::nameBasedUUID("USER-A", "Space-B", "Id-C");
    EXPECT_EQ(frozen.text(), "de5c10d6-69da-5794-b331-98e28dec1759");
    EXPECT_EQ(OrvSource::nameBasedUUID("user-a", "SPACE-B", "Id-C"), frozen);
    // Differs from the call above only in the case of the last input, which must count.
    EXPECT_NE(OrvSource::nameBasedUUID("user-a", "space-b", "id-c"), frozen);
}

TEST(WriteIdentityTests, requestIdentitiesHashTheSortedCompactFields) {
    // The prefix stays readable and the fields become 64 hex digits. The digest is pinned because
    // a request that is repeated has to arrive at the same identity to be recognised.
    EXPECT_EQ(OrvSource::deleteIdentity("attachment-delete:", ItemIdentifier(42), 7),
              "attachment-delete:b1b90e44cce6d257f6341ac8431c900ca6dcd1a0301a25070be1200df97d0953");
    // The same two fields in the other order give the same digest, so callers need not agree on an
    // order.
    EXPECT_EQ(OrvSource::requestDigest({{"id", 42}, {"baseContent", 7}}),
              OrvSource::requestDigest({{"baseContent", 7}, {"id", 42}}));
}

// ---- failures --------------------------------------------------------------------------------

TEST(WriteFailureTests, commonErrorOfEachWriteError) {
    // The answer joins the HTTP status and its reason phrase. The text is compared only in rows
    // that set one.
    struct Case {
        OrvWriteError error;
        std::string answer;
        std::optional<std::string> text;
    };
    // A deferred write and the exact code "forbidden" become 503, an unknown outcome 408, and the
    // other rows 400. The code is matched by case: "Forbidden" is treated like the unrecognised
    // "bad_op".
    const Case cases[] = {
        {OrvWriteError::deferred("Operation history is full; no change was sent"), "503 Deferred",
         "Operation history is full; no change was sent"},
        {OrvWriteError::rejected("forbidden"), "503 Deferred",
         "This change wasn't allowed. Refresh the folder and check your access."},
        {OrvWriteError::rejected("Forbidden"), "400 Invalid parameters", std::nullopt},
        {OrvWriteError::rejected("bad_op"), "400 Invalid parameters", std::nullopt},
        {OrvWriteError::outcomeUnknown("op"), "408 Timed out", std::nullopt},
        {OrvWriteError::notSent("Invalid folder name"), "400 Invalid parameters", std::nullopt},
        {OrvWriteError::notApplied("op", "gone"), "400 Invalid parameters", std::nullopt},
        {OrvWriteError::conflictedCopy("op", "sibling"), "400 Invalid parameters", std::nullopt},
        {OrvWriteError::staleBase("op", std::nullopt), "400 Invalid parameters", std::nullopt},
    };
    platform::LogCapture log;
    for (const auto& c : cases) {
        const CommonError error = OrvSource::commonError(c.error);
        EXPECT_EQ(std::to_string(error.httpStatus()) + " " + error.reasonPhrase(), c.answer) << c.error.what();
        if (c.text) {
            EXPECT_EQ(*error.message(), *c.text);
        }
    }
    EXPECT_TRUE(log.contains("retryable refusal: write outcome unknown; recovery owns the replay"));
}

TEST(WriteFailureTests, feedErrorsBecomeRetryableOrAuthenticationOthersPass) {
    // Rethrows what the mapping returned and names it: the status for a CommonError, or
    // "unchanged" and the original text for anything else. A runtime_error("disk") that passes
    // through thus reads "unchanged disk".
    auto answer = [](std::exception_ptr error) {
        try {
            std::rethrow_exception(OrvSource::mapWriteFailure(error));
        } catch (const CommonError& mapped) {
            return std::to_string(mapped.httpStatus());
        } catch (const std::exception& other) {
            return std::string("unchanged ") + other.what();
        }
    };
    platform::LogCapture log;
    EXPECT_EQ(answer(std::make_exception_ptr(OrvFeedError::notAuthenticated())), "401");
    EXPECT_EQ(answer(std::make_exception_ptr(OrvFeedError::rateLimited("slow down"))), "408");
    EXPECT_EQ(answer(std::make_exception_ptr(OrvFeedError::notReady())), "408");
    EXPECT_EQ(answer(std::make_exception_ptr(OrvFeedError::decode("x"))), "408");
    EXPECT_EQ(answer(std::make_exception_ptr(OrvFeedError::unavailable("y"))), "408");
    // An error that is already a CommonError keeps its own status instead of turning into a
    // retryable 408.
    EXPECT_EQ(answer(std::make_exception_ptr(CommonError::itemExists(Entry{}))), "409");
    EXPECT_EQ(answer(std::make_exception_ptr(std::runtime_error("disk"))), "unchanged disk");
    for (const char* text : {"feed: rate limited", "feed: no snapshot yet", "feed: undecodable response", "feed: unavailable"})
        EXPECT_TRUE(log.contains(std::string("retryable refusal: ") + text)) << text;
    // The log names the kind of failure, not the text the error carried; "slow down" was the
    // argument of rateLimited above.
    EXPECT_FALSE(log.contains("slow down"));
}

// ---- folder contexts and names -------------------------------------------------------------------

using WriteContextTest = WriteSideTest;

// Each step breaks one condition and the next starts from sound rows or settings again, so every
// answer has a single cause. 408 stands for states that may pass, 400 for a parent that cannot
// take the folder.
TEST_F(WriteContextTest, eachRefusalOfTheContextHasItsText) {
    platform::LogCapture log;
    auto create = [&](ItemIdentifier parent) {
        return answerOf([&] { source->createFolder(createRequest("c-1", parent, "New")); });
    };
    const ItemIdentifier project = idOf(projectId);

    source->folderChangesEnabled = [] { return false; };
    EXPECT_EQ(create(project), "500 Not implemented");
    source->folderChangesEnabled = [] { return true; };

    // No space is known for identifier 777, so there is no feed to ask.
    EXPECT_EQ(create(ItemIdentifier(777)), "408 Timed out");
    EXPECT_TRUE(log.contains("retryable refusal: folder context: no live feed for the space"));

    feed->setGrants({.folderWrites = false});
    EXPECT_EQ(create(project), "408 Timed out");
    EXPECT_TRUE(log.contains(
        "retryable refusal: folder context: writes unavailable on this socket (offline, old server or handshake pending)"));
    feed->setGrants({});

    OrvSpaceRows incomplete = model.rows;
    // The parent is still in these rows, but an incomplete set is refused before it is relied on.
    incomplete.complete = false;
    feed->setRows(incomplete);
    EXPECT_EQ(create(project), "408 Timed out");
    EXPECT_TRUE(log.contains("retryable refusal: folder context: rows incomplete"));

    // A parent of the space that is neither an item nor a folder of its rows.
    OrvSpaceRows unknown = model.rows;
    // These rows are complete, so a parent that is not in them is invalid, not a reason to retry.
    // The rows are set without a refresh, which keeps the project's entry in the tree and lets the
    // request get as far as this check.
    unknown.items.clear();
    feed->setRows(unknown);
    EXPECT_EQ(create(project), "400 Invalid parameters");

    OrvSpaceRows archived = model.rows;
    archived.items[0].archivedAt = 1'767'000'000;
    feed->setRows(archived);
    EXPECT_EQ(create(project), "400 Invalid parameters");

    feed->setRows(model.rows);
    {
        std::lock_guard guard(mutex_);
        writable_.clear();  // view only
    }
    EXPECT_EQ(create(project), "400 Invalid parameters");
    // Every refusal above came before a write was prepared, so nothing is left behind to be
    // replayed.
    EXPECT_TRUE(journaled().empty());
}

TEST_F(WriteContextTest, aFlatSourceChangesNothing) {
    // The fixture's own source is stopped before it is replaced, and the services are pointed at
    // the new one; they hold it weakly and would otherwise find none.
    source->stop();
    source = make(true, services);
    services->source = source;
    install({}, 1);
    // The switch is on because a switched-off source gives the same 500; only so does the answer
    // come from the flat tree.
    source->folderChangesEnabled = [] { return true; };
    EXPECT_EQ(answerOf([&] { source->createFolder(createRequest("c-1", ItemIdentifier(1), "New")); }),
              "500 Not implemented");
}

TEST_F(WriteContextTest, namesAreCheckedAgainstTheSiblingsAndTheServiceRules) {
    // This name ends in the single code point U+00E9. A later create spells it as "e" plus the
    // combining accent U+0301 and must still collide with it.
    teammate([](OrvSpaceRows& rows) { rows.folders.push_back(folder(uuid(6), projectId, "Caf\u00E9")); });
    const ItemIdentifier project = idOf(projectId);
    // The name is part of the request identifier, so each new name is a request of its own and not
    // a repeat of an earlier one.
    auto create = [&](const std::string& name) {
        return answerOf([&] { source->createFolder(createRequest("c-" + name, project, name)); });
    };
    // Folder names Finder would show otherwise are the service's refusal; other names invalid.
    EXPECT_EQ(create("a/b"), "400 Refused");
    EXPECT_EQ(create(" padded"), "400 Refused");
    // The same slash checked outside a folder create gives the plain invalid answer, without the
    // service's refusal.
    EXPECT_EQ(answerOf([&] { source->checkName("a/b", project, std::nullopt, false); }), "400 Invalid parameters");
    // Passing the file's own identifier keeps it out of the comparison; a.txt would otherwise
    // collide with itself.
    EXPECT_EQ(answerOf([&] { source->checkName("a.txt", project, idOf(fileId), false); }), "ok");
    // Siblings are compared without regard to case, so this collides with the existing folder
    // Specs.
    EXPECT_EQ(create("SPECS"), "409 Item exists");
    EXPECT_EQ(create("Cafe\u0301"), "409 Item exists");  // only the composition differs
    EXPECT_EQ(create(std::string(101, 'x')), "400 Refused");
    // The line before has shown that a name of 101 characters is refused with 400; this repeats it
    // only to read the message.
    try {
        source->createFolder(createRequest("c-long", project, std::string(101, 'x')));
    } catch (const CommonError& error) {
        EXPECT_EQ(*error.message(),
                  "Orvale folder names can be at most 100 characters (an emoji counts as 2). Rename the folder to sync it.");
    }
    // A pair of emoji halves counts as two units: 50 emoji are 100 units.
    std::string emoji;
    for (int i = 0; i < 50; ++i) emoji += "\U0001F600";
    EXPECT_EQ(create(emoji), "ok");
    // 50 emoji of two units each fill the limit of 100, so one more letter makes 101.
    EXPECT_EQ(create(emoji + "x"), "400 Refused");
    // Of all the names tried, only the one with 50 emoji got as far as a write.
    EXPECT_EQ(journaled().size(), 1u);
}

// A create is served only for a folder with a non-empty identifier and no resource fork. Each
// request starts from a good one with a single field spoiled, so each 500 has one cause.
TEST_F(WriteContextTest, aCreateNeedsTheExtensionsIdentifierAndNoContent) {
    auto request = createRequest("", idOf(projectId), "New");
    EXPECT_EQ(answerOf([&] { source->createFolder(request); }), "500 Not implemented");
    // No identifier at all is answered like an empty one.
    request.identifier.reset();
    EXPECT_EQ(answerOf([&] { source->createFolder(request); }), "500 Not implemented");
    request = createRequest("x", idOf(projectId), "New");
    request.type = EntryType::file;
    EXPECT_EQ(answerOf([&] { source->createFolder(request); }), "500 Not implemented");
    request = createRequest("x", idOf(projectId), "New");
    request.contentStorageType = DomainService::ContentStorageType::resourceFork();
    EXPECT_EQ(answerOf([&] { source->createFolder(request); }), "500 Not implemented");
    EXPECT_TRUE(journaled().empty());
}

// ---- created revisions and bases --------------------------------------------------------------

TEST_F(WriteContextTest, aMarkerBaseResolvesFromMemoryAndAfterARestartFromTheJournal) {
    // The marker takes the place of both the content and the metadata version, so the base itself
    // says nothing about which revision it means.
    constexpr auto marker = DomainService::Version::beforeFirstSyncComponent;
    // Renames an entry as a caller would that has not yet learned the revision its create
    // produced.
    auto renameWithMarker = [&](const Entry& created, const std::string& name) {
        auto request = modify(created, name, std::nullopt);
        request.baseVersion = {marker, marker};
        return source->modifyItem(request);
    };
    // The create has just recorded its revision in memory, so the rename can be resolved without
    // the journal.
    auto first = source->createFolder(createRequest("c-memory", idOf(projectId), "Fresh")).entry;
    auto renamed = renameWithMarker(first, "Fresh 2");
    EXPECT_FALSE(renamed.stale);
    EXPECT_EQ(renamed.entry.name, "Fresh 2");

    // As after a restart: nothing in memory, the create's journal record holds the revision.
    auto second = source->createFolder(createRequest("c-journal", idOf(projectId), "Other")).entry;
    {
        std::lock_guard guard(source->lock);
        // Only the memory is emptied; the feed keeps its journal, which leaves that as the source
        // of the revision.
        source->createdRevisions.clear();
    }
    // Both ways give the same answer, so the log line is what proves that the journal was used.
    platform::LogCapture log;
    auto answered = renameWithMarker(second, "Other 2");
    EXPECT_FALSE(answered.stale);
    EXPECT_TRUE(log.contains("marker base resolved from the create's journal record: " +
                             std::to_string(second.identifier.rawValue)));

    // A marker base of an item this side did not create is stale.
    EXPECT_TRUE(renameWithMarker(entry(specsId), "Specs 2").stale);
    EXPECT_EQ(observed().refusals.back().cause, OrvRefusal::Cause::outOfDate);
}

TEST_F(WriteContextTest, aBaseSomeMetadataOnlyRanksOldIsCurrentUntilATeammateRenames) {
    teammate([&](OrvSpaceRows& rows) { rows.files[0].updatedAt = 50; });  // the base's rank
    // Taken before the loop, so this base falls three updates behind the file.
    const Entry base = entry(fileId);
    // Every pass changes the file's time and nothing else, then refreshes, so the metadata version
    // moves while the name and the folder stay.
    for (double at : {100.0, 200.0, 300.0})
        teammate([&](OrvSpaceRows& rows) { rows.files[0].updatedAt = at; });
    const Entry now = entry(fileId);
    // Stops here if the metadata version had not moved, since the next check would then pass
    // without testing anything.
    ASSERT_NE(now.version.metadata, base.version.metadata);
    EXPECT_TRUE(source->baseIsCurrent(base.version.content, base.version.metadata, now, nullptr));

    // A changed name is a real change: the base that was still accepted after three time updates
    // is now out of date.
    teammate([&](OrvSpaceRows& rows) { rows.files[0].name = "theirs.txt"; });
    const Entry renamed = entry(fileId);
    EXPECT_FALSE(source->baseIsCurrent(base.version.content, base.version.metadata, renamed, nullptr));
    std::string walk;
    {
        std::lock_guard guard(source->lock);
        // Read under the source's lock, as the entries and created revisions are elsewhere in
        // these tests.
        walk = source->historyWalkDescription(renamed, base.version);
    }
    EXPECT_NE(walk.find("no create on record, history ranks "), std::string::npos) << walk;
    EXPECT_NE(walk.find("(name)"), std::string::npos) << walk;

    // The same base through Finder's rename: answered with the file as it is, nothing sent.
    auto answer = source->modifyItem(modify(base, "mine.txt", std::nullopt));
    EXPECT_TRUE(answer.stale);
    EXPECT_EQ(answer.entry.name, "theirs.txt");
    EXPECT_TRUE(journaled().empty());
    ASSERT_EQ(observed().refusals.size(), 1u);
    // The refusal is filed under the item's identifier plus the operation, here ":rename".
    EXPECT_EQ(observed().refusals[0].identifier, renamed.identifier.description() + ":rename");
}

// A base matches when its content version is equal and its metadata version is one that the
// current entry can produce within the generations tried. Generation 31 still matches and 32 does
// not.
TEST_F(WriteContextTest, aDifferentContentOrAGenerationPastThirtyOneIsNotTheBase) {
    const Entry current = entry(fileId);
    EXPECT_TRUE(OrvSource::matchesBase(current.version.content, current.version.metadata, current, nullptr));
    // The metadata is right here; a content version one higher is enough to refuse the base.
    EXPECT_FALSE(OrvSource::matchesBase(current.version.content + 1, current.version.metadata, current, nullptr));
    EXPECT_TRUE(OrvSource::matchesBase(current.version.content, OrvSource::fileVersionIdentity(current, 31, true),
                                       current, nullptr));
    EXPECT_FALSE(OrvSource::matchesBase(current.version.content, OrvSource::fileVersionIdentity(current, 32, false),
                                        current, nullptr));
    const Entry specs = entry(specsId);
    // Folders derive their metadata version by a function of their own, and matchesBase has to
    // recognise that one too.
    EXPECT_TRUE(OrvSource::matchesBase(specs.version.content, OrvSource::folderVersionIdentity(specs, 0), specs, nullptr));
}

TEST_F(WriteContextTest, rowAndRecordChecks) {
    OrvSpaceRows rows = model.rows;
    // With no ids the two checks answer in opposite ways: no acknowledged write means the rows
    // cannot be said to include one, while an empty list of records has none that is not live.
    EXPECT_FALSE(OrvSource::rowsIncludeAcknowledged({}, rows, *feed));
    EXPECT_TRUE(OrvSource::allRecordsLive({}, *feed));
    // Without a sync id the rows cannot be placed before or after an acknowledged write, so the
    // answer is false.
    rows.syncId.reset();
    EXPECT_FALSE(OrvSource::rowsIncludeAcknowledged({"x"}, rows, *feed));

    OrvFile moved = file(uuid(9), projectId, "b.txt", specsId);
    EXPECT_EQ(OrvSource::liveFolderId(moved, model.rows), specsId);
    // The folder id is unchanged and the folder still exists, but it counts only when it belongs
    // to the file's own item.
    moved.itemId = uuid(99);  // its folder belongs to another item
    EXPECT_EQ(OrvSource::liveFolderId(moved, model.rows), std::nullopt);
}

}  // namespace
