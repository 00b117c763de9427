// The document-edit transport over a real journal and a scripted session, and the recovery rows
// built from the journals of an account.
#include <gtest/gtest.h>

#include "Server/contract/OrvText.h"
#include "Server/documents/OrvDocumentEditTransport.h"
#include "Server/documents/OrvDocumentRecovery.h"
#include "Server/journal/OrvUUID.h"
#include "Server/journal/OrvWriteError.h"
#include "platform/AtomicFile.h"
#include "tests/support/FakeDocumentSession.h"
#include "tests/documents/DocumentTesting.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestFolder.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

using Journal = OrvDocumentEditJournal;
using State = Journal::State;

using namespace documenttest;

// Builds what the session exports. The token follows the revision, so revision 7 gives "token-7"
// and a test can tell which export a base came from. The ids are left unset; setDocument names the
// document.
OrvDocumentEditBase current(const std::string& markdown = "# Plan\n", std::int64_t revision = 7) {
    OrvDocumentEditBase base;
    base.title = "Plan";
    base.updatedAt = "2024-01-02T03:04:05Z";
    base.baseContentRev = revision;
    base.baseToken = "token-" + std::to_string(revision);
    base.markdown = markdown;
    return base;
}

// Transports made by one test share its folder, so two of them for the same space work on the same
// journal file, as a restarted feed would. The session is shared too, and its call list therefore
// counts the traffic of all of them.
class Transport : public ::testing::Test {
protected:
    // Members are initialised before this body runs, so the session already exists although it is
    // declared further down.
    Transport() { session->setDocument(kDoc, current()); }

    // Each journal gets the next seed, 1, 2 and so on: saveIds are repeatable from run to run, yet
    // two journals do not draw the same sequence.
    std::shared_ptr<OrvDocumentEditTransport> make(const std::string& space = kSpace) {
        return std::make_shared<OrvDocumentEditTransport>(
            session, kAccount, space,
            std::make_unique<Journal>(Journal::fileURL(folder.path(), kAccount, space), kAccount, space,
                                      OrvUUIDSource::seeded(seed++)));
    }
    // Exports the document, ties it to Finder's revision 70 and prepares a save of `markdown`.
    OrvDocumentSaveRequest prepare(OrvDocumentEditTransport& transport, const std::string& id,
                                   const std::string& markdown) {
        // The export has to come first, because it puts the base into the journal and prepareSave
        // refers to that base by its key.
        const auto base = transport.exportBase(kDoc);
        {
            // Attaching a revision and reading disk() are done under the journal's lock. The scope
            // ends here because prepareSave, like clearSave and beginSend in these tests, is
            // called without it.
            std::lock_guard lock(transport.journal().lock);
            transport.journal().attachFinderRevision(base, 70);
        }
        return transport.journal().prepareSave(id, kDoc, base.journalKey(), markdown);
    }
    // The caller holds the send lock for the whole call, POST included; that is what keeps saves
    // of one transport apart.
    OrvDocumentSaveReceipt send(OrvDocumentEditTransport& transport, const OrvDocumentSaveRequest& request) {
        std::lock_guard lock(transport.sendLock);
        return transport.send(request);
    }
    // Returns a copy, so the record can be used after the lock is released. It also serves as the
    // snapshot that clearSave compares with the journal. A request without a kept save makes at()
    // throw.
    Journal::Record recordOf(OrvDocumentEditTransport& transport, const OrvDocumentSaveRequest& request) {
        std::lock_guard lock(transport.journal().lock);
        return transport.journal().disk().saves.at(Journal::requestKey(request.requestIdentifier));
    }
    // Whatever the session recorded that is not an export counts as a save.
    std::size_t saves() const { return session->calls().size() - exports(); }
    std::size_t exports() const {
        std::size_t n = 0;
        for (const auto& call : session->calls()) n += call.starts_with("export ");
        return n;
    }

    testsupport::TestFolder folder{"orvale-document-transport", testsupport::memoryBackedRoot()};
    // Tests change the user while a session may be asking for it on another thread, so both sides
    // take userMutex. An empty string stands for nobody signed in.
    std::string signedIn = kAccount;
    std::mutex userMutex;
    // The callback uses signedIn and userMutex through this; both are declared earlier and so
    // outlive the fixture's hold on the session.
    std::shared_ptr<FakeDocumentSession> session = std::make_shared<FakeDocumentSession>([this]() -> std::optional<std::string> {
        std::lock_guard lock(userMutex);
        if (signedIn.empty()) return std::nullopt;
        return signedIn;
    });
    std::uint64_t seed = 1;
};

TEST_F(Transport, ExportingAgainAnswersTheNewExportWhileTheJournalKeepsTheFirstBase) {
    auto transport = make();
    const auto first = transport->exportBase(upper(kDoc));
    EXPECT_EQ(first.docId, kDoc);
    {
        std::lock_guard lock(transport->journal().lock);
        transport->journal().attachFinderRevision(first, 70);
    }
    // The same revision with a new token gives the same journal key, so this export meets the
    // entry that is already kept.
    auto retokened = current();
    retokened.baseToken = "token-new";
    session->setDocument(kDoc, retokened);
    const auto again = transport->exportBase(kDoc);
    EXPECT_EQ(again.baseToken, "token-new");
    // The answer is the fresh export alone; the revision 70 attached to the kept base is not
    // merged into it.
    EXPECT_EQ(again.finderContentRevision, std::nullopt);
    std::lock_guard lock(transport->journal().lock);
    // The kept base must not change, since a save may already have been built from its token.
    const auto& kept = transport->journal().disk().bases.at(first.journalKey());
    EXPECT_EQ(kept.baseToken, "token-7");
    EXPECT_EQ(kept.finderContentRevision, 70);
}

TEST_F(Transport, ASaveIsUncertainOnDiskBeforeItIsPostedAndCompletedOnlyAfterItsReceipt) {
    auto transport = make();
    const auto request = prepare(*transport, "doc-save:1", "# Plan!\n");
    // Starts as a value the test does not expect, so a callback that never ran would fail the
    // check below.
    State seenDuringPost = State::prepared;
    session->onSave([&](const OrvDocumentSaveRequest& posted) {
        // A second journal object reads the file itself, so this sees what a crash during the POST
        // would leave behind, not what the transport holds in memory.
        seenDuringPost = Journal(Journal::fileURL(folder.path(), kAccount, kSpace), kAccount, kSpace)
                             .disk()
                             .saves.at(Journal::requestKey(posted.requestIdentifier))
                             .state;
        OrvDocumentSaveReceipt receipt;
        receipt.docId = posted.docId;
        receipt.seq = 8;
        return receipt;
    });
    EXPECT_EQ(send(*transport, request).seq, 8);
    EXPECT_EQ(seenDuringPost, State::uncertain);
    EXPECT_EQ(recordOf(*transport, request).state, State::completed);

    // Completed: the kept receipt, no second POST; cleared: the retired receipt, no POST either.
    EXPECT_EQ(send(*transport, request).seq, 8);
    // Clearing needs the current record, so it is read again now that the save is completed.
    transport->journal().clearSave(recordOf(*transport, request));
    EXPECT_EQ(send(*transport, request).seq, 8);
    EXPECT_EQ(saves(), 1u);
}

TEST_F(Transport, FailuresAfterTheJournalIsInvolvedAreOutcomeUnknownAndKeepTheSave) {
    auto transport = make();
    const auto request = prepare(*transport, "doc-save:1", "# Plan!\n");
    // The error carries the saveId, so comparing errors also proves that the right save is named.
    const auto unknown = OrvWriteError::outcomeUnknown(request.saveId);
    auto errorOf = [&](const OrvDocumentSaveRequest& r) -> std::optional<OrvWriteError> {
        try {
            send(*transport, r);
        } catch (const OrvWriteError& e) {
            return e;
        }
        return std::nullopt;
    };

    // Foreign requests are refused before anything changes, even by letter case alone.
    for (auto field : {&OrvDocumentSaveRequest::accountId, &OrvDocumentSaveRequest::spaceId}) {
        // Upper case still denotes the same UUID, but the request must carry the ids exactly as
        // the transport holds them. "Not sent" is a definite answer, unlike the unknown outcome of
        // the later cases.
        auto foreign = request;
        foreign.*field = upper(foreign.*field);
        EXPECT_EQ(errorOf(foreign), OrvWriteError::notSent("Foreign document save"));
    }
    // A request the journal does not hold as it is: unknown, nothing sent.
    auto altered = request;
    // A trailing space leaves the JSON equal but not the bytes, and the request must equal the
    // journaled one byte for byte. The kept save stays prepared, because the refusal comes before
    // it is marked as being sent.
    altered.body += " ";
    EXPECT_EQ(errorOf(altered), unknown);
    EXPECT_EQ(recordOf(*transport, request).state, State::prepared);
    EXPECT_EQ(saves(), 0u);

    // Signed out after the POST: unknown, kept uncertain, and it cannot be cleared.
    session->onSave([&](const OrvDocumentSaveRequest& posted) {
        // The user disappears while the POST is running, so a good receipt comes back but the
        // account check after it fails. The receipt is then not recorded.
        std::lock_guard lock(userMutex);
        signedIn.clear();
        OrvDocumentSaveReceipt receipt;
        receipt.docId = posted.docId;
        return receipt;
    });
    EXPECT_EQ(errorOf(request), unknown);
    EXPECT_EQ(recordOf(*transport, request).state, State::uncertain);
    // The service may have applied an uncertain save, so its only local trace must stay until a
    // retry settles it.
    EXPECT_THROW(transport->journal().clearSave(recordOf(*transport, request)), OrvWriteError);
    // Not signed in: the account check fails before the journal.
    EXPECT_THROW(send(*transport, request), FakeDocumentSession::NotSignedIn);

    // Signed in again, a retry sends the same body with the same saveId and completes it.
    {
        std::lock_guard lock(userMutex);
        signedIn = upper(kAccount);  // the stored id's letter case does not matter
    }
    session->onSave(nullptr);
    EXPECT_EQ(send(*transport, request).docId, kDoc);
    EXPECT_EQ(recordOf(*transport, request).state, State::completed);
    // One POST before the sign-out and one for the retry; the refused calls in between added none.
    EXPECT_EQ(saves(), 2u);

    // A save cleared while prepared: no receipt to answer, so unknown, and nothing is sent.
    const auto second = prepare(*transport, "doc-save:2", "# Plan?\n");
    // A prepared save was never sent, so it may be cleared, but unlike a completed one it leaves
    // no receipt behind.
    transport->journal().clearSave(recordOf(*transport, second));
    EXPECT_EQ(errorOf(second), OrvWriteError::outcomeUnknown(second.saveId));
    EXPECT_EQ(saves(), 2u);

    // The service's refusal of the POST: unknown as well, kept uncertain for a retry.
    const auto third = prepare(*transport, "doc-save:3", "# Plan.\n");
    // An ordinary exception from the session is turned into the unknown outcome, since a failed
    // answer does not prove that nothing was applied.
    session->onSave([](const OrvDocumentSaveRequest&) -> OrvDocumentSaveReceipt { throw std::runtime_error("503"); });
    EXPECT_EQ(errorOf(third), OrvWriteError::outcomeUnknown(third.saveId));
    EXPECT_EQ(recordOf(*transport, third).state, State::uncertain);
}

// The feed stopping while a POST waits for its answer: the session is told to give up, the save
// ends once as unknown and stays "uncertain" for a retry after the restart; later calls end at once.
TEST_F(Transport, AStopEndsTheSaveWaitingForItsAnswerAsUncertain) {
    auto transport = make();
    const auto request = prepare(*transport, "doc-save:1", "# Plan!\n");
    std::atomic<bool> posted{false};
    session->onSave([&](const OrvDocumentSaveRequest&) -> OrvDocumentSaveReceipt {
        EXPECT_FALSE(session->saveCancelled());
        // Set only after the check above, so the main thread cannot call stop() before the
        // callback has seen the session uncancelled.
        posted = true;
        // The service never answers: only the cancellation ends the wait.
        EXPECT_TRUE(testsupport::eventually([&] { return session->saveCancelled(); }));
        throw std::runtime_error("request cancelled");
    });
    std::optional<OrvWriteError> failure;
    // The error is caught inside the thread, because an exception leaving a thread function ends
    // the process.
    std::thread sender([&] {
        try {
            send(*transport, request);
        } catch (const OrvWriteError& e) {
            failure = e;
        }
    });
    ASSERT_TRUE(testsupport::eventually([&] { return posted.load(); }));
    // The sender still holds the send lock at this point, so stop() has to work without taking it;
    // otherwise it would wait for the very POST it should end.
    transport->stop();
    // After the join the plain variable failure can be read without a lock.
    sender.join();
    EXPECT_EQ(failure, OrvWriteError::outcomeUnknown(request.saveId));
    EXPECT_EQ(recordOf(*transport, request).state, State::uncertain);
    EXPECT_EQ(saves(), 1u);

    // The same save through a new transport (the restarted feed's) completes it.
    session->onSave(nullptr);
    auto restarted = make();
    // The new transport finds the uncertain save in the same file and accepts the unchanged
    // request, so the service gets the same saveId again.
    EXPECT_EQ(send(*restarted, request).docId, kDoc);
    EXPECT_EQ(recordOf(*restarted, request).state, State::completed);
}

TEST_F(Transport, TwoSavesOfOneSpaceFromTwoThreadsAreSentOneAfterTheOther) {
    auto transport = make();
    const auto first = prepare(*transport, "doc-save:1", "# One\n");
    const auto second = prepare(*transport, "doc-save:2", "# Two\n");
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> lockFree{false};
    session->onSave([&](const OrvDocumentSaveRequest& posted) {
        // fetch_add returns the count before the call: 0 when alone, 1 when another POST is still
        // inside.
        if (inside.fetch_add(1) != 0) overlapped = true;
        // While a POST runs, no other thread can take the send lock.
        std::thread probe([&] {
            if (transport->sendLock.try_lock()) {
                lockFree = true;
                transport->sendLock.unlock();
            }
        });
        // Joined before the counter goes down, so the probe runs entirely within this POST.
        probe.join();
        inside.fetch_sub(1);
        OrvDocumentSaveReceipt receipt;
        receipt.docId = posted.docId;
        return receipt;
    });
    // Either thread may go first; the checks hold for both orders.
    std::thread a([&] { send(*transport, first); });
    std::thread b([&] { send(*transport, second); });
    a.join();
    b.join();
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(lockFree);
    EXPECT_EQ(recordOf(*transport, first).state, State::completed);
    EXPECT_EQ(recordOf(*transport, second).state, State::completed);
}

TEST_F(Transport, ResettingBasesKeepsEveryBaseASaveNames) {
    auto transport = make();
    const auto request = prepare(*transport, "doc-save:1", "# One\n");
    const auto url = Journal::fileURL(folder.path(), kAccount, kSpace);
    // Comparing the whole file shows that a reset with nothing to drop leaves its bytes as they
    // were.
    const auto before = platform::AtomicFile::read(url);
    transport->resetBases();
    EXPECT_EQ(platform::AtomicFile::read(url), before);  // nothing to drop: nothing written

    // Revision 8 gives a base with another key that no save refers to, so the second reset has
    // exactly one base to drop.
    session->setDocument(kDoc, current("# Later\n", 8));
    transport->exportBase(kDoc);
    transport->resetBases();
    std::lock_guard lock(transport->journal().lock);
    EXPECT_EQ(transport->journal().disk().bases.size(), 1u);
    // A save's contentVersion is the key of its base. Without that base the save could no longer
    // be checked or explained.
    EXPECT_TRUE(transport->journal().disk().bases.contains(request.contentVersion));
}

TEST_F(Transport, AnExportForAnotherAccountIsNotKept) {
    auto transport = make();
    {
        std::lock_guard lock(userMutex);
        // Any other UUID will do as the second user, so a document id is borrowed.
        signedIn = kOtherDoc;
    }
    EXPECT_THROW(transport->exportBase(kDoc), FakeDocumentSession::NotSignedIn);
    // The account is checked before the export, so nothing was asked of the service.
    EXPECT_EQ(exports(), 0u);
    // Switched while the export ran: the base is dropped.
    {
        std::lock_guard lock(userMutex);
        signedIn = kAccount;
    }
    // The first question is answered with the right account and later ones with another, so the
    // check before the export passes and the one after it fails.
    auto switching = std::make_shared<FakeDocumentSession>([&, calls = 0]() mutable -> std::optional<std::string> {
        return ++calls == 1 ? kAccount : kOtherDoc;
    });
    switching->setDocument(kDoc, current());
    OrvDocumentEditTransport other(switching, kAccount, kSpace,
                                   std::make_unique<Journal>(Journal::fileURL(folder.path(), kAccount, kSpace), kAccount, kSpace));
    EXPECT_THROW(other.exportBase(kDoc), FakeDocumentSession::NotSignedIn);
    EXPECT_TRUE(other.journal().disk().bases.empty());
    // The base is dropped before any write, so not even an empty journal file appears.
    EXPECT_FALSE(std::filesystem::exists(Journal::fileURL(folder.path(), kAccount, kSpace)));
}

// ---- recovery rows -----------------------------------------------------------------------------

TEST_F(Transport, RecoveryRowsListEveryKeptSaveAndEveryUnreadableJournalInOrder) {
    auto space = make(kSpace);
    auto other = make(kOtherSpace);
    const auto prepared = prepare(*space, "doc-save:1", "# One\n");
    const auto uncertain = prepare(*space, "doc-save:2", "# Two\n");
    // Marks the save uncertain without a POST, as if the process had ended in between.
    space->journal().beginSend(uncertain);
    // A second base of the document, with its own title.
    auto renamed = current("# Later\n", 8);
    renamed.title = "Plan, renamed";
    session->setDocument(kDoc, renamed);
    // This prepare exports the renamed document and so keeps a second base; the save's row must
    // take its title from that base and not from the first.
    const auto copied = prepare(*space, "doc-save:3", "# Three\n");
    session->onSave([&](const OrvDocumentSaveRequest& posted) {
        OrvDocumentSaveReceipt receipt;
        receipt.outcome = OrvContract::Documents::SaveOutcome::conflictCopy;
        receipt.docId = kOtherDoc;
        receipt.conflictCopyUrl = "/spaces/" + kSpace + "/docs/" + kOtherDoc;
        receipt.originalDocUrl = "/spaces/" + kSpace + "/docs/" + posted.docId;
        return receipt;
    });
    send(*space, copied);
    session->onSave(nullptr);
    // Back to the first version, so that the save in the other space is titled "Plan" again.
    session->setDocument(kDoc, current());
    const auto appliedSave = prepare(*other, "doc-save:4", "# Four\n");
    send(*other, appliedSave);
    // A journal of another account, a stray file, and an unreadable journal.
    platform::AtomicFile::write(folder / "document-edit-recovery" / (kOtherDoc + "-" + kSpace + ".json"), "{}");
    // The name begins with the account, but "notes" is no space id, so the file must be passed
    // over and not reported as unreadable.
    platform::AtomicFile::write(folder / "document-edit-recovery" / (kAccount + "-notes.json"), "{}");
    const std::string brokenSpace = "ffffffff-9a38-4d5b-8e31-0c2d9b7a6e11";
    // Valid JSON but no journal. The "ff" at the start of the space id sorts it last.
    platform::AtomicFile::write(Journal::fileURL(folder.path(), kAccount, brokenSpace), "[]");

    // The upper-case account and the slash after the origin must both be evened out: rows carry
    // the lower-case id, and links have a single slash before "spaces".
    const auto rows = OrvDocumentRecovery::rows(folder.path(), upper(kAccount), "https://app.example.test/");
    // One save in the other space, three in this one and one unreadable journal; the foreign and
    // the stray file add nothing.
    ASSERT_EQ(rows.size(), 5u);
    // Files by name (kOtherSpace "0a…" < kSpace "1c…" < "ff…"), saves by saveId within one.
    EXPECT_EQ(rows[0].id, kOtherSpace + ":" + appliedSave.saveId);
    // The saveIds come from a seeded generator, so their order need not be the order of
    // preparation and the expected list is sorted.
    std::vector<std::string> spaceSaves = {prepared.saveId, uncertain.saveId, copied.saveId};
    std::sort(spaceSaves.begin(), spaceSaves.end());
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(rows[1 + i].id, kSpace + ":" + spaceSaves[i]);
    // Finds a row by its whole request and returns a copy. The unreadable row has no record and is
    // skipped; a request passed here must have a row.
    auto rowOf = [&](const OrvDocumentSaveRequest& r) {
        return *std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row.record && row.record->request == r; });
    };

    struct Expected {
        OrvDocumentSaveRequest request;
        std::string title, detail;
        bool retry, clear, attention;
        std::optional<std::string> copy;
    };
    // A prepared save can be retried or cleared, as it was never sent; an uncertain one only
    // retried; a completed one only cleared. A conflict copy is completed too, but still needs
    // attention because the user has two documents.
    const std::vector<Expected> expected = {
        {appliedSave, "Plan", "Orvale confirmed this edit. Its local recovery copy can be cleared.", false, true, false,
         std::nullopt},
        {prepared, "Plan", "Kept on this computer; not sent to Orvale.", true, true, true, std::nullopt},
        {uncertain, "Plan", "Orvale has not confirmed the result. Your edited copy is kept on this computer.", true, false, true,
         std::nullopt},
        {copied, "Plan, renamed", "Orvale kept your edit as a conflict copy. The original was preserved.", false, true,
         true, "https://app.example.test/spaces/" + kSpace + "/docs/" + kOtherDoc},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.detail);
        const auto row = rowOf(e.request);
        EXPECT_EQ(row.title, e.title);
        EXPECT_EQ(row.detail, e.detail);
        EXPECT_EQ(row.canRetry, e.retry);
        EXPECT_EQ(row.canClear, e.clear);
        EXPECT_TRUE(row.canExport());
        EXPECT_EQ(row.needsAttention(), e.attention);
        EXPECT_EQ(row.conflictCopyURL, e.copy);
        EXPECT_EQ(row.accountId, kAccount);
    }
    const auto& unreadable = rows[4];
    EXPECT_EQ(unreadable.id, brokenSpace + ":unreadable");
    EXPECT_EQ(unreadable.title, "Document recovery could not be read");
    EXPECT_FALSE(unreadable.canRetry || unreadable.canClear || unreadable.canExport());
    EXPECT_TRUE(unreadable.needsAttention());
    // Listing the rows must leave an unreadable file as it is, since it may still hold edits.
    EXPECT_EQ(platform::AtomicFile::read(Journal::fileURL(folder.path(), kAccount, brokenSpace)), "[]");

    // The journal's repairs take a row's record back; a row that went stale is refused.
    Journal reopened(Journal::fileURL(folder.path(), kAccount, kSpace), kAccount, kSpace);
    // The text is recovered from the journaled request, even though this save is already
    // completed.
    EXPECT_EQ(reopened.savedMarkdown(*rowOf(copied).record), "# Three\n");
    // The save becomes uncertain through another journal object while the row still says prepared.
    // Clearing must compare the row with the file, or it would remove a save that may have been
    // sent.
    space->journal().beginSend(prepared);
    EXPECT_THROW(reopened.clearSave(*rowOf(prepared).record), OrvWriteError);

    // No folder: no rows; an account that is no UUID is refused.
    testsupport::TestFolder empty("orvale-document-rows");
    // A missing recovery folder is the normal state before the first edit, so it gives an empty
    // list and not an error.
    EXPECT_TRUE(OrvDocumentRecovery::rows(empty.path(), kAccount, "https://app.example.test").empty());
    EXPECT_THROW(OrvDocumentRecovery::rows(folder.path(), "me", "https://app.example.test"), OrvWriteError);
    // A website origin that makes no address gives no link.
    for (const auto& row : OrvDocumentRecovery::rows(folder.path(), kAccount, "not an origin"))
        EXPECT_EQ(row.conflictCopyURL, std::nullopt);
}

}  // namespace
