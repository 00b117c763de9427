// Deletions of files and folders with the usage check and its budget, Recently Deleted reads and
// Put Back: what is sent, what Finder is answered and which notices the user gets.
#include "tests/tree/WriteTestSupport.h"

#include "Server/journal/OrvWriteError.h"

using namespace writetest;
using namespace std::chrono_literals;

namespace {

using Answer = std::optional<FakeWritingFeed::DispatchAnswer>;
using Kind = OrvUncheckedDeletes::Kind;

class Deletes : public WriteSideTest {
protected:
    // Answers with text: `ok`, or the status and name of the error. The identifier and version are
    // those of the copy passed in, which lets a test repeat a delete or send an outdated base. The
    // overload below takes a row id and uses the entry shown now.
    std::string remove(const Entry& current, bool recursive = false) {
        return answerOf([&] { source->deleteItem(current.identifier, current.version, recursive); });
    }
    std::string remove(const std::string& rowId, bool recursive = false) { return remove(entry(rowId), recursive); }

    // One more uploaded file in the project, shown.
    std::string addFile(int n, std::optional<std::string> folderId = std::nullopt) {
        const std::string id = uuid(n);
        teammate([&](OrvSpaceRows& rows) {
            OrvFile row = file(id, projectId, "f" + std::to_string(n) + ".txt", folderId);
            row.currentVersionId = uuid(n + 1000);
            rows.files.push_back(row);
        });
        return id;
    }

    // A teammate puts the file back from Recently Deleted.
    void teammateRestores(const std::string& id) {
        {
            std::lock_guard guard(modelMutex);
            // The restore goes to the service's model directly, past the journal and the count of
            // writes served. The feed has to take up the model before the refresh, or the tree
            // would still lack the file. A failed ASSERT here ends this helper, not the test that
            // called it.
            ASSERT_TRUE(model.apply({{"type", "attachment.restore"}, {"entityId", id}}));
        }
        feedCatchesUp();
        refresh("teammate", false, true);
    }
};

// ---- the entry -----------------------------------------------------------------------------------

TEST_F(Deletes, aFileIsDeletedOnceAndARepeatFindsItGone) {
    const Entry file = entry(fileId);
    EXPECT_EQ(remove(file), "ok");
    EXPECT_FALSE(maybeEntry(file.identifier));
    EXPECT_EQ(journaled(), (std::vector<std::string>{OrvSource::deleteIdentity("attachment-delete:", file.identifier,
                                                                                file.version.content)}));
    auto reasons = services->reasons();
    ASSERT_GE(reasons.size(), 2u);
    EXPECT_EQ(reasons.front(), "deletion preflight");
    EXPECT_EQ(reasons.back(), "attachment deletion acknowledged");

    // The same request again: done already, and it says so.
    EXPECT_EQ(source->deleteItem(file.identifier, file.version, false).alreadyDone, true);
    // Another base is another request: the item is not found.
    Entry other = file;
    // A delete is recognised by its prefix, identifier and content version. With the version moved
    // by 7 this is another request, so the finished delete does not answer for it; the item is
    // gone from the tree, hence `Not found`.
    other.version.content += 7;
    EXPECT_EQ(remove(other), "404 Not found");
    {
        std::lock_guard guard(source->lock);
        // While versionsComplete is false, an absent item is no proof that it is gone, so the same
        // request is answered with a retry, 408, instead of 404.
        source->versionsComplete = false;
    }
    EXPECT_EQ(remove(other), "408 Timed out");
    EXPECT_EQ(served.load(), 1);
}

TEST_F(Deletes, entriesThatAreNotUploadsOrAttachmentFoldersAreRejectedUnsent) {
    const Entry version = addVersionEntry(ItemIdentifier(4242));
    EXPECT_EQ(remove(version), "409 Deletion rejected");
    EXPECT_EQ(remove(projectId), "409 Deletion rejected");  // a project is not an attachment folder
    EXPECT_TRUE(journaled().empty());
}

TEST_F(Deletes, aRefusedDeleteIsPutBackWithOneNotice) {
    verdict = [](const FakeWritingFeed::Write& write) -> Answer {
        return OrvWriteError::notApplied(write.operation.opId, "stale");
    };
    EXPECT_EQ(remove(fileId), "409 Deletion rejected");
    ASSERT_EQ(observed().refusals.size(), 1u);
    EXPECT_EQ(observed().refusals[0].verb, OrvRefusal::Verb::remove);
    EXPECT_EQ(observed().refusals[0].cause, OrvRefusal::Cause::refused);
    EXPECT_TRUE(maybeEntry(idOf(fileId)));

    // The two answers are treated differently. notApplied ends this delete: 409, the file is back
    // and one notice goes out. A rejection as forbidden is answered 503 and adds no notice, so the
    // count stays at one and the file is still shown for the next step.
    verdict = [](const FakeWritingFeed::Write&) -> Answer { return OrvWriteError::rejected("forbidden"); };
    EXPECT_EQ(remove(addFile(60)), "503 Deferred");
    EXPECT_EQ(observed().refusals.size(), 1u);

    // A project the user may only view: not allowed, put back.
    {
        std::lock_guard guard(mutex_);
        writable_.clear();
    }
    EXPECT_EQ(remove(uuid(60)), "409 Deletion rejected");
    EXPECT_EQ(observed().refusals.back().cause, OrvRefusal::Cause::notAllowed);
}

TEST_F(Deletes, anOutdatedBaseIsPutBackUnlessTheDeleteIsJournaled) {
    Entry old = entry(fileId);
    old.version.content += 1;
    EXPECT_EQ(remove(old), "409 Deletion rejected");
    EXPECT_EQ(observed().refusals.at(0).cause, OrvRefusal::Cause::outOfDate);
    EXPECT_TRUE(journaled().empty());
}

// ---- folders -------------------------------------------------------------------------------------

TEST_F(Deletes, aFolderHoldingAFileTwoLevelsDownNeedsTheRecursiveOption) {
    // Drafts lies inside Specs, so file 61 is two levels below the folder being deleted. Without
    // the recursive option the delete stops at the check and is not journaled; with it the whole
    // subtree goes, and the file disappears along with the folder.
    addFile(61, draftsId);
    EXPECT_EQ(remove(specsId), "409 Deletion rejected");
    EXPECT_EQ(observed().refusals.at(0).cause, OrvRefusal::Cause::notEmpty);
    EXPECT_TRUE(journaled().empty());
    EXPECT_EQ(remove(specsId, true), "ok");
    EXPECT_FALSE(maybeEntry(idOf(specsId)));
    EXPECT_FALSE(maybeEntry(idOf(uuid(61))));
    EXPECT_EQ(services->reasons().back(), "folder deletion acknowledged");
}

TEST_F(Deletes, anEmptyFolderWhoseIdOtherItemsShareIsEmpty) {
    teammate([&](OrvSpaceRows& rows) {
        // The file's row names draftsId as its folder but belongs to another project. Contents
        // must therefore be looked up by project and folder together; by folder id alone Drafts
        // would look occupied, and this delete, sent without the recursive option, would be
        // refused.
        rows.items.push_back(treetest::project(uuid(30), "Beta"));
        rows.files.push_back(file(uuid(62), uuid(30), "theirs.txt", draftsId));  // another item's row
    });
    EXPECT_EQ(remove(draftsId), "ok");
}

// Files below a folder deleted with its contents are checked as a file delete checks them: the
// first delete is refused once naming the first file others use and how many more, a delete
// again within the window goes ahead, and reads come out of the same budget.
TEST_F(Deletes, aFolderHoldingFilesOthersUseIsRefusedOnceThenDeleted) {
    addFile(61, draftsId);
    addFile(62, specsId);
    addFile(63, draftsId);
    // In answered() the first two numbers are uses found and the last argument says whether the
    // check was complete. Files 61 and 63 have uses and 62 has none, so the notice names f61.txt
    // and counts one more. All three are read, and each read takes one from the budget.
    feed->setUsage(uuid(61), OrvUsageAnswer::answered(1, 0, true));
    feed->setUsage(uuid(62), OrvUsageAnswer::answered(0, 0, true));
    feed->setUsage(uuid(63), OrvUsageAnswer::answered(0, 2, true));
    EXPECT_EQ(remove(specsId, true), "409 Deletion rejected");
    EXPECT_TRUE(journaled().empty());
    ASSERT_EQ(observed().refusals.size(), 1u);
    const OrvRefusal refusal = observed().refusals[0];
    EXPECT_EQ(refusal.cause, OrvRefusal::Cause::usedElsewhere);
    EXPECT_EQ(refusal.title(), "Couldn't delete \u201CSpecs\u201D");
    EXPECT_EQ(refusal.body(), "\u201Cf61.txt\u201D (and 1 more) is used by others. Delete again to delete it anyway.");
    EXPECT_EQ(feed->usageRequests().size(), 3u);
    EXPECT_EQ(source->usageBudget.sends(), 3);

    // Again within the window: deleted, with nothing read again.
    EXPECT_EQ(remove(specsId, true), "ok");
    EXPECT_FALSE(maybeEntry(idOf(specsId)));
    EXPECT_EQ(feed->usageRequests().size(), 3u);
    EXPECT_EQ(observed().refusals.size(), 1u);
}

TEST_F(Deletes, aFolderWhoseFilesNoOneElseUsesOrWhoseBudgetIsSpentGoesAhead) {
    addFile(61, draftsId);
    feed->setUsage(uuid(61), OrvUsageAnswer::answered(0, 0, true));
    EXPECT_EQ(remove(draftsId, true), "ok");
    EXPECT_TRUE(observed().refusals.empty());

    addFile(64, specsId);
    // Three uses would have the delete refused if they were read. take() answers false once the
    // budget is spent, which ends the loop, and from then on the folder delete goes ahead without
    // reading or refusing.
    feed->setUsage(uuid(64), OrvUsageAnswer::answered(3, 0, true));
    while (source->usageBudget.take()) {
    }
    const auto reads = feed->usageRequests().size();
    EXPECT_EQ(remove(specsId, true), "ok");
    EXPECT_EQ(feed->usageRequests().size(), reads);
    EXPECT_TRUE(observed().refusals.empty());
}

// Recently Deleted is the service's to empty: deleting in it is refused with a text that says so,
// and no access notice is posted.
TEST_F(Deletes, deletingInRecentlyDeletedIsRefusedWithoutANotice) {
    const Entry file = entry(fileId);
    ASSERT_EQ(remove(file), "ok");
    ASSERT_TRUE(source->readTrash(space, 0, true));
    refresh("trash", false, true);
    const ItemIdentifier trashed = idOf(fileId + ":trash");
    const ItemIdentifier folder = OrvSource::recentlyDeletedIdentifier(space);
    // Both the trashed entry and the folder itself are tried. deleteItem is called directly
    // because the test needs the error's message, and with the recursive option, so that the
    // folder cannot be refused merely for having contents.
    for (ItemIdentifier item : {trashed, folder}) {
        const auto shown = maybeEntry(item);
        ASSERT_TRUE(shown) << item.rawValue;
        try {
            source->deleteItem(item, shown->version, true);
            ADD_FAILURE() << "deleted " << item.rawValue;
        } catch (const CommonError& error) {
            EXPECT_EQ(error.httpStatus(), 400);
            ASSERT_TRUE(error.message());
            EXPECT_EQ(*error.message(), "Items in Recently Deleted are removed by the service after a while; nothing was deleted.");
        }
    }
    EXPECT_TRUE(observed().refusals.empty());
    EXPECT_EQ(journaled().size(), 1u);
}

// ---- deleted, put back, deleted again ---------------------------------------------------------

TEST_F(Deletes, eachCycleOfOneUnchangedItemCountsOnUpToSixtyFour) {
    const Entry file = entry(fileId);
    // A restored file has the same content version, so each new delete would share the identity of
    // the one before and pass for its repeat. A suffix keeps them apart: the first delete has the
    // plain base, the second ends in #2 and the last accepted one in #64. The 65th is refused
    // unsent.
    const std::string base = OrvSource::deleteIdentity("attachment-delete:", file.identifier, file.version.content);
    ASSERT_EQ(remove(file), "ok");
    for (int cycle = 2; cycle <= 64; ++cycle) {
        teammateRestores(fileId);
        ASSERT_EQ(entry(fileId).version.content, file.version.content);
        ASSERT_EQ(remove(file), "ok") << cycle;
        ASSERT_EQ(journaled().back(), base + "#" + std::to_string(cycle));
    }
    teammateRestores(fileId);
    platform::LogCapture log;
    EXPECT_EQ(remove(file), "408 Timed out");
    EXPECT_TRUE(log.contains("retryable refusal: delete: too many delete-and-restore cycles of one unchanged item"));
    EXPECT_EQ(served.load(), 64);
}

// ---- the usage check ------------------------------------------------------------------------------

TEST_F(Deletes, aSharedFileIsPutBackOnceWithItsStampThenDeletedUnread) {
    feed->setUsage(fileId, OrvUsageAnswer::answered(1, 0, true));
    // The stamp does not reach the tree at first.
    services->skip("usage warning");
    // The stamp can reach the tree through either refresh, so both are held back. Until it shows,
    // the delete is answered 408 to be tried again, because a refusal now would leave the user
    // with no stamped version to delete from.
    services->skip("deletion preflight");
    platform::LogCapture log;
    EXPECT_EQ(remove(fileId), "408 Timed out");
    EXPECT_EQ(remove(fileId), "408 Timed out");
    EXPECT_TRUE(log.contains("retryable refusal: usage warning not stamped yet"));
    EXPECT_EQ(feed->usageRequests().size(), 1u);  // the retries reuse the answer

    services->unskip("usage warning");
    services->unskip("deletion preflight");
    EXPECT_EQ(remove(fileId), "409 Deletion rejected");
    // A delete from the stamped version counts as one made after the warning, so it goes ahead
    // with no second read. No unchecked notice follows, since the use was already announced, and
    // the answer kept for the retries is dropped.
    const Entry stamped = entry(fileId);
    EXPECT_EQ(stamped.userInfo->deleteWarningState, 1);
    ASSERT_EQ(observed().refusals.size(), 1u);
    EXPECT_EQ(observed().refusals[0].cause, OrvRefusal::Cause::usedElsewhere);
    EXPECT_TRUE(journaled().empty());

    EXPECT_EQ(remove(stamped), "ok");  // from the stamped version: no second read
    EXPECT_EQ(feed->usageRequests().size(), 1u);
    EXPECT_TRUE(observed().unchecked.empty());
    std::lock_guard guard(source->lock);
    EXPECT_FALSE(source->usage.contains(fileId));
}

TEST_F(Deletes, nothingFoundWarnsOnlyWhenTheCheckWasIncomplete) {
    feed->setUsage(fileId, OrvUsageAnswer::answered(0, 0, true));
    EXPECT_EQ(remove(fileId), "ok");
    const std::string other = addFile(63);
    // Zero uses from a complete check settles the matter; zero uses from an incomplete one does
    // not, as a use may have gone unfound. The second file is therefore put back with the same
    // warning as a shared one.
    feed->setUsage(other, OrvUsageAnswer::answered(0, 0, false));
    EXPECT_EQ(remove(other), "409 Deletion rejected");
    EXPECT_EQ(observed().refusals.at(0).cause, OrvRefusal::Cause::usedElsewhere);
    EXPECT_TRUE(observed().unchecked.empty());
}

TEST_F(Deletes, aStampThatNeverShowsLetsTheFourthTryGoAheadAsShared) {
    feed->setUsage(fileId, OrvUsageAnswer::answered(0, 2, true));
    services->skip("usage warning");
    services->skip("deletion preflight");
    // Two limits end the waiting. The first file gets 408 three times and goes through on the
    // fourth try; the second file is tried once, and after sixty seconds its next try goes
    // through. The uses are known by then, so the notice speaks of a shared file, not of an
    // unchecked one.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(remove(fileId), "408 Timed out") << i;
    EXPECT_EQ(remove(fileId), "ok");
    ASSERT_EQ(observed().unchecked.size(), 1u);
    EXPECT_EQ(observed().unchecked[0].title(), "Deleted 1 shared file");

    // Sixty seconds after the first try the delete goes ahead too.
    const std::string other = addFile(64);
    feed->setUsage(other, OrvUsageAnswer::answered(3, 0, true));
    EXPECT_EQ(remove(other), "408 Timed out");
    wall->advance(60s);
    EXPECT_EQ(remove(other), "ok");
    EXPECT_EQ(observed().unchecked.size(), 2u);
}

TEST_F(Deletes, aSpentBudgetSendsNoReadAndAnnouncesTheDelete) {
    // Ninety-six takes succeed and leave nothing for the delete. The usage set next would call for
    // a warning if it were read, so the `ok` shows that the check was skipped. A second such
    // delete raises the count of the same notice instead of opening another.
    for (int i = 0; i < 96; ++i) ASSERT_TRUE(source->usageBudget.take());
    feed->setUsage(fileId, OrvUsageAnswer::answered(5, 5, false));
    EXPECT_EQ(remove(fileId), "ok");
    EXPECT_TRUE(feed->usageRequests().empty());
    ASSERT_EQ(observed().unchecked.size(), 1u);
    EXPECT_EQ(observed().unchecked[0].title(), "Deleted 1 file without checking who uses it");
    const std::string window = observed().unchecked[0].identifier;

    EXPECT_EQ(remove(addFile(65)), "ok");
    ASSERT_EQ(observed().unchecked.size(), 2u);
    EXPECT_EQ(observed().unchecked[1].identifier, window);
    EXPECT_EQ(observed().unchecked[1].count, 2);
}

TEST_F(Deletes, a429BlocksReadsForThirtySecondsAndEveryDeleteIsAnnounced) {
    feed->setUsage(fileId, OrvUsageAnswer::rateLimited());
    EXPECT_EQ(remove(fileId), "ok");
    const std::string other = addFile(66);
    // This use would have the second delete refused, but it is not read: the 429 given to the
    // first read blocks further ones, and the test does not move the clock past the block. Both
    // deletes are counted in the notice.
    feed->setUsage(other, OrvUsageAnswer::answered(1, 0, true));
    EXPECT_EQ(remove(other), "ok");
    EXPECT_EQ(feed->usageRequests(), (std::vector<std::string>{fileId}));
    ASSERT_EQ(observed().unchecked.size(), 2u);
    EXPECT_EQ(observed().unchecked[1].kind, Kind::unchecked);
    EXPECT_EQ(observed().unchecked[1].count, 2);
}

TEST_F(Deletes, anUncheckedDeleteWhoseAnswerWasLostIsAnnouncedByTheRepeat) {
    for (int i = 0; i < 96; ++i) ASSERT_TRUE(source->usageBudget.take());
    const Entry file = entry(fileId);
    verdict = [this](const FakeWritingFeed::Write& write) -> Answer {
        verdict = nullptr;
        // The service carries out the delete and the feed shows it, yet the writer is told that
        // the outcome is unknown. The notice has to wait, since the file might still exist; the
        // repeat finds it gone, answers 404 and posts the notice once.
        serviceApplies(write.body);
        feedCatchesUp();
        return OrvWriteError::outcomeUnknown(write.operation.opId);
    };
    EXPECT_EQ(remove(file), "408 Timed out");
    EXPECT_TRUE(observed().unchecked.empty());
    refresh("feed", false, true);
    EXPECT_EQ(remove(file), "404 Not found");
    EXPECT_EQ(observed().unchecked.size(), 1u);
}

// ---- Recently Deleted reads ------------------------------------------------------------------------

using TrashReads = Deletes;

TEST_F(TrashReads, aFailedReadKeepsTheRowsAndReportsNoChange) {
    OrvTrashRows rows;
    rows.files.push_back({uuid(70), projectId, std::nullopt, "old.txt", 3, "upload", "2026-01-01T09:00:00Z"});
    feed->setTrash(rows);
    // The first read brings rows that were not cached and reports a change; the second brings the
    // same rows and reports none, yet its signature 8 is stored. The failed read marks the state
    // as failed but leaves rows, references and signature alone, so 9 is not stored.
    EXPECT_TRUE(source->readTrash(space, 7, false));
    EXPECT_FALSE(source->readTrash(space, 8, false));  // the same rows
    feed->setTrash(OrvFeedError::unavailable("down"));
    platform::LogCapture log;
    EXPECT_FALSE(source->readTrash(space, 9, true));
    EXPECT_TRUE(log.contains("trash read failed for space " + space.substr(0, 8) + ": "));
    std::lock_guard guard(source->lock);
    const auto& state = source->trash.at(space);
    EXPECT_TRUE(state.failed);
    EXPECT_EQ(state.rows, rows);
    EXPECT_EQ(state.signature, 8);  // kept
    EXPECT_TRUE(source->trashRefs.contains(idOf(uuid(70) + ":trash")));
}

TEST_F(TrashReads, theReferencesAreCutBackToTheCachedRowsPastFourThousandNinetySix) {
    std::lock_guard guard(source->lock);
    for (std::int64_t i = 0; i < 4096; ++i)
        source->trashRefs[ItemIdentifier(100'000 + i)] = OrvSource::OrvTrashRef{space, "stale", false, "x"};
    OrvTrashRows rows;
    rows.files.push_back({uuid(71), projectId, std::nullopt, "kept.txt", 1, "upload", "2026-01-01T09:00:00Z"});
    // The rows are cached before recordTrashRefs runs, because the cut keeps the references that
    // cached rows back. The 4,096 stale ones and the new one make 4,097, past the limit, and one
    // remains. In the other order nothing would speak for the new reference either.
    source->trash[space].rows = rows;
    source->recordTrashRefs(rows, space);  // the 4,097th reference
    EXPECT_EQ(source->trashRefs.size(), 1u);
    EXPECT_TRUE(source->trashRefs.contains(idOf(uuid(71) + ":trash")));
}

// ---- Put Back ------------------------------------------------------------------------------------

class PutBack : public Deletes {
protected:
    // Deletes `id` and reads Recently Deleted; answers the Recently Deleted entry.
    ItemIdentifier deleted(const std::string& id) {
        // The order matters: delete, read Recently Deleted, then refresh, so that the trashed
        // entry is in the tree when a test uses its identifier. EXPECT is used because gtest's
        // fatal assertions need a function that returns void.
        EXPECT_EQ(remove(id), "ok");
        EXPECT_TRUE(source->readTrash(space, 0, true));
        refresh("trash", false, true);
        return idOf(id + ":trash");
    }
    std::string putBack(std::vector<ItemIdentifier> items) {
        return answerOf([&] { source->putBack(DomainService::PutBackParameter{std::move(items)}); });
    }
    std::string refusalText(std::vector<ItemIdentifier> items) {
        try {
            source->putBack(DomainService::PutBackParameter{std::move(items)});
        } catch (const CommonError& error) {
            if (error.message()) return *error.message();
            return std::to_string(error.httpStatus());
        }
        return "ok";
    }
};

TEST_F(PutBack, aDeletedFileComesBackAndTheTrashIsReadAgain) {
    const ItemIdentifier trashed = deleted(fileId);
    ASSERT_TRUE(maybeEntry(trashed));
    services->clear();
    EXPECT_EQ(putBack({trashed}), "ok");
    EXPECT_TRUE(maybeEntry(idOf(fileId)));
    EXPECT_FALSE(maybeEntry(trashed));
    EXPECT_TRUE(journaled().back().starts_with("attachment-restore:"));
    EXPECT_EQ(services->trashReads(), (std::vector<std::pair<std::string, bool>>{{space, true}}));
    EXPECT_EQ(services->reasons().back(), "put back");

    // The same put-back again, also once Recently Deleted is forgotten (a restart): done already.
    EXPECT_EQ(source->putBack(DomainService::PutBackParameter{{trashed}}).alreadyDone, 1);
    {
        std::lock_guard guard(source->lock);
        // With both caches empty, the repeat must be recognised without the trashed row or its
        // reference. The two writes counted at the end show that neither repeat was sent.
        source->trash.clear();
        source->trashRefs.clear();
    }
    EXPECT_EQ(source->putBack(DomainService::PutBackParameter{{trashed}}).alreadyDone, 1);
    EXPECT_EQ(served.load(), 2);  // the delete and one restore
}

TEST_F(PutBack, anItemShownFromTheSavedTreeIsReadBeforeItIsPutBack) {
    const ItemIdentifier trashed = deleted(fileId);
    {
        // A restart: the tree comes back from its snapshot, Recently Deleted is not read yet.
        std::lock_guard guard(source->lock);
        source->trash.clear();
        source->trashRefs.clear();
    }
    services->clear();
    EXPECT_EQ(putBack({trashed}), "ok");
    EXPECT_TRUE(maybeEntry(idOf(fileId)));
    ASSERT_FALSE(services->trashReads().empty());
    EXPECT_EQ(services->trashReads().front(), (std::pair<std::string, bool>{space, true}));

    // An item Recently Deleted no longer holds after that read is still refused.
    const ItemIdentifier again = deleted(fileId);
    teammateRestores(fileId);
    {
        std::lock_guard guard(source->lock);
        // The file is live again and its row has left Recently Deleted. Without the cached
        // reference the identifier leads to nothing after the new read, so the put-back is
        // refused. The next test keeps the cache, and there the same situation counts as done.
        source->trash.clear();
        source->trashRefs.clear();
    }
    EXPECT_EQ(refusalText({again}), "This item is no longer in Recently Deleted.");
}

TEST_F(PutBack, anItemATeammatePutBackSucceedsUnsent) {
    const ItemIdentifier trashed = deleted(fileId);
    teammateRestores(fileId);  // the row is live again, Recently Deleted not read since
    const auto before = journaled().size();
    EXPECT_EQ(putBack({trashed}), "ok");
    EXPECT_EQ(journaled().size(), before);
}

TEST_F(PutBack, refusalsCarryTheirTexts) {
    const ItemIdentifier trashed = deleted(fileId);
    EXPECT_EQ(putBack({}), "400 Invalid parameters");
    EXPECT_EQ(putBack({idOf(specsId)}), "400 Invalid parameters");  // a live entry
    EXPECT_EQ(refusalText({ItemIdentifier(5)}), "This item is no longer in Recently Deleted.");

    struct Case {
        std::string reason;
        std::string text;
    };
    // The text is chosen by the reason the service gives; `something else` matches no known one
    // and falls to the general text. No restore is applied in these cases, so one trashed file
    // serves them all.
    const Case cases[] = {
        {"deleted again since the restore was requested",
         "\u201Ca.txt\u201D was deleted again on Orv after you chose Put Back, so it stays in Recently Deleted. Put it "
         "back again if you still want it."},
        {"expectedDeletedAt does not match the row's deleted_at",
         "Orvale couldn't put \u201Ca.txt\u201D back because Recently Deleted changed on Orv. It is still there; try Put "
         "Back again."},
        {"attachment not found in space", "\u201Ca.txt\u201D is no longer in Recently Deleted."},
        {"something else", "Orvale couldn't put \u201Ca.txt\u201D back. It is still in Recently Deleted."},
    };
    for (const auto& c : cases) {
        verdict = [&](const FakeWritingFeed::Write& write) -> Answer {
            return OrvWriteError::notApplied(write.operation.opId, c.reason);
        };
        EXPECT_EQ(refusalText({trashed}), c.text) << c.reason;
        feed->settle(journaled().back(), FakeWritingFeed::WriteState::rejected);  // dismissed: sent again next time
    }
    verdict = [](const FakeWritingFeed::Write&) -> Answer { return OrvWriteError::rejected("forbidden"); };
    EXPECT_EQ(refusalText({trashed}), "Orv refused to put \u201Ca.txt\u201D back. If you can still edit its project, try again.");
}

TEST_F(PutBack, aDismissedPutBackIsSentAgain) {
    const ItemIdentifier trashed = deleted(fileId);
    verdict = [](const FakeWritingFeed::Write& write) -> Answer {
        return OrvWriteError::notApplied(write.operation.opId, "other");
    };
    EXPECT_EQ(putBack({trashed}), "400 Refused");
    // Kept for comparison: after the dismissal the put-back must go out as a new operation, not be
    // answered from the refused one.
    const auto first = feed->writes().back().operation.opId;
    feed->settle(journaled().back(), FakeWritingFeed::WriteState::rejected);  // the user dismissed it
    verdict = nullptr;
    EXPECT_EQ(putBack({trashed}), "ok");
    EXPECT_NE(feed->writes().back().operation.opId, first);
}

TEST_F(PutBack, anArchivedOrUnwritableProjectIsRefusedUnsent) {
    const ItemIdentifier trashed = deleted(fileId);
    const auto before = journaled().size();
    // A copy is archived and given to the feed; the model keeps its rows, and the feed gets those
    // back afterwards. No refresh is asked for in between, so the put-back must go by the feed's
    // rows, not by the tree shown. Neither refusal reaches the journal.
    OrvSpaceRows archived = model.rows;
    archived.items[0].archivedAt = 1'767'000'000;
    feed->setRows(archived);
    EXPECT_EQ(refusalText({trashed}),
              "\u201Ca.txt\u201D can't be put back because its project is archived or no longer available.");
    feed->setRows(model.rows);
    {
        std::lock_guard guard(mutex_);
        writable_.clear();
    }
    EXPECT_EQ(refusalText({trashed}), "You don't have permission to put \u201Ca.txt\u201D back.");
    EXPECT_EQ(journaled().size(), before);
}

TEST_F(PutBack, severalRefusalsAreSummedUp) {
    const ItemIdentifier a = deleted(fileId);
    const ItemIdentifier b = deleted(addFile(67));
    const ItemIdentifier c = deleted(addFile(68));
    verdict = [](const FakeWritingFeed::Write& write) -> Answer {
        return OrvWriteError::notApplied(write.operation.opId, "attachment not found in space");
    };
    // The text is that of the first item followed by the count of the rest: two items give `1
    // other item`, three give `2 other items`.
    EXPECT_EQ(refusalText({a, b}), "\u201Ca.txt\u201D is no longer in Recently Deleted. 1 other item could not be put back either.");
    // Settling the writes as rejected, as a dismissal does, lets the first two put-backs be sent
    // again together with the third.
    for (const auto& id : journaled()) feed->settle(id, FakeWritingFeed::WriteState::rejected);
    EXPECT_EQ(refusalText({a, b, c}),
              "\u201Ca.txt\u201D is no longer in Recently Deleted. 2 other items could not be put back either.");
}

}  // namespace
