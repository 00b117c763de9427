// The facade's upload lines, discard and transfer summary over real upload records in a
// temporary container; the service is a script of the upload routes, the live builder a real one.
#include "Server/mounts/OrvFacadeScope.h"
#include "Server/mounts/OrvPendingWrites.h"
#include "Server/mounts/OrvTransferReport.h"
#include "Server/mounts/OrvUploadRecords.h"
#include "Server/tree/OrvSource.h"

#include "Common/OrvItemIdentity.h"

#include "platform/FileLock.h"
#include "platform/WorkerPool.h"
#include "tests/uploads/CoordinatorTesting.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace uploadtest;
using Phase = OrvMultipartCoordinator::Phase;

// Fixture that joins the facade scope to the coordinator fixture's record folder and scripted
// service. Records are written straight to disk, and the report and discard then work on those
// files as they would in the application.
class UploadRecordsTest : public CoordinatorFixture {
protected:
    UploadRecordsTest() {
        scope.container = folder.path();
        // Read at each call, so a test changes the user by assigning signedIn. Unlike a scripted
        // list it cannot change in the middle of a call.
        scope.signedInUser = [this] { return signedIn; };
        scope.liveSources = [this] {
            std::vector<std::shared_ptr<OrvSource>> live;
            if (source) live.push_back(source);
            return live;
        };
        // Each client made here talks to the one scripted service, so service.calls counts
        // everything a discard sends.
        scope.makeMultipartClient = [this] { return std::make_shared<OrvMultipartClient>(service.client()); };
    }
    ~UploadRecordsTest() override {
        if (source) source->stop();
    }

    // Starts a builder whose tree the test fills itself; tests add the entries or refs that make a
    // file count as online.
    void liveBuilder() {
        OrvSource::Setup setup;
        setup.domainIdentifier = kAccount;
        setup.rootId = OrvSource::ItemIdentifier(1);
        setup.trashId = OrvSource::ItemIdentifier(2);
        setup.container = folder.path();
        source = OrvSource::make(std::move(setup));
    }

    // Finds the upload's row through a full report, so the row given to discard is one the facade
    // really produced. On a miss it records a failure and answers an empty row, and the test goes
    // on.
    OrvPendingWrite lineOf(const OrvMultipartPlan& plan) {
        for (const auto& row : OrvPendingWrites::report(scope).writes)
            if (row.entityId == plan.attachmentId && row.kind == OrvPendingWrite::Kind::upload) return row;
        ADD_FAILURE() << "no line of " << plan.attachmentId;
        return {};
    }

    // The discard's answer, through the worker pool as the application calls it.
    std::optional<OrvMultipartError> discard(const OrvPendingWrite& row) {
        // The answer may arrive on a pool thread. The promise is captured by reference and stays
        // valid because get() blocks here until the callback has run. A second answer would throw
        // from set_value.
        std::promise<std::optional<OrvMultipartError>> done;
        OrvUploadRecords::discardUpload(scope, row, [&](const auto& answer) { done.set_value(answer); },
                                        platform::WorkerPool::shared());
        return done.get_future().get();
    }

    std::optional<std::string> signedIn = kAccount;
    std::shared_ptr<OrvSource> source;
    OrvFacadeScope scope;
};

// A discard without an error is a success, so the tables can hold one expected text for both
// outcomes.
std::string textOf(const std::optional<OrvMultipartError>& error) { return error ? error->what() : "discarded"; }

TEST_F(UploadRecordsTest, UnfinishedUploadsAreLinesAfterTheJournalsWithTheirDetail) {
    const std::string newFileRemedy = "To upload it, remove the file and add it again.";
    const std::string saveRemedy = "Save the file again to upload it.";
    // save picks a save over an existing file instead of a new one. A false digest or completion
    // removes that field from the record before it is stored.
    struct Case {
        const char* name;
        Phase phase;
        bool save;
        bool digest;
        bool completion;
        std::optional<std::string> abortError;
        std::string detail;
        bool canDiscard;
    };
    // A missing digest outweighs the phase, since the upload can then not finish. Only the new
    // file that was uploading is said to be cancelled online; the save and the completed upload
    // change nothing there. With a digest, a save resumes on its own and a completing upload is
    // waiting for its confirmation, so neither can be discarded.
    const Case cases[] = {
        {"creating", Phase::creating, false, true, false, {},
         "This upload could not be confirmed as started, and Orvale will not start it twice. You can discard it: "
         "nothing online is changed. " + newFileRemedy, true},
        {"uploading, no digest", Phase::uploading, false, false, false, {},
         "An older version of Orvale started this upload without a fingerprint of the file, so it can't finish. You "
         "can discard it: its unfinished upload is cancelled online. " + newFileRemedy, true},
        {"saving over, no digest", Phase::uploading, true, false, false, {},
         "An older version of Orvale started this upload without a fingerprint of the file, so it can't finish. You "
         "can discard it: nothing online is changed. " + saveRemedy, true},
        {"completed, no digest", Phase::completed, false, false, true, {},
         "An older version of Orvale sent this upload without a fingerprint of the file, so it can't finish. You can "
         "discard it: nothing online is changed. " + newFileRemedy, true},
        {"aborting", Phase::aborting, false, true, false, "the server answered HTTP 500",
         "Discarding this upload was not confirmed (the server answered HTTP 500). You can try again.", true},
        {"aborting, no answer yet", Phase::aborting, false, true, false, {},
         "Discarding this upload was not confirmed (no answer yet). You can try again.", true},
        {"uploading", Phase::uploading, false, true, false, {},
         "Upload not finished. Repeat the same orvctl put to finish it (it resumes from the parts already stored), or "
         "discard the upload.", true},
        {"saving over", Phase::uploading, true, true, false, {},
         "Saving the new contents is not finished. Orvale resumes it on its own the next time this file is saved.",
         false},
        {"completing", Phase::completing, false, true, true, {},
         "Finishing the upload: waiting for it to be confirmed online.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases reuse the same attachment, so a record left from the case before could be
        // found in place of this one.
        std::filesystem::remove_all(root);
        const auto plan = c.save ? saveOver() : newFile();
        auto r = record(c.phase, plan);
        if (!c.digest) r.digest.reset();
        if (!c.completion) r.completion.reset();
        // The stored error goes in the brackets of the detail; without one the text says "no
        // answer yet".
        r.abortError = c.abortError;
        store(r);
        const auto row = lineOf(plan);
        // The id joins attachment and version. A new file has v1 and a save the version it writes,
        // so two uploads of one file keep separate rows.
        EXPECT_EQ(row.id, "upload:" + kAttachment + "/" + (c.save ? kVersion : "v1"));
        // A save's row shows a short id where a new file's row shows its name.
        EXPECT_EQ(row.title, c.save ? "Saving over file 0b7c2f1e" : "a.pdf");
        EXPECT_EQ(row.detail, c.detail);
        EXPECT_EQ(row.canDiscard, c.canDiscard);
        EXPECT_TRUE(row.canRetry);
        EXPECT_FALSE(row.canDismiss);
        EXPECT_EQ(row.spaceId, kSpace);
    }
}

TEST_F(UploadRecordsTest, UnreadableRecordsAreLinesOfTheirOwnAndAFailedListingLeavesTheNotice) {
    // 4 MiB and one byte: too large to read; a record of a newer format; one of format 1.
    storeText(std::string(4 * MiB + 1, ' '));
    auto later = record(Phase::uploading, saveOver());
    // The record is otherwise valid, so the version alone makes it unreadable.
    later.version = 2;
    store(later);
    auto rows = OrvPendingWrites::report(scope).writes;
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        // Both rows belong to the same attachment and differ only after the slash, so only the
        // shared start is checked.
        EXPECT_TRUE(row.id.starts_with("unreadable-upload:" + kAttachment + "/")) << row.id;
        EXPECT_EQ(row.action, "unreadable");
        EXPECT_FALSE(row.canRetry || row.canDiscard || row.canDismiss);
    }
    // Records that fail one by one have rows of their own and do not make the listing itself
    // incomplete.
    EXPECT_EQ(OrvPendingWrites::report(scope).uploadsError, std::nullopt);

    // The account's folder is no folder: the uploads cannot be listed, the rest still is.
    std::filesystem::remove_all(root);
    // Puts a plain file where the account's folder belongs, so listing it fails instead of finding
    // nothing.
    std::filesystem::create_directories(root);
    std::ofstream(root / kAccount) << "not a folder";
    // A failed upload listing does not throw, as a failed journal listing does. It sets
    // uploadsError, and the report is still answered.
    const auto report = OrvPendingWrites::report(scope);
    EXPECT_TRUE(report.writes.empty());
    EXPECT_EQ(report.uploadsError, OrvPendingWrites::uploadsIncomplete);
}

TEST_F(UploadRecordsTest, DiscardForgetsWhatNeverReachedTheServiceAndAbortsTheRest) {
    // script queues the service's answers, calls is the number of requests expected, and after is
    // the phase on disk once the discard has answered.
    struct Case {
        const char* name;
        Phase phase;
        bool save;
        bool digest;
        bool online;  // the live tree shows the file
        std::function<void()> script;
        std::string answer;
        Phase after;
        std::size_t calls;
    };
    // Only an upload that may have parts online is sent an abort. One that was never confirmed as
    // started, or has no digest, is closed locally with 0 calls. The two refusals also send
    // nothing and leave the phase as it was.
    const Case cases[] = {
        {"creating: nothing is sent", Phase::creating, false, true, false, [] {}, "discarded", Phase::aborted, 0},
        {"no digest: nothing is sent", Phase::completing, false, false, false, [] {}, "discarded", Phase::aborted, 0},
        {"a save over a file resumes on its own", Phase::uploading, true, true, false, [] {},
         "Saving over a file is not discarded here: it resumes the next time the file is saved", Phase::uploading, 0},
        {"already online", Phase::uploading, false, true, true, [] {}, "This file is already online",
         Phase::uploading, 0},
        {"aborted online", Phase::uploading, false, true, false, [this] { service.then(success()); }, "discarded",
         Phase::aborted, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root);
        // The service is shared by the cases, so its calls are cleared to count each case alone.
        service.calls.clear();
        if (source) source->stop();
        source.reset();
        // A new builder also drops the entry planted by "already online". The next case uses the
        // same new file and would be refused if that entry remained.
        liveBuilder();
        const auto plan = c.save ? saveOver() : newFile();
        auto r = record(c.phase, plan);
        if (!c.digest) r.digest.reset();
        if (c.phase == Phase::uploading) r.completion.reset();
        store(r);
        if (c.online) {
            // The tree belongs to the builder and is changed under its lock, even by a test.
            std::lock_guard guard(source->lock);
            // Takes the entry type from the map itself, so the test need not name it.
            decltype(source->entries)::mapped_type entry;
            // The key is derived from the attachment id, and the discard has to derive the same
            // one to see that the file is online.
            entry.identifier = OrvItemIdentity::itemId(plan.attachmentId);
            source->entries.emplace(entry.identifier, entry);
        }
        c.script();
        EXPECT_EQ(textOf(discard(lineOf(plan))), c.answer);
        EXPECT_EQ(service.calls.size(), c.calls);
        // A discarded upload keeps its record with the phase aborted; the file is not deleted.
        EXPECT_EQ(stored(plan)->phase, c.after);
    }
}

TEST_F(UploadRecordsTest, AFailedAbortStaysListedAsAbortingAndABusyRecordIsNotWaitedFor) {
    store(record(Phase::uploading, newFile()));
    // Reads the record back, removes its completion and stores it again, so it looks like an
    // upload that is still sending parts.
    auto r = *stored();
    r.completion.reset();
    store(r);
    // No live builder exists in this test, yet the abort is sent: a discard does not need one.
    service.then(answer(500));
    const auto failed = discard(lineOf(newFile()));
    ASSERT_TRUE(failed);
    // The phase stays aborting after the failure, so the row remains and the discard can be
    // repeated.
    EXPECT_EQ(stored()->phase, Phase::aborting);
    EXPECT_EQ(lineOf(newFile()).detail,
              "Discarding this upload was not confirmed (it was not confirmed online). You can try again.");

    // Another holder has the upload's lock: the discard is refused at once.
    auto held = platform::FileLock::tryAcquire(recordFile(), platform::FileLock::Mode::exclusive, "control.lock");
    ASSERT_TRUE(held);
    // The row is still found while the lock is held, so the report does not wait for it either.
    const auto busy = discard(lineOf(newFile()));
    ASSERT_TRUE(busy);
    EXPECT_TRUE(busy->isWait(OrvMultipartError::controlBusyStage)) << busy->what();
    EXPECT_EQ(stored()->phase, Phase::aborting);
}

TEST_F(UploadRecordsTest, DiscardRefusesOtherLinesAndAnotherUser) {
    store(record(Phase::creating, newFile()));
    // The row is taken while the user is signed in and reused below, since a report for nobody
    // would have no line to discard.
    auto row = lineOf(newFile());
    auto write = row;
    write.kind = OrvPendingWrite::Kind::write;
    EXPECT_EQ(textOf(discard(write)), "Only an upload can be discarded");
    auto gone = row;
    // Only the id is changed; entityId still names the stored upload. The refusal shows that the
    // record is looked up by the id.
    gone.id = "upload:" + kOther + "/v1";
    EXPECT_EQ(textOf(discard(gone)), "This upload is no longer waiting");
    signedIn.reset();
    EXPECT_EQ(textOf(discard(row)), OrvPendingWrites::signInToActMessage);
    // Another user's discard finds none of this account's uploads.
    signedIn = kOther;
    EXPECT_EQ(textOf(discard(row)), "This upload is no longer waiting");
    // None of the refusals touched the record.
    EXPECT_EQ(stored()->phase, Phase::creating);
}

TEST_F(UploadRecordsTest, TheTransferSummaryNeedsALiveBuilderAndALateSinceListsNothing) {
    auto r = record(Phase::completed, newFile());
    store(r);
    const auto now = std::chrono::system_clock::now();
    // No value rather than a summary of zeros: without a live tree it cannot be told which uploads
    // have arrived.
    EXPECT_EQ(OrvTransferReport::transferSummary(scope, now), std::nullopt);
    EXPECT_EQ(OrvTransferReport::confirmedUploads(scope, now - std::chrono::hours(1)), std::nullopt);

    liveBuilder();
    auto summary = OrvTransferReport::transferSummary(scope, now);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->awaitingConfirmation, 1);  // not yet in the tree
    // With a builder the answer is a list, here an empty one, because the completed upload is not
    // in the tree yet.
    EXPECT_EQ(OrvTransferReport::confirmedUploads(scope, now - std::chrono::hours(1)),
              std::vector<OrvConfirmedUpload>{});

    // The tree shows the new file: confirmed.
    {
        std::lock_guard guard(source->lock);
        // This ref is what turns the upload from awaiting into confirmed; the record on disk is
        // not changed.
        source->refs.emplace(OrvItemIdentity::itemId(kAttachment),
                             OrvSource::OrvRef::attachment(kSpace, kAttachment, std::nullopt));
    }
    const auto confirmed = OrvTransferReport::confirmedUploads(scope, now - std::chrono::hours(1));
    ASSERT_TRUE(confirmed);
    ASSERT_EQ(confirmed->size(), 1u);
    EXPECT_EQ((*confirmed)[0].key, kAttachment + "/v1");
    EXPECT_EQ((*confirmed)[0].fileName, "a.pdf");
    // The same upload is listed with a start an hour ago and left out with one an hour ahead, so
    // the start time filters confirmed uploads too.
    EXPECT_EQ(OrvTransferReport::confirmedUploads(scope, now + std::chrono::hours(1)),
              std::vector<OrvConfirmedUpload>{});

    // Nobody signed in and no stored account: none.
    signedIn.reset();
    // The builder is still live here, so the missing account alone gives no summary.
    EXPECT_EQ(OrvTransferReport::transferSummary(scope, now), std::nullopt);
}

}  // namespace
