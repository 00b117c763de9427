// Documents changed in Finder: creates and duplicates, saves through the document edit journal,
// renames and moves, over a scripted writing feed that applies the document ops to a small model
// of the service, a real journal in the test's container and manual clocks.
#include "tests/tree/WriteTestSupport.h"

#include "Server/documents/OrvDocumentEditJournal.h"
#include "Server/documents/OrvDocumentEditTransport.h"
#include "Server/journal/OrvWriteOperation.h"
#include "tests/support/FakeDocumentSession.h"

#include "platform/Sleeper.h"

#include <gtest/gtest.h>

namespace {

using namespace writetest;
using DomainService::Version;
using State = OrvDocumentEditJournal::State;

// Pauses that move the manual clock on by their length and run a test's step after each.
class SteppingSleeper final : public platform::Sleeper {
public:
    explicit SteppingSleeper(std::shared_ptr<platform::ManualClock> clock) : clock_(std::move(clock)) {}
    void sleep(platform::Duration duration) override {
        std::function<void(int)> step;
        int count;
        {
            // The lock covers only the counter and the copy of the step. The step itself runs
            // after the lock is released, so it can call count() or onSleep() without blocking on
            // this non-recursive mutex.
            std::lock_guard guard(mutex_);
            count = ++count_;
            step = step_;
        }
        // The clock moves before the step runs, so a step sees the time at the end of its pause.
        // No real time passes: a wait of eight seconds ends after enough pauses have added up to
        // it.
        clock_->advance(duration);
        if (step) step(count);
    }
    // Replaces any earlier step but leaves the counter alone, so the number a step receives counts
    // from the sleeper's creation, not from this call.
    void onSleep(std::function<void(int)> step) {
        std::lock_guard guard(mutex_);
        step_ = std::move(step);
    }
    int count() const {
        std::lock_guard guard(mutex_);
        return count_;
    }

private:
    std::shared_ptr<platform::ManualClock> clock_;
    // Mutable so that the const count() can lock it.
    mutable std::mutex mutex_;
    int count_ = 0;
    std::function<void(int)> step_;
};

// Fixture for document writes. Renames, moves and creates go from source to the feed, whose
// dispatch handler answers from the model; saves go through transport to session, where the test's
// onSave handler answers. What Finder sees afterwards comes from the rows pushed with setRows, so
// a test can acknowledge a write and still withhold its effect. The waits run on one manual clock
// through stepping, which lets a test change something between two polls.
class DocumentWriteTest : public WriteSideTest {
protected:
    // In project Alpha: Plan and Notes; at the space's level: Brief; in the account's private
    // document folder Mine: Diary.
    static inline const std::string planId = uuid(60);
    static inline const std::string notesId = uuid(61);
    static inline const std::string briefId = uuid(62);
    static inline const std::string diaryId = uuid(63);
    static inline const std::string mineId = uuid(64);
    // A second space, so that a move can name a Docs folder that exists but lies outside the
    // document's own space.
    static inline const std::string otherSpace = uuid(7);
    // The account the session reports, the journal belongs to and the requests name. A request
    // with another identifier is refused.
    static inline const std::string account = uuid(900);

    DocumentWriteTest() {
        // Must come before make(), so that the rebuilt source waits through stepping. The base
        // fixture has already built a source, which is stopped and replaced. Members of this class
        // are initialized before the constructor's body, so stepping exists here.
        sleeper = stepping;
        source->stop();
        source = make(false, services);
        services->source = source;
        {
            // The block ends before the feeds are set up, which frees the mutex for the handlers
            // that lock it themselves.
            std::lock_guard guard(modelMutex);
            model.rows.docs = {doc(planId, "Plan", "episode", projectId), doc(notesId, "Notes", "episode", projectId),
                               doc(briefId, "Brief", "space")};
            // Diary has the space scope like Brief; what sets it apart is the private flag, its
            // creator and the folder. The matching folder row is added below.
            OrvDoc diary = doc(diaryId, "Diary", "space");
            diary.isPrivate = true;
            diary.createdBy = account;
            diary.folderId = mineId;
            model.rows.docs.push_back(diary);
            OrvDocFolder mine;
            mine.id = mineId;
            mine.name = "Mine";
            mine.isPrivate = true;
            mine.createdBy = account;
            model.rows.docFolders = {mine};
            // Wherever rows are changed and then pushed with setRows, syncId is raised first, so
            // each pushed set carries a higher number than the one before.
            model.rows.syncId = ++model.syncId;
        }
        // The space's feed from the base fixture makes way for one built from this model's rows.
        hide(space);
        feed = show<FakeWritingFeed>(space, "Team", model.rows);
        feed->setTrash(model.trash);
        // Every dispatched write is answered by serve(). A test that needs another answer sets
        // verdict instead of replacing this handler.
        feed->onDispatch([this](const FakeWritingFeed::Write& write) { return serve(write); });
        OrvSpaceRows other;
        other.items = {project(uuid(8), "Beta")};
        other.docs = {doc(uuid(66), "Elsewhere", "episode", uuid(8))};
        other.complete = true;
        otherFeed = show<FakeWritingFeed>(otherSpace, "Other", other);

        auto on = [] { return true; };
        source->folderChangesEnabled = on;
        source->fileOrganizationEnabled = on;
        source->fileDeletionEnabled = on;
        source->schedulesTrashReads = false;
        source->showsDocuments = on;
        // Reads the flag at each call rather than once, so a test can switch editing off and on
        // again halfway through.
        source->documentEditingEnabled = [this](const std::string&) { return editing.load(); };

        // The journal is a real file in the test's folder, chosen by account and space. Ownership
        // passes to the transport, so tests reach the journal through transport->journal().
        auto journal = std::make_unique<OrvDocumentEditJournal>(
            OrvDocumentEditJournal::fileURL(folder_.path(), account, space), account, space);
        transport = std::make_shared<OrvDocumentEditTransport>(session, account, space, std::move(journal));
        feed->setDocumentEdits(transport);
        applySpaces();
    }

    // Gives the row a wire time and an empty content array. open() dereferences the time without a
    // check, so a row built without it could not be opened there.
    static OrvDoc doc(const std::string& id, const std::string& title, const std::string& scopeType,
                      std::optional<std::string> scopeId = std::nullopt) {
        OrvDoc row = document(id, title, scopeType, std::move(scopeId));
        row.updatedAtWire = "2026-01-01T10:00:00.000000Z";
        row.content = json::Json::array();
        return row;
    }

    // Takes no lock, so the caller holds modelMutex. The pointer goes into the docs vector and is
    // invalid after a push_back. An unknown id gives null; the callers use it unchecked because
    // they pass seeded ids.
    OrvDoc* row(const std::string& id) {
        for (auto& candidate : model.rows.docs)
            if (candidate.id == id) return &candidate;
        return nullptr;
    }

    // What Finder holds after reading a document with editing on: its entry, with the edit base
    // exported into the journal and tied to the entry's content version.
    Entry open(const std::string& id, const std::string& markdown) {
        {
            // Held only while the base is built from the model's row, and released before the
            // entry is looked up.
            std::lock_guard guard(modelMutex);
            const OrvDoc& current = *row(id);
            OrvDocumentEditBase base;
            base.title = current.title;
            base.updatedAt = *current.updatedAtWire;
            // Each call gets its own revision and token: the first open gives 1 and "token-1", the
            // second 2 and "token-2".
            base.baseContentRev = ++exports;
            base.baseToken = "token-" + std::to_string(exports);
            base.markdown = markdown;
            session->setDocument(id, base);
        }
        const Entry opened = entry(id);
        // Ties the exported base to the content version of the entry just read. saveRequest()
        // sends that same version, which is how a save finds its base; a version without one is
        // refused, as savesRefusedBeforeAnyJournalWork checks.
        feed->verifyEditBase(feed->exportEditBase(id), opened.version.content);
        return opened;
    }

    // The service applies a save: the document's text and time change.
    void applySaves() {
        // The handler changes the model and pushes the rows before it returns the receipt, so the
        // new version is already there when the source starts to look for it.
        session->onSave([this](const OrvDocumentSaveRequest& request) {
            std::lock_guard guard(modelMutex);
            OrvDoc* target = row(request.docId);
            // The save's id becomes the content, so two different saves leave different content
            // behind, whatever text they carried.
            target->content = json::Json::array({request.saveId});
            model.touch(*target);
            model.rows.syncId = ++model.syncId;
            feed->setRows(model.rows);
            OrvDocumentSaveReceipt receipt;
            receipt.docId = request.docId;
            return receipt;
        });
    }

    // The service applies saves, but its rows do not change.
    void answerSavesWithoutShowingThem() {
        // Only the receipt comes back and the model stays untouched, so a wait for a changed
        // version finds nothing. Tests use this to hold a save in its wait and then stop, sign out
        // or time out.
        session->onSave([](const OrvDocumentSaveRequest& request) {
            OrvDocumentSaveReceipt receipt;
            receipt.docId = request.docId;
            return receipt;
        });
    }

    std::vector<OrvDocumentEditJournal::Record> journalRecords() {
        auto& journal = transport->journal();
        // The journal's own lock guards disk(). The records are copied out, so callers can check
        // them after the lock is gone.
        std::lock_guard guard(journal.lock);
        std::vector<OrvDocumentEditJournal::Record> records;
        for (const auto& [key, record] : journal.disk().saves) records.push_back(record);
        return records;
    }

    int saveCalls() {
        int count = 0;
        // starts_with gives a bool, which adds 1 for a save and 0 for any other call the session
        // recorded.
        for (const auto& call : session->calls()) count += call.starts_with("save ");
        return count;
    }

    OrvDocumentSaveParameter saveRequest(const Entry& opened) {
        OrvDocumentSaveParameter request;
        request.accountIdentifier = account;
        request.itemIdentifier = opened.identifier;
        // The content version from open() is the base of the edit, so the request must be made
        // from that entry and not from one read later.
        request.baseContentRevision = opened.version.content;
        return request;
    }

    // The request identifier marks a try as new or repeated. Two calls with the default "create-1"
    // and the same input count as one request, so a test that wants separate creates passes its
    // own identifier.
    OrvDocumentCreateParameter createRequest(ItemIdentifier parent, const std::string& name,
                                             const std::string& requestIdentifier = "create-1") {
        OrvDocumentCreateParameter request;
        request.accountIdentifier = account;
        request.parent = parent;
        request.fileName = name;
        request.requestIdentifier = requestIdentifier;
        return request;
    }

    static std::string bytesOf(const std::string& text) { return text; }

    // The answer of a call as the local API gives it, or the write error's kind.
    static std::string failureOf(const std::function<void()>& call) {
        // Turns the outcome into one string to compare: a plain status gives "409 Wrong revision",
        // one with a message gives "400 Refused: " and the message. Write and feed errors get
        // their own prefix, since they are not HTTP answers. Other exceptions pass through and
        // fail the test.
        try {
            call();
            return "ok";
        } catch (const CommonError& error) {
            std::string text = std::to_string(error.httpStatus()) + " " + error.reasonPhrase();
            if (const std::string* message = error.message()) text += ": " + *message;
            return text;
        } catch (const OrvWriteError& error) {
            return "write error: " + error.message();
        } catch (const OrvFeedError& error) {
            return "feed error";
        }
    }

    // Shares mono with the rest of the fixture, so its pauses move the same clock that the tests
    // read with mono->now().
    std::shared_ptr<SteppingSleeper> stepping = std::make_shared<SteppingSleeper>(mono);
    std::shared_ptr<FakeDocumentSession> session =
        std::make_shared<FakeDocumentSession>([] { return std::optional<std::string>(account); });
    std::shared_ptr<OrvDocumentEditTransport> transport;
    std::shared_ptr<FakeWritingFeed> otherFeed;
    // Atomic because the source reads it through its switch while the test may change it.
    std::atomic<bool> editing{true};
    int exports = 0;
};

// A Docs folder has no row of its own in the model; its identifier is the id of the project or
// space followed by ":docs".
const ItemIdentifier projectDocs = idOf(uuid(2) + ":docs");
const ItemIdentifier spaceDocs = idOf(uuid(1) + ":docs");

// ---- rename -----------------------------------------------------------------------------------

TEST_F(DocumentWriteTest, renamesTheTitleOrSnapsBack) {
    struct Case {
        std::string name;
        std::string answer;  // "renamed", "unchanged" (nothing sent) or "snap back"
    };
    // The order matters: the real rename comes last, because the cases before it expect the
    // document to be called Plan.md still.
    const std::vector<Case> cases = {
        {"Plan.md", "unchanged"},
        {"Plan.txt", "snap back"},
        {" Plan.md", "snap back"},   // trimmed to "Plan", which Finder shows as Plan.md
        {"notes.md", "snap back"},   // Notes.md is there, case ignored
        {"Roadmap.md", "renamed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Entry before = entry(planId);
        // Writes and refusals pile up over the cases, so each case compares with the counts taken
        // just before it.
        const auto writes = feed->writes().size();
        const auto refusals = observed().refusals.size();
        const auto answer = source->modifyItem(modify(before, c.name, std::nullopt));
        if (c.answer == "renamed") {
            EXPECT_FALSE(answer.stale);
            EXPECT_EQ(answer.entry.name, c.name);
            std::lock_guard guard(modelMutex);
            EXPECT_EQ(row(planId)->title, "Roadmap");
        } else {
            EXPECT_EQ(answer.entry.name, "Plan.md");
            // Both outcomes return the old name. The stale flag tells them apart, and only a snap
            // back adds a refusal for the user to see.
            EXPECT_EQ(answer.stale, c.answer == "snap back");
            EXPECT_EQ(feed->writes().size(), writes);
            EXPECT_EQ(observed().refusals.size(), refusals + (c.answer == "snap back" ? 1 : 0));
        }
    }
}

// Two kinds of staleness: the first is found by comparing versions before anything is written, the
// second only when the service answers the write.
TEST_F(DocumentWriteTest, staleRenames) {
    // Finder's base is older than the entry: 409 with the current entry, nothing journaled.
    Entry stale = entry(planId);
    // Any content version other than the entry's current one fails the check, so adding one is
    // enough.
    stale.version.content += 1;
    EXPECT_EQ(failureOf([&] { source->modifyItem(modify(stale, "Roadmap.md", std::nullopt)); }),
              "409 Wrong revision");
    EXPECT_TRUE(feed->writes().empty());

    // A teammate renamed it after the rename was journaled: the service finds the expected title
    // stale; Finder gets the entry back with an out-of-date notice.
    const Entry current = entry(planId);
    verdict = [this](const FakeWritingFeed::Write&) -> std::optional<FakeWritingFeed::DispatchAnswer> {
        // Clears the script on first use, so it answers this one write only.
        verdict = nullptr;
        std::lock_guard guard(modelMutex);
        row(planId)->title = "Teammate";
        return OrvWriteError::staleBase("op", "write_stale_base");
    };
    const auto answer = source->modifyItem(modify(current, "Roadmap.md", std::nullopt));
    EXPECT_TRUE(answer.stale);
    ASSERT_EQ(observed().refusals.size(), 1u);
    // A stale rename posts a notice, unlike a stale move, which is put back silently in the tests
    // further down.
    EXPECT_EQ(observed().refusals[0].cause, OrvRefusal::Cause::outOfDate);
    EXPECT_EQ(observed().refusals[0].verb, OrvRefusal::Verb::rename);

}

TEST_F(DocumentWriteTest, aJournaledRenameSkipsTheBaseCheck) {
    // The answer is lost: the record stays live.
    verdict = [this](const FakeWritingFeed::Write& write) -> std::optional<FakeWritingFeed::DispatchAnswer> {
        // One lost answer only; the retry below must get through to the model.
        verdict = nullptr;
        return OrvWriteError::outcomeUnknown(write.operation.opId);
    };
    const Entry before = entry(planId);
    EXPECT_EQ(failureOf([&] { source->modifyItem(modify(before, "Roadmap.md", std::nullopt)); }), "408 Timed out");
    // A teammate's edit moves the entry past Finder's base; the same request still goes through.
    teammate([&](OrvSpaceRows& rows) {
        for (auto& candidate : rows.docs)
            if (candidate.id == planId) candidate.content = json::Json::array({"teammate"});
    });
    // Makes sure the premise holds: if the version had not moved, the retry would pass the base
    // check anyway and the test would show nothing.
    ASSERT_NE(entry(planId).version, before.version);
    const auto answer = source->modifyItem(modify(before, "Roadmap.md", std::nullopt));
    EXPECT_FALSE(answer.stale);
    EXPECT_EQ(answer.entry.name, "Roadmap.md");
    // The retry dispatches the kept record a second time instead of writing a new one. Had the
    // base check come first, the answer would have been 409, as in staleRenames.
    EXPECT_EQ(feed->dispatches().size(), 2u);
    EXPECT_EQ(feed->writes().size(), 1u) << "one journal record for one request";
}

// ---- move -------------------------------------------------------------------------------------

TEST_F(DocumentWriteTest, movesWithinTheSpaceOnly) {
    struct Case {
        std::string label;
        std::optional<std::string> name;
        ItemIdentifier parent;
        std::string answer;
    };
    // A document folder's identifier joins the folder's id and the space's id with a colon.
    const ItemIdentifier mine = idOf(mineId + ":" + space);
    // An empty name means that Finder changes only the parent. The first case uses a parent that
    // would be accepted alone, so its refusal comes from combining the two changes.
    const std::vector<Case> cases = {
        {"with rename", "Other.md", spaceDocs, "400 Refused: Move and rename documents separately."},
        {"to another space", std::nullopt, idOf(uuid(8) + ":docs"),
         "400 Refused: Documents can only move within one space."},
        {"into a private folder", std::nullopt, mine, "400 Refused: Moving a document cannot change its privacy."},
        {"into a project folder", std::nullopt, idOf(specsId),
         "400 Refused: Choose a visible Docs folder in this space."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(failureOf([&] { source->modifyItem(modify(entry(planId), c.name, c.parent)); }), c.answer);
    }
    EXPECT_TRUE(feed->writes().empty());

    // Into the Docs folder it is in: nothing to do.
    const auto same = source->modifyItem(modify(entry(planId), std::nullopt, projectDocs));
    EXPECT_FALSE(same.stale);
    EXPECT_TRUE(feed->writes().empty());

    const auto moved = source->modifyItem(modify(entry(planId), std::nullopt, spaceDocs));
    EXPECT_FALSE(moved.stale);
    EXPECT_EQ(moved.entry.parent, spaceDocs);
    ASSERT_EQ(feed->writes().size(), 1u);
    const json::Json body = feed->writes()[0].body;
    // The body holds both ends of the move: scopeType is the target, and expectedPlacement is
    // where the document was, still Alpha. The second lets the service notice that someone else
    // moved it first.
    EXPECT_EQ(body.at("type"), "doc.moveScope");
    EXPECT_EQ(body.at("scopeType"), "space");
    EXPECT_EQ(body.at("expectedPlacement").at("scopeId"), projectId);
}

TEST_F(DocumentWriteTest, staleMoveIsPutBackWithoutANotice) {
    // A teammate moved Plan into the space's Docs folder before Finder's move to it arrived: the
    // expected placement is stale, and Finder gets the entry where the service keeps it.
    verdict = [this](const FakeWritingFeed::Write&) -> std::optional<FakeWritingFeed::DispatchAnswer> {
        std::lock_guard guard(modelMutex);
        OrvDoc* plan = row(planId);
        plan->scopeType = "space";
        // A document at the space's level has no scope id, as with Brief, so the project's id has
        // to go as well.
        plan->scopeId.reset();
        model.rows.syncId = ++model.syncId;
        feed->setRows(model.rows);
        return OrvWriteError::staleBase("op", "write_stale_base");
    };
    const auto answer = source->modifyItem(modify(entry(planId), std::nullopt, spaceDocs));
    // Stale even though the document is where Finder wanted it: the move that took effect was the
    // teammate's, not this one.
    EXPECT_TRUE(answer.stale);
    EXPECT_EQ(answer.entry.parent, spaceDocs);
    EXPECT_TRUE(observed().refusals.empty());
}

// Same refusal as in the test above, but the rows stay as they were, so the entry comes back under
// its old parent.
TEST_F(DocumentWriteTest, moveRefusedByTheServiceAnswersWhereItStays) {
    verdict = [](const FakeWritingFeed::Write&) -> std::optional<FakeWritingFeed::DispatchAnswer> {
        return OrvWriteError::staleBase("op", "write_stale_base");
    };
    const auto answer = source->modifyItem(modify(entry(planId), std::nullopt, spaceDocs));
    EXPECT_TRUE(answer.stale);
    EXPECT_EQ(answer.entry.parent, projectDocs);
    EXPECT_TRUE(observed().refusals.empty()) << "a move put back posts no notice";
    EXPECT_EQ(services->reasons().back(), "document move refused");
}

TEST_F(DocumentWriteTest, moveWithoutItsEntryWithinEightSeconds) {
    // The service acknowledges, but the rows never show the move.
    verdict = [](const FakeWritingFeed::Write&) -> std::optional<FakeWritingFeed::DispatchAnswer> {
        // A number in place of an error acknowledges the write. Since verdict answers instead of
        // the model, no row changes.
        return std::int64_t{500};
    };
    const auto start = mono->now();
    EXPECT_EQ(failureOf([&] { source->modifyItem(modify(entry(planId), std::nullopt, spaceDocs)); }), "feed error");
    EXPECT_GE(mono->now() - start, std::chrono::seconds(8));
    // The wait checks its deadline between pauses, so it may run over a little; 200 ms is the room
    // allowed for that.
    EXPECT_LE(mono->now() - start, std::chrono::milliseconds(8200));
}

// The builder stops while a save or a move waits for the tree to show it: the wait ends at the
// next look, as not yet seen, never as a sign-out and never at the wait's own deadline.
TEST_F(DocumentWriteTest, aStopWhileASaveWaitsForTheTreeEndsItAtOnce) {
    answerSavesWithoutShowingThem();
    const Entry plan = open(planId, "# Plan\n");
    // The stop comes during the first pause, so the wait has looked at the tree and is about to
    // look again.
    stepping->onSleep([&](int) { source->stop(); });
    // Stays empty if nothing is thrown, which makes the comparison below fail too.
    std::optional<OrvWriteError::Kind> failure;
    try {
        source->saveDocument(saveRequest(plan), bytesOf("# Plan\nLater\n"));
    } catch (const OrvWriteError& error) {
        failure = error.kind();
    }
    EXPECT_EQ(failure, OrvWriteError::Kind::outcomeUnknown) << "the save ends as not yet seen online";
    EXPECT_EQ(stepping->count(), 1) << "the wait went on after the stop";
    ASSERT_EQ(journalRecords().size(), 1u);
    // The receipt had arrived before the wait began, so the record is completed although the
    // caller is told that the outcome is unknown.
    EXPECT_EQ(journalRecords()[0].state, State::completed) << "the answered save stays kept for the next engine";
}

TEST_F(DocumentWriteTest, aStopWhileAMoveWaitsForTheTreeEndsItAtOnce) {
    verdict = [](const FakeWritingFeed::Write&) -> std::optional<FakeWritingFeed::DispatchAnswer> {
        return std::int64_t{500};  // acknowledged, but the rows never show the move
    };
    stepping->onSleep([&](int) { source->stop(); });
    EXPECT_EQ(failureOf([&] { source->modifyItem(modify(entry(planId), std::nullopt, spaceDocs)); }), "feed error");
    // A wait that runs out gives the same "feed error", so the single pause is what shows that the
    // stop ended it.
    EXPECT_EQ(stepping->count(), 1) << "the wait went on after the stop";
}

TEST_F(DocumentWriteTest, structuralWritesNeedEditingAndAMember) {
    editing = false;
    EXPECT_EQ(failureOf([&] { source->modifyItem(modify(entry(planId), std::nullopt, spaceDocs)); }),
              "400 Refused: Document editing is off or this server is not ready for safe document writes.");
    editing = true;
    FakeWritingFeed::Grants guest;
    guest.memberRole = false;
    // Renames have a grant of their own, so both must be cleared to make the account a guest for
    // every write tried here.
    guest.memberRoleForDocumentRenames = false;
    feed->setGrants(guest);
    EXPECT_EQ(failureOf([&] { source->createDocument(createRequest(projectDocs, "New.md"), bytesOf("# New\n")); }),
              "400 Refused: Document editing is off or this server is not ready for safe document writes.");
    // A guest's rename is turned away with a different answer from a guest's create, though
    // neither leaves a write behind.
    EXPECT_EQ(failureOf([&] { source->modifyItem(modify(entry(planId), "Guest.md", std::nullopt)); }),
              "500 Not implemented");
    EXPECT_TRUE(feed->writes().empty());
}

// ---- create and duplicate ---------------------------------------------------------------------

TEST_F(DocumentWriteTest, createsOnceAcrossRetries) {
    // Exactly 256 KB, 256 * 1024 = 262144 bytes, which is still accepted. The first refusal below
    // has one byte more.
    const std::string text(262144, 'a');
    const auto created = source->createDocument(createRequest(projectDocs, "Fresh.md"), bytesOf(text));
    EXPECT_EQ(created.entry.name, "Fresh.md");
    EXPECT_EQ(created.entry.parent, projectDocs);
    // Same request identifier and same input, so the source recognizes the first create and
    // returns its entry.
    const auto retried = source->createDocument(createRequest(projectDocs, "Fresh.md"), bytesOf(text));
    EXPECT_EQ(retried.entry.identifier, created.entry.identifier);
    ASSERT_EQ(feed->writes().size(), 1u) << "two tries, one doc.create";
    EXPECT_EQ(feed->writes()[0].body.at("type"), "doc.create");
    EXPECT_EQ(feed->writes()[0].body.at("data").at("markdown"), text);

    struct Case {
        std::string label;
        std::string name;
        std::string bytes;
        ItemIdentifier parent;
        std::string answer;
    };
    const std::vector<Case> refusals = {
        {"one byte over", "Big.md", std::string(262145, 'a'), projectDocs,
         "400 Refused: New documents must be UTF-8 Markdown, at most 256 KB. Keep the original file."},
        {"not UTF-8", "Bad.md", "\xff\xfe", projectDocs,
         "400 Refused: New documents must be UTF-8 Markdown, at most 256 KB. Keep the original file."},
        {"shown under another name", "A:B.md", "x", projectDocs, "write error: Document names must end in .md"},
        {"not a Docs folder", "Side.md", "x", idOf(specsId), "400 Refused: Choose a visible Docs folder in this space."},
        {"name taken, case ignored", "notes.md", "x", projectDocs, "400 Refused: Another item already has this name."},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.label);
        // The label serves as the request identifier, so each case is a new request and not a
        // retry of "create-1" above.
        EXPECT_EQ(failureOf([&] { source->createDocument(createRequest(c.parent, c.name, c.label), bytesOf(c.bytes)); }),
                  c.answer);
    }
    EXPECT_EQ(feed->writes().size(), 1u);

    auto foreign = createRequest(projectDocs, "X.md", "foreign");
    foreign.accountIdentifier = uuid(901);
    EXPECT_EQ(failureOf([&] { source->createDocument(foreign, bytesOf("x")); }), "401 Authentication required");
}

TEST_F(DocumentWriteTest, duplicatesOnlyTheCurrentDocumentInItsFolder) {
    // The document must be opened first: its base holds the text against which the bytes of the
    // copy are compared.
    const Entry plan = open(planId, "# Plan\n");
    // Each call passes its own request identifier, so the refused tries do not count as earlier
    // tries of the one that succeeds.
    auto duplicate = [&](ItemIdentifier parent, const std::string& bytes, const std::string& id) {
        auto request = createRequest(parent, "Plan copy.md", id);
        request.sourceItemIdentifier = plan.identifier;
        request.sourceBaseVersion = plan.version;
        request.sourceBytesProvided = true;
        return source->createDocument(request, bytesOf(bytes));
    };
    EXPECT_EQ(failureOf([&] { duplicate(spaceDocs, "# Plan\n", "elsewhere"); }),
              "400 Refused: Duplicate the current document in its own Docs folder.");
    // The bytes differ from the opened text by one line, so they are unsaved edits that a copy
    // made by the service would lack.
    EXPECT_EQ(failureOf([&] { duplicate(projectDocs, "# Plan\nmore\n", "edited"); }),
              "400 Refused: This copy has local edits. Save those edits before duplicating.");
    EXPECT_TRUE(feed->writes().empty());

    const auto copy = duplicate(projectDocs, "# Plan\n", "copy");
    EXPECT_EQ(copy.entry.name, "Plan copy.md");
    ASSERT_EQ(feed->writes().size(), 1u);
    const json::Json body = feed->writes()[0].body;
    EXPECT_EQ(body.at("type"), "doc.duplicate");
    // The service copies by the source's id, and expectedPlacement guards against a move in
    // between. _finderCreateInput holds Finder's own identifier for the source, not the service's
    // id.
    EXPECT_EQ(body.at("sourceId"), planId);
    EXPECT_EQ(body.at("expectedPlacement").at("scopeId"), projectId);
    EXPECT_EQ(body.at("_finderCreateInput").at("source"), plan.identifier.rawValue);
}

// ---- save -------------------------------------------------------------------------------------

TEST_F(DocumentWriteTest, savesThroughTheJournal) {
    applySaves();
    const Entry plan = open(planId, "# Plan\n");
    const auto saved = source->saveDocument(saveRequest(plan), bytesOf("# Plan\nNew line\n"));
    EXPECT_NE(saved.entry.version.content, plan.version.content);
    {
        std::lock_guard guard(modelMutex);
        // The answer carries the revision computed from the row as the save left it, not the base
        // revision and not a number from the receipt.
        EXPECT_EQ(saved.entry.version.content, OrvSource::documentRevision(*row(planId), true));
    }
    const auto records = journalRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].state, State::completed);
    EXPECT_EQ(saveCalls(), 1);
}

TEST_F(DocumentWriteTest, unchangedTextIsConfirmedWithoutANewTime) {
    // The service keeps the time of a save that changes nothing.
    answerSavesWithoutShowingThem();
    const Entry plan = open(planId, "# Plan\n");
    const auto saved = source->saveDocument(saveRequest(plan), bytesOf("# Plan\n"));
    EXPECT_EQ(saved.entry.version.content, plan.version.content);
    // Text equal to the base is confirmed without a pause. Waiting for a new version here would
    // run to the timeout, because the rows do not change.
    EXPECT_EQ(stepping->count(), 0);
}

TEST_F(DocumentWriteTest, conflictCopyIsConfirmedOnlyWithItsRow) {
    const std::string copyId = uuid(67);
    session->onSave([&](const OrvDocumentSaveRequest&) {
        OrvDocumentSaveReceipt receipt;
        receipt.outcome = OrvContract::Documents::SaveOutcome::conflictCopy;
        // The receipt names the copy and not the document that was saved, so the source has to
        // wait for a row it has not seen before.
        receipt.docId = copyId;
        receipt.conflictCopyUrl = "/spaces/" + space + "/docs/" + copyId;
        receipt.originalDocUrl = "/spaces/" + space + "/docs/" + planId;
        return receipt;
    });
    // The copy's row arrives after the third poll.
    stepping->onSleep([&](int count) {
        // The first two polls find no copy, which shows that the receipt alone does not confirm
        // the save.
        if (count != 3) return;
        std::lock_guard guard(modelMutex);
        model.rows.docs.push_back(doc(copyId, "Plan (conflict)", "episode", projectId));
        model.rows.syncId = ++model.syncId;
        feed->setRows(model.rows);
    });
    const Entry plan = open(planId, "# Plan\n");
    const auto saved = source->saveDocument(saveRequest(plan), bytesOf("# Mine\n"));
    EXPECT_EQ(stepping->count(), 3);
    // Finder saved Plan, so it gets Plan's entry back; the copy appears beside it as a separate
    // document.
    EXPECT_EQ(saved.entry.identifier, plan.identifier);
    EXPECT_NE(named("Plan (conflict).md"), nullptr);
}

TEST_F(DocumentWriteTest, savesRefusedBeforeAnyJournalWork) {
    const Entry plan = open(planId, "# Plan\n");
    const std::string off = "400 Refused: Document editing is off or unavailable. Your edited copy stays on this computer.";
    // Each request below differs from a good one in a single respect, so each refusal has one
    // possible cause.
    auto foreign = saveRequest(plan);
    foreign.accountIdentifier = uuid(901);
    EXPECT_EQ(failureOf([&] { source->saveDocument(foreign, bytesOf("x")); }), off);
    EXPECT_EQ(failureOf([&] { source->saveDocument(saveRequest(plan), bytesOf(std::string(8000001, 'a'))); }), off);
    // The byte C3 starts a two-byte UTF-8 sequence, and the second byte is absent, so the text is
    // not valid UTF-8.
    EXPECT_EQ(failureOf([&] { source->saveDocument(saveRequest(plan), bytesOf("\xc3")); }), off);
    EXPECT_EQ(failureOf([&] { source->saveDocument(saveRequest(entry(specsId)), bytesOf("x")); }), off);
    auto unknownBase = saveRequest(plan);
    unknownBase.baseContentRevision += 1;
    // Only the failure counts here; the wording for an unknown base is left open.
    EXPECT_NE(failureOf([&] { source->saveDocument(unknownBase, bytesOf("x")); }), "ok");
    EXPECT_TRUE(journalRecords().empty());
    EXPECT_EQ(saveCalls(), 0);
}

TEST_F(DocumentWriteTest, editingSwitchedOffAfterJournalingKeepsThePreparedSave) {
    const Entry plan = open(planId, "# Plan\n");
    // Off as soon as the journal holds the save.
    source->documentEditingEnabled = [this](const std::string&) {
        auto& journal = transport->journal();
        std::lock_guard guard(journal.lock);
        return journal.disk().saves.empty();
    };
    EXPECT_EQ(failureOf([&] { source->saveDocument(saveRequest(plan), bytesOf("# Kept\n")); }),
              "401 Authentication required");
    const auto records = journalRecords();
    ASSERT_EQ(records.size(), 1u);
    // Prepared means written down but not sent. The edited text survives in the journal, and the
    // session saw no save call.
    EXPECT_EQ(records[0].state, State::prepared);
    EXPECT_EQ(saveCalls(), 0);
}

TEST_F(DocumentWriteTest, retryAfterALostAnswerPostsNothing) {
    // The service applies the save but the rows do not show it within 15 s.
    answerSavesWithoutShowingThem();
    // Shortens the wait to one second of the manual clock, which at ten polls makes 100 ms for
    // each pause.
    source->documentConfirmTimeout = 1;  // ten polls
    const Entry plan = open(planId, "# Plan\n");
    const auto start = mono->now();
    const std::string lost = failureOf([&] { source->saveDocument(saveRequest(plan), bytesOf("# Later\n")); });
    EXPECT_GE(mono->now() - start, std::chrono::seconds(1));
    ASSERT_EQ(journalRecords().size(), 1u);
    EXPECT_EQ(lost, "write error: " + journalRecords()[0].request.saveId) << "an unknown outcome naming the save";
    EXPECT_EQ(journalRecords()[0].state, State::completed);

    {
        std::lock_guard guard(modelMutex);
        // Only the row's time changes and its content stays the same, yet that is enough to give
        // the document a new revision.
        model.touch(*row(planId));
        model.rows.syncId = ++model.syncId;
        feed->setRows(model.rows);
    }
    // The same base and text as before, so the journal's completed record answers and only the
    // wait for the tree is done again.
    const auto saved = source->saveDocument(saveRequest(plan), bytesOf("# Later\n"));
    EXPECT_NE(saved.entry.version.content, plan.version.content);
    EXPECT_EQ(saveCalls(), 1) << "the kept receipt answered the retry";
}

TEST_F(DocumentWriteTest, signOutWhileWaitingAnswersAuthentication) {
    answerSavesWithoutShowingThem();
    // Signs out during the first pause, after the receipt has been stored.
    stepping->onSleep([&](int) { feed->setSignedOut(true); });
    const Entry plan = open(planId, "# Plan\n");
    // A sign-out in the wait gives 401, while a stop at the same point gives an unknown outcome.
    // The record ends up completed in both cases.
    EXPECT_EQ(failureOf([&] { source->saveDocument(saveRequest(plan), bytesOf("# Out\n")); }),
              "401 Authentication required");
    ASSERT_EQ(journalRecords().size(), 1u);
    EXPECT_EQ(journalRecords()[0].state, State::completed) << "the answered save stays kept for recovery";
}

}  // namespace
