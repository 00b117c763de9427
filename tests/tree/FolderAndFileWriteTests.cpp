// Folders created, renamed and moved, and files renamed and moved (also into another space):
// what is journaled and sent, what Finder is answered, and how refusals, lost answers, outdated
// bases and slow confirmations end.
#include "tests/tree/WriteTestSupport.h"

#include "Server/journal/OrvWriteError.h"

#include <future>

using namespace writetest;
using namespace std::chrono_literals;

namespace {

using Answer = std::optional<FakeWritingFeed::DispatchAnswer>;


// Shared fixture for the folder tests, for the file tests through the FileWrites alias, and for
// the cross-space tests, which derive from it. A test sends requests to `source`, steers the
// service with `verdict`, and then reads the journal, the recorded writes and the refusal notices.
// A helper added here is seen by all three groups.
class FolderWrites : public WriteSideTest {
protected:
    const ItemIdentifier projectFolder = idOf(projectId);

    // Finds a recorded write by its journal key, such as "create:c-1", and returns a copy of its
    // body. The first match wins. A null value means that no write with that key reached the feed.
    json::Json bodyOf(const std::string& requestId) {
        for (const auto& write : feed->writes())
            if (write.requestIdentifier == requestId) return write.body;
        return nullptr;
    }
};

// ---- create ---------------------------------------------------------------------------------

TEST_F(FolderWrites, aCreatedFolderCarriesTheTreesIdentifierFromTheLowerCaseId) {
    auto created = source->createFolder(createRequest("c-1", projectFolder, "Reports")).entry;
    // The expected id is computed here from the same three inputs, with the request identifier
    // last, so the id is a pure function of the request. That is what lets a repeated create
    // address the same folder instead of making another.
    const auto id = OrvSource::nameBasedUUID(uuid(900), space, "c-1");
    // The tree identifier is derived from the id's text, and the same text must go out as
    // `entityId` below. If the two spellings differed, the folder coming back from the service
    // would get another identifier than the one Finder was given.
    EXPECT_EQ(created.identifier, idOf(id.text()));
    EXPECT_EQ(created.parent, projectFolder);
    EXPECT_EQ(journaled(), (std::vector<std::string>{"create:c-1"}));
    const auto body = bodyOf("create:c-1");
    EXPECT_EQ(body["entityId"], id.text());
    EXPECT_EQ(body["data"]["itemId"], projectId);
    EXPECT_EQ(body["data"]["name"], "Reports");

    // A folder inside another folder is addressed by `parentFolderId`, while the first one,
    // directly under the work item, was placed by `itemId` alone.
    auto nested = source->createFolder(createRequest("c-2", idOf(specsId), "Inner")).entry;
    EXPECT_EQ(nested.parent, idOf(specsId));
    EXPECT_EQ(bodyOf("create:c-2")["data"]["parentFolderId"], specsId);
    EXPECT_EQ(feed->dispatches().size(), 2u);
}

TEST_F(FolderWrites, aLostAnswerIsRepeatedWithoutASecondCreate) {
    // An Answer holding a number acknowledges the write at that sync id; one holding an
    // OrvWriteError fails it. This verdict removes itself, so only the first write loses its
    // answer and a second one would meet the default service.
    verdict = [this](const FakeWritingFeed::Write& write) -> Answer {
        verdict = nullptr;
        serviceApplies(write.body);
        feedCatchesUp();
        return OrvWriteError::outcomeUnknown(write.operation.opId);  // applied, but the answer was lost
    };
    EXPECT_EQ(answerOf([&] { source->createFolder(createRequest("c-lost", projectFolder, "Lost")); }), "408 Timed out");
    refresh("feed", false, true);  // the feed heard its own echo
    // Same request identifier, name and parent as before. The tree now holds the folder under the
    // derived id, so the call ends with that entry, and both counters below stay at one: no second
    // write was made.
    auto again = source->createFolder(createRequest("c-lost", projectFolder, "Lost"));
    EXPECT_EQ(again.entry.name, "Lost");
    EXPECT_EQ(served.load(), 1);
    EXPECT_EQ(journaled().size(), 1u);
    // The same identifier for another name is a conflict, not a second folder.
    EXPECT_EQ(answerOf([&] { source->createFolder(createRequest("c-lost", projectFolder, "Other")); }), "409 Wrong revision");
}

TEST_F(FolderWrites, anAcknowledgementTheTreeDoesNotShowYetIsRetryableThenFound) {
    platform::LogCapture log;
    // The write is acknowledged, but `feedCatchesUp` is left out on purpose, so the confirmed
    // folder is missing from the rows the tree can read. An acknowledgement alone is not enough to
    // answer success, because there is no entry to hand back yet.
    verdict = [this](const FakeWritingFeed::Write& write) -> Answer {
        serviceApplies(write.body);  // the feed's rows stay behind
        return model.syncId;
    };
    EXPECT_EQ(answerOf([&] { source->createFolder(createRequest("c-slow", projectFolder, "Slow")); }), "408 Timed out");
    EXPECT_TRUE(log.contains("retryable refusal: folder write: projection does not show the confirmed name and parent yet"));
    // Only the feed's rows change between the two calls. The repeat then finds the folder and
    // `served` remains 1, so the retryable answer cost no extra write.
    feedCatchesUp();
    auto found = source->createFolder(createRequest("c-slow", projectFolder, "Slow"));
    EXPECT_EQ(found.entry.name, "Slow");
    EXPECT_EQ(served.load(), 1);
}

// ---- folder rename and move ---------------------------------------------------------------------

TEST_F(FolderWrites, renameAndMoveAreTwoWritesUnderOneDigestRenameFirst) {
    const Entry specs = entry(specsId);
    // The destination is added after `specs` was read. The request therefore carries a base taken
    // before the teammate's change, which is still accepted because that change did not touch the
    // folder itself.
    teammate([&](OrvSpaceRows& rows) { rows.folders.push_back(folder(uuid(6), projectId, "Archive")); });
    auto answer = source->modifyItem(modify(specs, "Specs 2", idOf(uuid(6))));
    EXPECT_FALSE(answer.stale);
    EXPECT_EQ(answer.entry.name, "Specs 2");
    EXPECT_EQ(answer.entry.parent, idOf(uuid(6)));
    // For a folder the digest covers the identifier, the metadata half of the base version, the
    // new name and the new parent. Both writes share it and differ only by the prefix of their
    // key, so a repeat of the request finds both of its journal rows again.
    const std::string digest =
        OrvSource::requestDigest({{"id", specs.identifier.rawValue}, {"base", specs.version.metadata},
                                  {"name", "Specs 2"}, {"parent", idOf(uuid(6)).rawValue}});
    EXPECT_EQ(journaled(), (std::vector<std::string>{"rename:" + digest, "move:" + digest}));
    EXPECT_EQ(bodyOf("move:" + digest)["parentFolderId"], uuid(6));

    // The base's content part is not in the identity.
    auto request = modify(entry(specsId), "Specs 3", std::nullopt);
    auto same = request;
    // Two requests that differ only in the content version must give equal digests, otherwise a
    // repeat with a newer content number would be journaled as a new rename. A part the request
    // does not change enters the digest as null, as `parent` does here.
    same.baseVersion.content += 5;
    EXPECT_EQ(OrvSource::requestDigest({{"id", request.identifier.rawValue}, {"base", request.baseVersion.metadata},
                                        {"name", "Specs 3"}, {"parent", nullptr}}),
              OrvSource::requestDigest({{"id", same.identifier.rawValue}, {"base", same.baseVersion.metadata},
                                        {"name", "Specs 3"}, {"parent", nullptr}}));
}

TEST_F(FolderWrites, aMoveToTheTopOfTheItemSendsNoParentAndTheSameParentStillMoves) {
    const Entry drafts = entry(draftsId);
    auto top = source->modifyItem(modify(drafts, std::nullopt, projectFolder));
    EXPECT_FALSE(top.stale);
    ASSERT_EQ(journaled().size(), 1u);
    // Null is how the body says "directly under the work item"; the item's own id is not sent as a
    // parent folder.
    EXPECT_TRUE(bodyOf(journaled()[0])["parentFolderId"].is_null());

    // The entry is read again because the first move changed it. Drafts already lies at the top
    // now, so this asks for the place it has, and a second move is journaled all the same and
    // answered as done.
    auto same = source->modifyItem(modify(entry(draftsId), std::nullopt, projectFolder));
    EXPECT_FALSE(same.stale);
    ASSERT_EQ(journaled().size(), 2u);
    EXPECT_TRUE(journaled()[1].starts_with("move:"));
}

TEST_F(FolderWrites, aFolderNeverLeavesItsItemNorEntersItself) {
    // Builds the chain Specs, Drafts, Deep, so that the cycle check has to look further than
    // direct children, and a second work item with a folder of its own.
    teammate([&](OrvSpaceRows& rows) {
        rows.items.push_back(treetest::project(uuid(30), "Beta"));
        rows.folders.push_back(folder(uuid(31), uuid(30), "Elsewhere"));
        rows.folders.push_back(folder(uuid(32), projectId, "Deep", draftsId));
    });
    {
        std::lock_guard guard(mutex_);
        // The other work item is made writable so that the refusals below come from the
        // destination rule and not from missing write access.
        writable_.insert(uuid(30));
    }
    const Entry specs = entry(specsId);
    // In order: the folder itself, its child, its grandchild, a folder of another item, and that
    // other item. All five are turned down before the journal is touched; the raw value tells
    // which one failed.
    for (ItemIdentifier destination : {idOf(specsId), idOf(draftsId), idOf(uuid(32)), idOf(uuid(31)), idOf(uuid(30))})
        EXPECT_EQ(answerOf([&] { source->modifyItem(modify(specs, std::nullopt, destination)); }),
                  "400 Invalid parameters")
            << destination.rawValue;
    EXPECT_TRUE(journaled().empty());
    // The work item's own folder is not an attachment folder.
    EXPECT_EQ(answerOf([&] { source->modifyItem(modify(entry(projectId), "Renamed", std::nullopt)); }),
              "500 Not implemented");
}

TEST_F(FolderWrites, aPureMoveKeepsAnyNameButStillRefusesAClash) {
    teammate([&](OrvSpaceRows& rows) {
        rows.folders.push_back(folder(uuid(6), projectId, "Target"));
        // Differs from the moved folder "Drafts" only in case, so the clash shows that names are
        // compared without regard to case.
        rows.folders.push_back(folder(uuid(7), projectId, "drafts", uuid(6)));
    });
    // The request has no new name, yet the present name is still checked against the destination's
    // children.
    EXPECT_EQ(answerOf([&] { source->modifyItem(modify(entry(draftsId), std::nullopt, idOf(uuid(6)))); }),
              "409 Item exists");
    EXPECT_TRUE(journaled().empty());
}

TEST_F(FolderWrites, aStaleBaseVerdictAnswersTheRefreshedFolder) {
    const Entry specs = entry(specsId);
    // The teammate's name is put into the rows and delivered to the feed before the refusal is
    // returned. With that order the refresh after the verdict can already see "Theirs"; the other
    // way round the answer could still carry the old name.
    verdict = [this](const FakeWritingFeed::Write& write) -> Answer {
        {
            std::lock_guard guard(modelMutex);
            model.rows.folders[0].name = "Theirs";
            model.rows.syncId = ++model.syncId;
        }
        feedCatchesUp();
        return OrvWriteError::staleBase(write.operation.opId, "the folder was renamed");
    };
    auto answer = source->modifyItem(modify(specs, "Mine", std::nullopt));
    EXPECT_TRUE(answer.stale);
    EXPECT_EQ(answer.entry.name, "Theirs");
    // The user's rename is lost here, so exactly one notice is left, with the cause that tells an
    // outdated base from a plain refusal.
    ASSERT_EQ(observed().refusals.size(), 1u);
    EXPECT_EQ(observed().refusals[0].cause, OrvRefusal::Cause::outOfDate);
}

TEST_F(FolderWrites, idsThatAreNotUUIDsAreRefusedBeforeAnythingIsJournaled) {
    // A folder whose id the service did not give as a UUID: a write under or into it would land
    // directly under the work item.
    teammate([&](OrvSpaceRows& rows) {
        // Both rows are shown by the tree like others and can be looked up as entries, so what is
        // refused below is the form of the id and not an unknown item.
        rows.folders.push_back(folder("legacy-folder", projectId, "Legacy"));
        rows.files.push_back(file("legacy-file", projectId, "old.txt"));
    });
    const ItemIdentifier legacy = idOf("legacy-folder");
    // A bad id is caught in each role it can have as a destination: parent of a new folder, target
    // of a file move and target of a folder move. After these comes a file whose own id is the
    // problem.
    EXPECT_EQ(answerOf([&] { source->createFolder(createRequest("c-legacy", legacy, "Inside")); }), "400 Invalid parameters");
    EXPECT_EQ(answerOf([&] { source->modifyItem(modify(entry(fileId), std::nullopt, legacy)); }), "400 Invalid parameters");
    EXPECT_EQ(answerOf([&] { source->modifyItem(modify(entry(draftsId), std::nullopt, legacy)); }), "400 Invalid parameters");
    EXPECT_EQ(answerOf([&] { source->modifyItem(modify(entry("legacy-file"), "new.txt", std::nullopt)); }),
              "400 Invalid parameters");
    // Renaming the folder itself is not served: its id cannot be sent.
    EXPECT_EQ(answerOf([&] { source->modifyItem(modify(entry("legacy-folder"), "Renamed", std::nullopt)); }),
              "500 Not implemented");
    EXPECT_TRUE(journaled().empty());
}

// ---- files ------------------------------------------------------------------------------------

using FileWrites = FolderWrites;

TEST_F(FileWrites, onlyFinderAttributesWriteNothing) {
    // With neither a name nor a parent there is nothing to send. `stale` is true although no
    // conflict took place, so the flag alone must not be read as a refusal; the empty refusal list
    // makes the difference.
    auto answer = source->modifyItem(modify(entry(fileId), std::nullopt, std::nullopt));
    EXPECT_TRUE(answer.stale);
    EXPECT_EQ(answer.entry.name, "a.txt");
    EXPECT_TRUE(journaled().empty());
    EXPECT_TRUE(observed().refusals.empty());
}

TEST_F(FileWrites, aRenameAndAMoveShareOneDigestAndAPutBackReportsTheMove) {
    const Entry file = entry(fileId);
    // This verdict stays in place for every write, so the single dispatch counted below comes from
    // the source stopping after the rename and not from the fake.
    verdict = [](const FakeWritingFeed::Write&) -> Answer { return OrvWriteError::rejected("bad_op"); };
    auto answer = source->modifyItem(modify(file, "b.txt", idOf(specsId)));
    EXPECT_TRUE(answer.stale);
    EXPECT_EQ(answer.entry.name, "a.txt");
    // Unlike a folder's digest, a file's also covers the content version, so the same rename asked
    // on top of new content is a different request.
    const std::string digest = OrvSource::requestDigest({{"id", file.identifier.rawValue},
                                                         {"baseContent", file.version.content},
                                                         {"baseMetadata", file.version.metadata},
                                                         {"name", "b.txt"},
                                                         {"parent", idOf(specsId).rawValue}});
    // Both rows are in the journal although only the rename was sent, so the whole request is
    // written down before its first part goes out.
    EXPECT_EQ(journaled(), (std::vector<std::string>{"attachment-rename:" + digest, "attachment-move:" + digest}));
    EXPECT_EQ(feed->dispatches().size(), 1u);  // the move is not sent after the rename failed
    ASSERT_EQ(observed().refusals.size(), 1u);
    // One request gives one notice, even when it had two writes. It is filed under the move, since
    // the file is put back in its old place as well as under its old name.
    EXPECT_EQ(observed().refusals[0].identifier, file.identifier.description() + ":move");
    EXPECT_EQ(observed().refusals[0].cause, OrvRefusal::Cause::refused);
}

TEST_F(FileWrites, moveBodiesNameOnlyWhatChanges) {
    // `stale` false means the change was carried out, and the answered entry already shows the new
    // parent.
    auto intoFolder = source->modifyItem(modify(entry(fileId), std::nullopt, idOf(specsId)));
    EXPECT_FALSE(intoFolder.stale);
    EXPECT_EQ(intoFolder.entry.parent, idOf(specsId));
    auto first = bodyOf(journaled().at(0));
    EXPECT_EQ(first["folderId"], specsId);
    // A move within the same work item may leave `itemId` out or send it as null; both are
    // accepted here, but a value is not.
    EXPECT_TRUE(!first.contains("itemId") || first["itemId"].is_null());

    // Back to the top of the work item: no folder id; the present parent again: still a move.
    source->modifyItem(modify(entry(fileId), std::nullopt, projectFolder));
    EXPECT_TRUE(bodyOf(journaled().at(1))["folderId"].is_null());
    // Asking for the parent the file already has is not shortened to "nothing to do": the journal
    // grows from two rows to three.
    auto again = source->modifyItem(modify(entry(fileId), std::nullopt, projectFolder));
    EXPECT_FALSE(again.stale);
    EXPECT_EQ(journaled().size(), 3u);

    // A rename to the present name is still sent.
    source->modifyItem(modify(entry(fileId), "a.txt", std::nullopt));
    EXPECT_EQ(journaled().size(), 4u);
}

TEST_F(FileWrites, versionFilesAndNamesFinderCannotKeepAreRefused) {
    const Entry version = addVersionEntry(ItemIdentifier(4242));
    // A version entry exists in the tree but cannot be renamed, and this is answered as not
    // implemented, not as a bad name. The next line takes an ordinary file and fails on the slash,
    // the path separator, before any journal row is made.
    EXPECT_EQ(answerOf([&] { source->modifyItem(modify(version, "v.txt", std::nullopt)); }), "500 Not implemented");
    EXPECT_EQ(answerOf([&] { source->modifyItem(modify(entry(fileId), "a/b.txt", std::nullopt)); }), "400 Refused");
    EXPECT_TRUE(journaled().empty());
}

TEST_F(FileWrites, forbiddenIsParkedNotPutBack) {
    // Compare "bad_op" above, which ends in a stale answer and a notice. For "forbidden" the call
    // fails with a deferral, no entry is returned to undo the user's change, and no notice is
    // left.
    verdict = [](const FakeWritingFeed::Write&) -> Answer { return OrvWriteError::rejected("forbidden"); };
    EXPECT_EQ(answerOf([&] { source->modifyItem(modify(entry(fileId), "b.txt", std::nullopt)); }), "503 Deferred");
    EXPECT_TRUE(observed().refusals.empty());
}

TEST_F(FileWrites, aStaleBaseVerdictRefreshesAndAnswersTheServersFile) {
    // File counterpart of the folder case above: the server's new name must reach the feed before
    // the stale verdict is returned, because the answer is built from the refreshed row.
    verdict = [this](const FakeWritingFeed::Write& write) -> Answer {
        {
            std::lock_guard guard(modelMutex);
            model.rows.files[0].name = "theirs.txt";
            model.rows.syncId = ++model.syncId;
        }
        feedCatchesUp();
        return OrvWriteError::staleBase(write.operation.opId, "renamed");
    };
    auto answer = source->modifyItem(modify(entry(fileId), "mine.txt", std::nullopt));
    EXPECT_TRUE(answer.stale);
    EXPECT_EQ(answer.entry.name, "theirs.txt");
    EXPECT_EQ(observed().refusals.at(0).cause, OrvRefusal::Cause::outOfDate);
}

TEST_F(FileWrites, anAcknowledgedRenameALaterChangeOvertookAnswersTheServersFile) {
    platform::LogCapture log;
    verdict = [this](const FakeWritingFeed::Write& write) -> Answer {
        std::int64_t acknowledged;
        {
            std::lock_guard guard(modelMutex);
            model.apply(write.body);
            // Read between the two changes. If it is 8, the teammate's rename raises the rows to
            // 9, so the tree first sees the acknowledged write together with the change that
            // replaced its name.
            acknowledged = model.syncId;
            model.rows.files[0].name = "later.txt";  // a teammate's rename right after
            model.rows.syncId = ++model.syncId;
        }
        feedCatchesUp();
        return acknowledged;
    };
    const Entry file = entry(fileId);
    auto answer = source->modifyItem(modify(file, "mine.txt", std::nullopt));
    // The name this request set is gone from the row, so the rename cannot be reported as done
    // although the service accepted it. Where the later change touches something else, the answer
    // is different; see the next test.
    EXPECT_TRUE(answer.stale);
    EXPECT_EQ(answer.entry.name, "later.txt");
    EXPECT_TRUE(log.contains("modify of " + std::to_string(file.identifier.rawValue) +
                             " acknowledged but overtaken by a later server write; answering with the server's item"));
    EXPECT_EQ(observed().refusals.at(0).cause, OrvRefusal::Cause::outOfDate);
}

// A change the service applied stays done when a teammate changes the item right after: what
// counts is what the request's own writes set (the place of a move, the name of a rename).
TEST_F(FileWrites, anAcknowledgedChangeATeammateChangedOnTopIsDoneWithoutANotice) {
    // One row of the table: which entry is changed, what the request asks for (an empty optional
    // leaves that part alone), what the teammate does directly afterwards, and the name and parent
    // the answer must carry.
    struct Case {
        const char* what;
        std::string row;
        std::optional<std::string> name;
        std::optional<std::string> parent;
        std::function<void(OrvSpaceRows&)> teammate;
        std::string answeredName;
        std::string answeredParent;
    };
    // Each of these four edits touches the part its case does not request: a rename follows a
    // move, and a move follows a rename. An edit to the same part would be the overtaken case of
    // the test before.
    const auto renameFile = [](OrvSpaceRows& rows) { rows.files[0].name = "later.txt"; };
    const auto moveFile = [](OrvSpaceRows& rows) { rows.files[0].folderId = draftsId; };
    const auto renameDrafts = [](OrvSpaceRows& rows) {
        for (auto& f : rows.folders)
            if (f.id == draftsId) f.name = "Later";
    };
    const auto moveDrafts = [](OrvSpaceRows& rows) {
        // Without a parent folder Drafts lies directly under the work item, which is why the last
        // case expects `projectId` as the answered parent.
        for (auto& f : rows.folders)
            if (f.id == draftsId) f.parentFolderId = std::nullopt;
    };
    const Case cases[] = {
        {"file moved, then renamed", fileId, std::nullopt, specsId, renameFile, "later.txt", specsId},
        {"file renamed, then moved", fileId, "mine.txt", std::nullopt, moveFile, "mine.txt", draftsId},
        {"folder moved, then renamed", draftsId, std::nullopt, projectId, renameDrafts, "Later", projectId},
        {"folder renamed, then moved", draftsId, "Mine", std::nullopt, moveDrafts, "Mine", projectId},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        verdict = [&](const FakeWritingFeed::Write& write) -> Answer {
            std::int64_t acknowledged;
            {
                std::lock_guard guard(modelMutex);
                model.apply(write.body);
                acknowledged = model.syncId;
                // Applied after the acknowledged id was taken and before the feed catches up, so
                // the source only gets to see the two changes combined.
                c.teammate(model.rows);
                model.rows.syncId = ++model.syncId;
            }
            feedCatchesUp();
            return acknowledged;
        };
        // Read afresh in each round, because the previous case and its restoration changed the
        // versions and an old base would be refused.
        const Entry before = entry(c.row);
        auto answer = source->modifyItem(
            modify(before, c.name, c.parent ? std::optional(idOf(*c.parent)) : std::nullopt));
        // The answer combines both changes. In the first case the request asked only for the
        // folder Specs, and the entry comes back there under the teammate's name "later.txt",
        // still counted as done.
        EXPECT_FALSE(answer.stale);
        EXPECT_EQ(answer.entry.name, c.answeredName);
        EXPECT_EQ(answer.entry.parent, idOf(c.answeredParent));
        EXPECT_TRUE(observed().refusals.empty());
        // Back as it was for the next case.
        verdict = nullptr;
        // Without this the cases would depend on each other: the third leaves Drafts directly
        // under the work item, and the teammate's move in the fourth would then change nothing.
        teammate([&](OrvSpaceRows& rows) {
            for (auto& f : rows.files)
                if (f.id == fileId) {
                    f.name = "a.txt";
                    f.folderId = std::nullopt;
                }
            for (auto& f : rows.folders)
                if (f.id == draftsId) {
                    f.name = "Drafts";
                    f.parentFolderId = specsId;
                }
        });
    }
}

// A rename or move of an item a teammate deleted: once the tree has seen it go, there is no such
// item; nothing is journaled and nothing is put back.
TEST_F(FileWrites, aChangeOfAnItemATeammateDeletedIsNotFound) {
    // Both entries are taken while the items still exist, as Finder would hold them, so the later
    // requests carry real identifiers and bases.
    const Entry file = entry(fileId);
    const Entry drafts = entry(draftsId);
    // The service deletes both, the feed hears of it; the tree has not refreshed yet.
    {
        std::lock_guard guard(modelMutex);
        // Deletes directly in the model and not through the source, so the source's own journal
        // stays empty and the check at the end counts only what the refused changes wrote.
        ASSERT_TRUE(model.apply({{"type", "attachment.delete"}, {"entityId", fileId}}));
        ASSERT_TRUE(model.apply({{"type", "folder.delete"}, {"entityId", draftsId}}));
        model.rows.syncId = ++model.syncId;
    }
    feedCatchesUp();
    EXPECT_EQ(answerOf([&] { source->modifyItem(modify(file, "mine.txt", std::nullopt)); }), "404 Not found");
    EXPECT_EQ(answerOf([&] { source->modifyItem(modify(drafts, "Mine", std::nullopt)); }), "404 Not found");
    // Once the tree shows them gone, at once.
    EXPECT_EQ(answerOf([&] { source->modifyItem(modify(file, std::nullopt, idOf(specsId))); }), "404 Not found");
    EXPECT_EQ(answerOf([&] { source->modifyItem(modify(drafts, std::nullopt, idOf(projectId))); }), "404 Not found");
    EXPECT_TRUE(journaled().empty());
    EXPECT_TRUE(observed().refusals.empty());
    // An item the tree never had is a plain try-again: the tree may not have caught up with it.
    Entry unknown = file;
    // Only the identifier is replaced; the rest is copied from a real file. The different answer
    // thus depends on whether the tree ever knew the identifier: 404 is final, 408 asks for
    // another try.
    unknown.identifier = ItemIdentifier(987654);
    EXPECT_EQ(answerOf([&] { source->modifyItem(modify(unknown, "x.txt", std::nullopt)); }), "408 Timed out");
}

TEST_F(FileWrites, aRepeatOfAJournaledRequestPassesTheBaseCheck) {
    verdict = [this](const FakeWritingFeed::Write& write) -> Answer {
        verdict = nullptr;
        return OrvWriteError::outcomeUnknown(write.operation.opId);  // never arrived
    };
    // Built once and sent twice. The base versions are part of the digest, so a request rebuilt
    // after the teammate's rename would get another digest and miss the journal row this test
    // depends on.
    const auto request = modify(entry(fileId), "mine.txt", std::nullopt);
    EXPECT_EQ(answerOf([&] { source->modifyItem(request); }), "408 Timed out");
    teammate([&](OrvSpaceRows& rows) { rows.files[0].name = "theirs.txt"; });  // Finder's base is old now
    // A new request with this old base would end as stale. This one is already journaled, so its
    // row is sent again, with no second row, and the user's name wins over the teammate's.
    auto answer = source->modifyItem(request);
    EXPECT_FALSE(answer.stale);
    EXPECT_EQ(answer.entry.name, "mine.txt");
    EXPECT_EQ(journaled().size(), 1u);
    EXPECT_TRUE(observed().refusals.empty());
}

// ---- into another space -------------------------------------------------------------------------

class CrossSpaceMoves : public FileWrites {
protected:
    static inline const std::string otherSpace = uuid(20);
    static inline const std::string otherProject = uuid(21);

    // Sets up a second space with one writable work item and no files, so a file seen there can
    // only have been put there by `serveMoves`.
    CrossSpaceMoves() {
        destinationRows.items = {treetest::project(otherProject, "Gamma")};
        destinationRows.complete = true;
        destinationRows.syncId = 5;
        destination = show<FakeWritingFeed>(otherSpace, "Other", destinationRows);
        {
            std::lock_guard guard(mutex_);
            writable_.insert(otherProject);
        }
        applySpaces();
    }

    // The service takes the file out of the source space, and shows it at the destination unless
    // `arrives` is false.
    void serveMoves(bool arrives) {
        verdict = [this, arrives](const FakeWritingFeed::Write& write) -> Answer {
            {
                // Looks at the mark before anything else changes, so it records the state at the
                // moment of sending. Taking this lock here relies on the source not holding it
                // while it dispatches.
                std::lock_guard guard(source->lock);
                inTransitWhenSent = source->inTransit.contains(idOf(fileId));
            }
            OrvFile moved;
            {
                std::lock_guard guard(modelMutex);
                // The row is copied before the list is cleared, because the same file, with its id
                // and name, has to turn up at the destination.
                moved = model.rows.files[0];
                model.rows.files.clear();
                model.rows.syncId = ++model.syncId;
            }
            feedCatchesUp();
            EXPECT_EQ(write.body["toSpaceId"], otherSpace);
            EXPECT_EQ(write.body["itemId"], otherProject);
            if (arrives) {
                moved.itemId = otherProject;
                destinationRows.files.push_back(moved);
                // The destination counts its own sync ids: its rows start at 5 and become 6 here,
                // independent of the source space's counter.
                destinationRows.syncId = *destinationRows.syncId + 1;
                destination->setRows(destinationRows);
            }
            // The move is acknowledged with the source space's sync id. It says nothing about the
            // destination, whose rows have to be watched separately.
            return model.syncId;
        };
    }

    std::future<std::string> moveAsync() {
        // The request is built on the calling thread, so the tree is read before the move begins.
        // `std::launch::async` is needed because a deferred call would start only at `get()`, and
        // the tests wait for it to be blocked before that.
        const auto request = modify(entry(fileId), std::nullopt, idOf(otherProject));
        return std::async(std::launch::async, [this, request] { return answerOf([&] { source->modifyItem(request); }); });
    }

    // Kept as a member so that `serveMoves` can extend the rows already shown and hand the full
    // set to the feed again.
    OrvSpaceRows destinationRows;
    std::shared_ptr<FakeWritingFeed> destination;
    // Atomic because the verdict may set it on the thread started by `moveAsync` while the test
    // reads it on its own.
    std::atomic<bool> inTransitWhenSent{false};
};

TEST_F(CrossSpaceMoves, theFileIsInTransitBeforeTheMoveIsSentAndArrives) {
    serveMoves(true);
    auto answer = source->modifyItem(modify(entry(fileId), std::nullopt, idOf(otherProject)));
    EXPECT_TRUE(inTransitWhenSent.load());
    EXPECT_FALSE(answer.stale);
    EXPECT_EQ(answer.entry.parent, idOf(otherProject));
}

TEST_F(CrossSpaceMoves, theDestinationGetsFifteenSecondsAndOneMoreRead) {
    platform::LogCapture log;
    serveMoves(false);
    auto outcome = moveAsync();
    // The clock may be moved only once the call is waiting. Advanced earlier, the time would pass
    // before the wait began, and the 15 seconds would not be used up by the steps below.
    ASSERT_TRUE(eventually([&] { return source->feedProgress.waiting() > 0; }));
    mono->advance(14s);
    // At 14 of 15 seconds the call must be waiting again and its result not ready. The last second
    // then brings the total to 15 and ends it.
    ASSERT_TRUE(eventually([&] { return source->feedProgress.waiting() > 0; }));
    EXPECT_NE(outcome.wait_for(0s), std::future_status::ready);
    mono->advance(1s);
    EXPECT_EQ(outcome.get(), "408 Timed out");
    EXPECT_TRUE(log.contains("retryable refusal: cross-space move: destination has not shown the file yet"));
    std::lock_guard guard(source->lock);
    EXPECT_TRUE(source->inTransit.contains(idOf(fileId)));  // kept although the move is unconfirmed
}

TEST_F(CrossSpaceMoves, aSignOutDuringTheWaitAnswers401) {
    serveMoves(false);
    auto outcome = moveAsync();
    ASSERT_TRUE(eventually([&] { return source->feedProgress.waiting() > 0; }));
    // Access is withdrawn first and the waiter woken second, so that it finds the change when it
    // looks. Without the signal `get()` would block, since nothing advances the clock in this
    // test.
    readAccess = false;
    source->feedProgress.signal();
    EXPECT_EQ(outcome.get(), "401 Authentication required");
}

TEST_F(CrossSpaceMoves, withoutTheCapabilityOnBothFeedsNothingIsSent) {
    // Only the destination loses the capability; the source feed keeps it, as the successful move
    // above shows. One side lacking it is enough to refuse the move before a journal row is
    // written.
    destination->setGrants({.crossSpaceMoves = false});
    EXPECT_EQ(answerOf([&] { source->modifyItem(modify(entry(fileId), std::nullopt, idOf(otherProject))); }),
              "400 Invalid parameters");
    EXPECT_TRUE(journaled().empty());
}

}  // namespace
