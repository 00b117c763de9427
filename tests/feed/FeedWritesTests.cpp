// The feed's write path over a fake socket and a manual clock, with the real journal in a test
// folder: the gates before the journal, dispatch, the server's replies, the wait for the
// confirming snapshot, retry with the Put Back check, and dismissal.
#include "tests/feed/FeedHarness.h"

#include "Common/OrvItemIdentity.h"
#include "Server/contract/OrvText.h"
#include "Server/documents/OrvDocumentEditTransport.h"
#include "platform/AtomicFile.h"
#include "tests/support/FakeDocumentSession.h"
#include "Server/journal/OrvAttachmentMutation.h"
#include "Server/journal/OrvFolderMutation.h"
#include "Server/journal/OrvUUID.h"
#include "platform/Log.h"
#include "tests/support/Eventually.h"

#include <future>
#include <latch>
#include <thread>

using namespace feedtest;
using json::Json;
using Kind = OrvWriteError::Kind;
using testsupport::eventually;

namespace {

constexpr const char* kFolder = "0f000000-0000-4000-8000-000000000001";
constexpr const char* kAttachment = "0a000000-0000-4000-8000-000000000001";

using Answer = std::variant<bool, OrvWriteError>;

class FeedWrites : public FeedHarness {
protected:
    // Opens the socket, greets with `capabilities` and takes a first snapshot at 10.
    void connect(Json capabilities = {{"durableFileWrites", 1}}) {
        startFeed();
        socket()->open();
        welcomed = {{"type", "welcome"}, {"currentSyncId", 10}};
        for (auto& [key, value] : capabilities.items()) welcomed[key] = value;
        deliver(welcomed);
        deliver(snapshot(10));
    }
    // A fresh feed on the same journal folder, for one row of a table.
    void reconnectAfresh(Json capabilities) {
        if (feed) {
            feed->stop();
            feed->drainForTesting();
            feed.reset();
        }
        connect(std::move(capabilities));
    }
    OrvWriteOperation rename(const std::string& requestId, const std::string& name = "Stems") {
        OrvFolderMutation mutation{OrvFolderMutation::Rename{*OrvUUID::parse(kFolder), name}};
        return feed->prepare(mutation, requestId);
    }
    // Dispatches and answers the future of its one completion.
    std::future<OrvWriteResult> dispatch(const OrvWriteOperation& operation, bool recovering = false) {
        auto promise = std::make_shared<std::promise<OrvWriteResult>>();
        feed->dispatch(operation, recovering, [promise](const OrvWriteResult& result) { promise->set_value(result); });
        settle();
        return promise->get_future();
    }
    std::future<OrvWriteResult> retry(const std::string& opId) {
        auto promise = std::make_shared<std::promise<OrvWriteResult>>();
        feed->retryWrite(opId, [promise](const OrvWriteResult& result) { promise->set_value(result); });
        return promise->get_future();
    }
    Answer dismiss(const std::string& opId, std::int64_t attempts) {
        auto promise = std::make_shared<std::promise<Answer>>();
        feed->dismissWrite(opId, attempts, [promise](Answer answer) { promise->set_value(answer); });
        settle();
        auto answer = promise->get_future();
        if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            throw std::runtime_error("no dismissal answer");
        return answer.get();
    }
    template <class T>
    static T outcome(std::future<T>& future) {
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            throw std::runtime_error("no write outcome");
        return future.get();
    }
    template <class T>
    static bool settled(std::future<T>& future) {
        return future.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready;
    }
    // The dispatch frames the current socket sent.
    std::vector<Json> dispatched() const { return sentOfType("dispatch"); }
    // Runs the feed's queue until `condition` holds (work queued by another thread), or 20 s pass.
    template <class F>
    bool eventuallySettled(F&& condition) {
        return eventually([&] {
            settle();
            return condition();
        });
    }
    // Drops the socket, reconnects after the back-off and takes a snapshot at `syncId`.
    void dropAndReconnect(std::int64_t syncId) {
        socket()->complete(std::string("network down"));
        settle();
        advance(environment.timings.backoffStart);
        socket()->open();
        Json welcome = welcomed;
        welcome["currentSyncId"] = syncId;
        deliver(welcome);
        deliver(snapshot(syncId));
    }
    // The account's journal as another reader (the facade's report, a later run) finds it.
    OrvWriteJournal journalOnDisk() const {
        return OrvWriteJournal(OrvWriteJournal::fileURL(folder.path() / "write-recovery", kUser, kSpace), kUser, kSpace,
                               OrvWriteJournal::standardCapacity, OrvWriteJournal::standardSettledRetention);
    }
    std::optional<OrvUnsettledWrite> unsettled(const std::string& opId) const {
        for (auto& write : journalOnDisk().unsettledWrites())
            if (write.opId == opId) return write;
        return std::nullopt;
    }
    void ack(const OrvWriteOperation& operation, Json syncId) {
        deliver({{"type", "ack"}, {"opId", operation.opId}, {"syncId", std::move(syncId)}});
    }

    Json welcomed;
};

TEST_F(FeedWrites, GatesAnswerBeforeAnythingIsSent) {
    startFeed();
    auto operation = rename("req-offline");
    auto offline = dispatch(operation);  // the socket is not open yet
    EXPECT_EQ(outcome(offline).error(), OrvWriteError::deferred("The space is offline or signed out"));

    socket()->open();
    deliver({{"type", "welcome"}, {"currentSyncId", 0}});  // no durable writes granted
    auto refused = dispatch(operation);
    EXPECT_EQ(outcome(refused).error(), OrvWriteError::deferred("This server does not yet support safe file manager writes"));

    auto other = operation;
    other.spaceId = kOtherUser;
    auto foreign = dispatch(other);
    EXPECT_EQ(outcome(foreign).error(), OrvWriteError::notSent("The operation belongs to a different space"));
    EXPECT_TRUE(dispatched().empty());
    // Refused before the journal's submission step: the record is still only prepared.
    EXPECT_TRUE(feed->isUnsettled("req-offline"));

    // The request identity is 1 to 2048 bytes; a refused one journals nothing.
    for (const std::string& bad : {std::string(), std::string(2049, 'r')}) {
        try {
            rename(bad);
            ADD_FAILURE() << "an identity of " << bad.size() << " bytes was taken";
        } catch (const OrvWriteError& error) {
            EXPECT_EQ(error, OrvWriteError::notSent("Invalid request identity"));
        }
        if (!bad.empty()) {
            EXPECT_FALSE(feed->hasLiveRecord(bad));
        }
    }
    EXPECT_NO_THROW(rename(std::string(2048, 'r')));
    EXPECT_TRUE(feed->hasLiveRecord(std::string(2048, 'r')));
}

TEST_F(FeedWrites, EachWriteGateNeedsItsCapabilityAnOpenSocketAndTheAccountUser) {
    struct Gates {
        bool files, attachments, renames;
        bool operator==(const Gates&) const = default;
    };
    const Json all = {{"durableFileWrites", 1}, {"durableAttachmentWrites", 1}, {"durableDocRenames", 1}};
    struct Case {
        const char* name;
        Json capabilities;
        std::function<void()> then;  // after the welcome and the first snapshot
        Gates expected;
    };
    const auto nothing = [] {};
    const std::vector<Case> cases = {
        {"all granted", all, nothing, {true, true, true}},
        {"files only", {{"durableFileWrites", 1}}, nothing, {true, false, false}},
        {"attachments only", {{"durableAttachmentWrites", 1}}, nothing, {false, true, false}},
        {"document renames only", {{"durableDocRenames", 1}}, nothing, {false, false, true}},
        {"granted as true, not 1", {{"durableFileWrites", true}, {"durableAttachmentWrites", true}}, nothing,
         {false, false, false}},
        {"socket down", all,
         [this] {
             socket()->complete(std::string("network down"));
             settle();
         },
         {false, false, false}},
        {"signed out, the feed not told yet", all, [this] { auth->signOut(); }, {false, false, false}},
        {"another user signed in", all, [this] { auth->signIn(kOtherUser); }, {false, false, false}},
        {"stopped", all, [this] { feed->stop(); }, {false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auth->signIn(kUser);
        reconnectAfresh(c.capabilities);
        c.then();
        const Gates onQueue = feed->queue().sync([&] {
            return Gates{feed->acceptsFileWrites(), feed->acceptsAttachmentWrites(), feed->acceptsDocumentRenames()};
        });
        EXPECT_EQ(onQueue, c.expected);
        // The roles' questions ask the same gates on the queue.
        const Gates asked{feed->folderWritesAvailable(), feed->attachmentWritesAvailable(),
                          feed->documentRenamesAvailable()};
        EXPECT_EQ(asked, c.expected);
        EXPECT_EQ(feed->memberRoleForDocumentRenames(), c.expected.renames);
    }
    // Off the queue the gates would read the queue's state unguarded: they refuse.
    EXPECT_THROW(feed->acceptsFileWrites(), std::logic_error);
    EXPECT_THROW(feed->acceptsAttachmentWrites(), std::logic_error);
    EXPECT_THROW(feed->acceptsDocumentRenames(), std::logic_error);
}

TEST_F(FeedWrites, AnAckSettlesEveryJoinedCallerWithTheSyncId) {
    connect();
    auto operation = rename("req-1");
    auto first = dispatch(operation);
    auto second = dispatch(operation);  // the same write again while it is in flight joins it
    ASSERT_EQ(dispatched().size(), 1u);
    EXPECT_EQ(socket()->sent().back(), operation.message);
    const auto hellos = sentOfType("hello").size();

    // Replies that settle nothing and ask for no snapshot: a stray opId, an err without a code,
    // sync ids that are no whole number in 0...2^53-1.
    deliver({{"type", "ack"}, {"opId", "00000000-0000-4000-8000-00000000dead"}, {"syncId", 11}});
    deliver({{"type", "err"}, {"opId", operation.opId}, {"message", "no code"}});
    for (const Json& bad : {Json(9007199254740992.0), Json(9007199254740992), Json(1.5), Json(-1), Json("11"),
                            Json(true), Json(nullptr)})
        ack(operation, bad);
    EXPECT_FALSE(settled(first));
    EXPECT_EQ(sentOfType("hello").size(), hellos);

    ack(operation, 9007199254740991.0);  // the largest sync id, written with a fraction part
    auto result = outcome(first);
    ASSERT_TRUE(result.isSuccess());
    EXPECT_EQ(result.receipt(), (OrvWriteReceipt{operation.opId, 9007199254740991}));
    EXPECT_EQ(outcome(second), result);
    EXPECT_EQ(feed->acknowledgedReceipt("req-1"), result.receipt());
    // The settling ack asks for a full snapshot; a second ack for the settled write does not.
    ASSERT_EQ(sentOfType("hello").size(), hellos + 1);
    EXPECT_EQ(lastHello()["lastSyncId"], 0);
    ack(operation, 12);
    EXPECT_EQ(sentOfType("hello").size(), hellos + 1);

    // Sent again once settled, it is answered from the tracker without sending, also offline.
    socket()->complete(std::string("network down"));
    settle();
    auto again = dispatch(operation);
    EXPECT_EQ(outcome(again), result);
    EXPECT_EQ(dispatched().size(), 1u);
}

TEST_F(FeedWrites, ErrVerdictsFollowTheGrantedCapabilitiesAndTheWrite) {
    // A reason of 400 user-perceived characters, each two code points: cut after 300 of them.
    std::string longReason, cutReason;
    for (int i = 0; i < 400; ++i) longReason += "e\xCC\x81";
    for (int i = 0; i < 300; ++i) cutReason += "e\xCC\x81";
    using Prepare = std::function<OrvWriteOperation(OrvSyncFeed&, const std::string&)>;
    const Prepare folderRename = [](OrvSyncFeed& feed, const std::string& id) {
        return feed.prepare(OrvFolderMutation{OrvFolderMutation::Rename{*OrvUUID::parse(kFolder), "Stems"}}, id);
    };
    const Prepare expectingRename = [](OrvSyncFeed& feed, const std::string& id) {
        return feed.prepare(OrvFolderMutation{OrvFolderMutation::Rename{*OrvUUID::parse(kFolder), "Stems"}},
                            OrvMetadataBase{OrvMetadataBase::Name{"Drafts"}}, id);
    };
    const Prepare newVersion = [](OrvSyncFeed& feed, const std::string& id) {
        OrvAttachmentNewVersion version{*OrvUUID::parse(kAttachment),
                                        *OrvUUID::parse("0b000000-0000-4000-8000-000000000002"),
                                        OrvUUID::parse("0b000000-0000-4000-8000-000000000001"),
                                        "text/plain",
                                        5,
                                        std::string(64, 'a')};
        return feed.prepareNewVersion(version, id);
    };
    const Prepare documentRename = [](OrvSyncFeed& feed, const std::string& id) {
        return feed.prepareDocumentRename(id, "0d000000-0000-4000-8000-000000000001", "Plan", "Draft");
    };
    const auto documentMove = [](bool expecting) {
        return Prepare([expecting](OrvSyncFeed& feed, const std::string& id) {
            const Json placement = {{"scopeType", "space"}, {"scopeId", nullptr}, {"folderId", nullptr}, {"isPrivate", false}};
            Json fields = placement;
            fields["type"] = "doc.moveScope";
            fields["entityId"] = "0d000000-0000-4000-8000-000000000001";
            if (expecting) fields["expectedPlacement"] = placement;
            return feed.prepareDocumentStructureWrite(fields, id);
        });
    };
    const Json documentSwap = {{"durableDocRenames", 1}, {"durableDocWrites", 1}, {"metadataCompareAndSwap", 1}};
    const Json documents = {{"durableDocRenames", 1}, {"durableDocWrites", 1}};
    const Json file = {{"durableFileWrites", 1}};
    const Json verdicts = {{"durableFileWrites", 1}, {"durableAttachmentWrites", 1}, {"durableWriteVerdicts", 1}};
    const Json swap = {{"durableFileWrites", 1}, {"metadataCompareAndSwap", 1}};
    const char* copy = "0C000000-0000-4000-8000-00000000000A";
    struct Case {
        const char* name;
        Json capabilities;
        Prepare prepare;
        Json reply;  // type and opId added
        OrvWriteError expected;  // opId filled in below
    };
    const OrvWriteError unknown = OrvWriteError::outcomeUnknown("");
    const std::vector<Case> cases = {
        {"not applied, reason cut", verdicts, folderRename, {{"code", "write_not_applied"}, {"message", longReason}},
         OrvWriteError::notApplied("", cutReason)},
        {"not applied without verdicts", file, folderRename, {{"code", "write_not_applied"}, {"message", "no"}},
         unknown},
        {"not applied without text", verdicts, folderRename, {{"code", "write_not_applied"}}, unknown},
        {"conflicted copy of a new version", verdicts, newVersion,
         {{"code", "write_conflicted_copy"}, {"message", "copy"}, {"conflictedCopyId", copy}},
         OrvWriteError::conflictedCopy("", "0c000000-0000-4000-8000-00000000000a")},
        {"conflicted copy of a folder rename", verdicts, folderRename,
         {{"code", "write_conflicted_copy"}, {"message", "copy"}, {"conflictedCopyId", copy}}, unknown},
        {"conflicted copy that is no UUID", verdicts, newVersion,
         {{"code", "write_conflicted_copy"}, {"message", "copy"}, {"conflictedCopyId", "copy-1"}}, unknown},
        {"stale base with an expectation", swap, expectingRename, {{"code", "write_stale_base"}, {"message", "moved"}},
         OrvWriteError::staleBase("", std::string("moved"))},
        {"stale base without an expectation", swap, folderRename,
         {{"code", "write_stale_base"}, {"message", "moved"}}, unknown},
        {"stale base without compare-and-swap", file, expectingRename,
         {{"code", "write_stale_base"}, {"message", "moved"}}, unknown},
        {"stale title of a document rename", documentSwap, documentRename,
         {{"code", "write_stale_base"}, {"message", "renamed"}}, OrvWriteError::staleBase("", std::string("renamed"))},
        {"stale title without compare-and-swap", documents, documentRename,
         {{"code", "write_stale_base"}, {"message", "renamed"}}, unknown},
        {"stale placement of a document move", documentSwap, documentMove(true),
         {{"code", "write_stale_base"}, {"message", "moved"}}, OrvWriteError::staleBase("", std::string("moved"))},
        {"stale base of a move without its placement", documentSwap, documentMove(false),
         {{"code", "write_stale_base"}, {"message", "moved"}}, unknown},
        {"forbidden", file, folderRename, {{"code", "forbidden"}}, OrvWriteError::rejected("forbidden")},
        {"space mismatch", file, folderRename, {{"code", "space_mismatch"}, {"message", "?"}},
         OrvWriteError::rejected("space_mismatch")},
        {"outcome unknown", file, folderRename, {{"code", "write_outcome_unknown"}}, unknown},
        {"client too old", file, folderRename, {{"code", "client_too_old"}, {"message", "?"}}, unknown},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reconnectAfresh(c.capabilities);
        auto operation = c.prepare(*feed, "req-verdict-" + std::to_string(row++));
        auto future = dispatch(operation);
        ASSERT_EQ(dispatched().size(), 1u);
        const auto hellos = sentOfType("hello").size();
        Json reply = c.reply;
        reply["type"] = "err";
        reply["opId"] = operation.opId;
        deliver(reply);
        auto result = outcome(future);
        ASSERT_FALSE(result.isSuccess());
        OrvWriteError expected = c.expected;
        switch (expected.kind()) {
        case Kind::notApplied: expected = OrvWriteError::notApplied(operation.opId, expected.reason()); break;
        case Kind::staleBase: expected = OrvWriteError::staleBase(operation.opId, expected.reason()); break;
        case Kind::conflictedCopy: expected = OrvWriteError::conflictedCopy(operation.opId, expected.siblingId()); break;
        case Kind::outcomeUnknown: expected = OrvWriteError::outcomeUnknown(operation.opId); break;
        default: break;
        }
        EXPECT_EQ(result.error(), expected) << result.error().description();
        // Every settling err asks for a full snapshot to reconcile.
        EXPECT_EQ(sentOfType("hello").size(), hellos + 1);
    }
}

TEST_F(FeedWrites, DispatchAndWaitReturnsOnceASnapshotShowsTheWrite) {
    connect();
    auto operation = rename("req-wait");
    auto waiter = std::async(std::launch::async, [&] { return feed->dispatchAndWait(operation, false); });
    ASSERT_TRUE(eventuallySettled([&] { return dispatched().size() == 1; }));
    const auto hellos = sentOfType("hello").size();
    ack(operation, 12);
    // The wait asks for a snapshot at or past the write's sync id.
    ASSERT_TRUE(eventuallySettled([&] { return sentOfType("hello").size() > hellos; }));
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    deliver(snapshot(11));  // older than the write: still waiting
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    deliver(snapshot(12));
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 12);
}

TEST_F(FeedWrites, SigningOutWhileWaitingForTheConfirmingSnapshotEndsTheWait) {
    connect();
    auto operation = rename("req-sign-out");
    auto waiter = std::async(std::launch::async, [&] { return feed->dispatchAndWait(operation, false); });
    ASSERT_TRUE(eventuallySettled([&] { return dispatched().size() == 1; }));
    ack(operation, 12);
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    auth->signOut();
    notifications.post(OrvSyncFeed::sessionDidChange);
    settle();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_THROW(waiter.get(), OrvFeedError);
    auth->signIn(kUser);
    EXPECT_EQ(feed->acknowledgedReceipt("req-sign-out"), (OrvWriteReceipt{operation.opId, 12}));
}

// A caller waiting on the feed for a snapshot (the reconcile's fresh read, a write's confirming
// snapshot) is let go when the feed stops, with the clock standing still: no snapshot comes after
// a stop, and the engine's stop must not wait out their time-outs.
TEST_F(FeedWrites, WaitsForASnapshotEndWhenTheFeedStops) {
    for (const bool confirming : {false, true}) {
        SCOPED_TRACE(confirming ? "a write's confirming snapshot" : "a fresh read");
        reconnectAfresh({{"durableFileWrites", 1}});
        const auto hellos = sentOfType("hello").size();
        const auto operation = rename("req-stop-wait-" + std::to_string(confirming));
        auto waiter = std::async(std::launch::async, [&] {
            if (confirming)
                feed->dispatchAndWait(operation, false);
            else
                feed->freshRows(30);
        });
        if (confirming) {
            ASSERT_TRUE(eventuallySettled([&] { return dispatched().size() == 1; }));
            ack(operation, 12);
        }
        // It asked for a snapshot and waits for it.
        ASSERT_TRUE(eventuallySettled([&] { return sentOfType("hello").size() > hellos; }));
        EXPECT_FALSE(settled(waiter));
        feed->stop();
        ASSERT_EQ(waiter.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        try {
            waiter.get();
            ADD_FAILURE() << "the wait ended without a snapshot and without an error";
        } catch (const OrvFeedError& error) {
            EXPECT_EQ(error.kind(), OrvFeedError::Kind::unavailable);
        }
    }
}

TEST_F(FeedWrites, AnUnansweredWriteExpiresAndTheLateReplyFindsNothingToSettle) {
    connect();
    auto operation = rename("req-late");
    auto waiter = std::async(std::launch::async, [&] { return feed->dispatchAndWait(operation, false); });
    ASSERT_TRUE(eventuallySettled([&] { return dispatched().size() == 1; }));
    advance(environment.timings.writeTimeout);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    try {
        waiter.get();
        ADD_FAILURE() << "the wait returned";
    } catch (const OrvWriteError& error) {
        EXPECT_EQ(error, OrvWriteError::outcomeUnknown(operation.opId));
    }
    ack(operation, 13);  // late: the write already expired
    EXPECT_TRUE(feed->isUnsettled("req-late"));
    EXPECT_FALSE(feed->acknowledgedReceipt("req-late"));
}

TEST_F(FeedWrites, AWaiterThatGaveUpLeavesTheLateCompletionToTheJournal) {
    environment.timings.keepaliveInterval = 1000;  // no pings while the clock is moved on
    connect();
    auto operation = rename("req-gave-up");
    // The feed's queue is busy (here: in a session read) when the write is dispatched, so its
    // answer cannot come before the waiter's own deadline.
    auth->hold();
    auto waiter = std::async(std::launch::async, [&] { return feed->dispatchAndWait(operation, false); });
    ASSERT_TRUE(eventually([&] { return auth->isHolding(); }));
    ASSERT_TRUE(eventually([&] {
        clock->advance(std::chrono::seconds(1));
        return waiter.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
    }));
    try {
        waiter.get();
        ADD_FAILURE() << "the wait returned";
    } catch (const OrvWriteError& error) {
        EXPECT_EQ(error, OrvWriteError::outcomeUnknown(operation.opId));
    }
    auth->release();
    ASSERT_TRUE(eventuallySettled([&] { return dispatched().size() == 1; }));
    ack(operation, 14);  // settles the write whose waiter is gone
    EXPECT_EQ(feed->acknowledgedReceipt("req-gave-up"), (OrvWriteReceipt{operation.opId, 14}));
}

// The tracker keeps the answers of the last 256 settled writes (its own tests count them); here
// it keeps three, so the fourth settlement pushes the oldest out.
TEST_F(FeedWrites, TheOldestSettledWriteBeyondTheKeptAnswersIsAnsweredByTheJournal) {
    environment.writeLimits.settledKept = 3;
    connect();
    std::vector<OrvWriteOperation> operations;
    for (int i = 0; i < 4; ++i) {
        operations.push_back(rename("req-many-" + std::to_string(i)));
        auto future = dispatch(operations.back());
        ack(operations.back(), 100 + i);
        ASSERT_TRUE(outcome(future).isSuccess());
    }
    // Offline: the newest is still remembered by the tracker, the oldest went through the gates.
    socket()->complete(std::string("network down"));
    settle();
    auto newest = dispatch(operations.back());
    EXPECT_EQ(outcome(newest).receipt().syncId, 103);
    auto secondOldest = dispatch(operations[1]);
    EXPECT_EQ(outcome(secondOldest).receipt().syncId, 101);
    auto oldest = dispatch(operations.front());
    EXPECT_EQ(outcome(oldest).error(), OrvWriteError::deferred("The space is offline or signed out"));

    // Online again: the journal's mark-submitted step answers from its record; nothing is sent.
    advance(environment.timings.backoffStart);
    socket()->open();
    deliver(welcomed);
    deliver(snapshot(400));
    auto answered = dispatch(operations.front());
    EXPECT_EQ(outcome(answered).receipt(), (OrvWriteReceipt{operations.front().opId, 100}));
    EXPECT_TRUE(dispatched().empty());
}

TEST_F(FeedWrites, AWriteBeyondTheInFlightLimitIsDeferredBeforeTheJournalMarksItSent) {
    environment.writeLimits.inFlight = 2;  // the same gate as at the standard 1,024, in three writes
    connect();
    std::vector<OrvWriteOperation> operations;
    for (int i = 0; i < 3; ++i) operations.push_back(rename("req-limit-" + std::to_string(i)));
    auto first = dispatch(operations[0]);
    auto second = dispatch(operations[1]);
    auto held = dispatch(operations[2]);
    EXPECT_EQ(outcome(held).error(),
              OrvWriteError::deferred("Too many changes are being sent at once. This one will follow."));
    EXPECT_EQ(dispatched().size(), 2u);

    // A write already in flight is not held back by the limit: it joins.
    auto joined = dispatch(operations[0]);
    ack(operations[0], 11);
    EXPECT_EQ(outcome(first).receipt().syncId, 11);
    EXPECT_EQ(outcome(joined).receipt().syncId, 11);

    // A place is free: the held write goes out, as a first send (the journal never marked it sent,
    // or this dispatch would be answered with an unknown outcome instead).
    auto resent = dispatch(operations[2]);
    ASSERT_EQ(dispatched().size(), 3u);
    EXPECT_EQ(socket()->sent().back(), operations[2].message);
    ack(operations[2], 12);
    EXPECT_EQ(outcome(resent).receipt().syncId, 12);
    EXPECT_FALSE(settled(second));
}

TEST_F(FeedWrites, StoppingAnswersEveryWriteInFlightAsUnknown) {
    connect();
    std::vector<std::future<OrvWriteResult>> futures;
    std::vector<OrvWriteOperation> operations;
    for (int i = 0; i < 3; ++i) {
        operations.push_back(rename("req-stop-" + std::to_string(i)));
        futures.push_back(dispatch(operations.back()));
    }
    auto sent = socket();
    feed->stop();
    feed->drainForTesting();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(outcome(futures[i]).error(), OrvWriteError::outcomeUnknown(operations[i].opId));
    EXPECT_EQ(sent->closedWith(), 1001);
}

// A write in flight when the feed stops, or when its user signs out or another user signs in,
// ends once: its caller is told the outcome is unknown, and its record ends uncertain (not
// submitted for good), so it can be retried, dismissed or reconciled; no journal failure is
// signalled.
TEST_F(FeedWrites, AWriteInFlightAtStopOrSignOutEndsUncertain) {
    const std::vector<std::pair<const char*, std::function<void()>>> edges = {
        {"stop", [this] { feed->stop(); }},
        {"sign-out",
         [this] {
             auth->signOut();
             notifications.post(OrvSyncFeed::sessionDidChange);
         }},
        {"another user signs in",
         [this] {
             auth->signIn(kOtherUser);
             notifications.post(OrvSyncFeed::sessionDidChange);
         }},
    };
    platform::LogCapture logs;
    int row = 0;
    for (const auto& [name, edge] : edges) {
        SCOPED_TRACE(name);
        auth->signIn(kUser);
        reconnectAfresh({{"durableFileWrites", 1}});
        auto operation = rename("req-edge-" + std::to_string(row++));
        auto future = dispatch(operation);
        ASSERT_EQ(dispatched().size(), 1u);
        edge();
        settle();
        EXPECT_EQ(outcome(future).error(), OrvWriteError::outcomeUnknown(operation.opId));
        auto record = unsettled(operation.opId);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->state, "uncertain");
        EXPECT_EQ(record->attempts, 1);
        // The reconcile may close it (a submitted record it would leave alone).
        EXPECT_TRUE(journalOnDisk().settleNotApplied(operation.opId, 1, wallClock->now(), 10, "evidence"));
    }
    EXPECT_EQ(logs.count("writeOutcomeNotRecorded"), 0u);
}

TEST_F(FeedWrites, AnOpIdReusedWhileInFlightIsRefusedAndTheFirstWriteStillSettles) {
    connect();
    auto first = rename("req-reuse-a", "Stems");
    auto firstAnswer = dispatch(first);
    OrvWriteOperation reused = rename("req-reuse-b", "Drums");
    reused.opId = first.opId;
    auto refused = dispatch(reused);
    EXPECT_EQ(outcome(refused).error(), OrvWriteError::notSent("Operation identity was reused with different content"));
    EXPECT_EQ(dispatched().size(), 1u);
    ack(first, 15);
    EXPECT_EQ(outcome(firstAnswer).receipt(), (OrvWriteReceipt{first.opId, 15}));
    EXPECT_EQ(feed->acknowledgedReceipt("req-reuse-a"), (OrvWriteReceipt{first.opId, 15}));
    EXPECT_TRUE(feed->isUnsettled("req-reuse-b"));  // the refused one was never submitted
}

// Retries block their thread (here each reads Recently Deleted, which does not answer); the
// answer of an unrelated write still arrives at once.
TEST_F(FeedWrites, CompletionsNeverWaitBehindBlockedRetries) {
    connect({{"durableFileWrites", 1}, {"durableAttachmentWrites", 1}});
    const std::string deletedAt = "2026-03-01T09:15:02.123Z";
    std::vector<OrvWriteOperation> putBacks;
    std::vector<std::future<OrvWriteResult>> lost;
    for (int i = 0; i < 6; ++i) {
        const std::string id = "0a000000-0000-4000-8000-00000000020" + std::to_string(i);
        putBacks.push_back(feed->prepareAttachmentMutation(
            OrvAttachmentMutation{OrvAttachmentMutation::Restore{*OrvUUID::parse(id), deletedAt}},
            "attachment-restore:" + OrvText::sha256Hex(json::canonical(Json{{"deletedAt", deletedAt}, {"id", id}}))));
        lost.push_back(dispatch(putBacks.back()));
    }
    dropAndReconnect(10);
    for (auto& future : lost) ASSERT_EQ(outcome(future).error().kind(), Kind::outcomeUnknown);

    std::latch answer(1);
    std::atomic<int> reading = 0;
    auth->answerTrash([&] {
        ++reading;
        answer.wait();
        return OrvTrashRows{};
    });
    std::vector<std::future<OrvWriteResult>> retried;
    for (const auto& putBack : putBacks) retried.push_back(retry(putBack.opId));
    ASSERT_TRUE(eventually([&] { return reading.load() == 6; }));

    auto operation = rename("req-beside-retries");
    auto future = dispatch(operation);
    ack(operation, 16);
    EXPECT_EQ(outcome(future).receipt(), (OrvWriteReceipt{operation.opId, 16}));

    answer.count_down();
    ASSERT_TRUE(eventuallySettled([&] { return dispatched().size() == 7; }));
    for (std::size_t i = 0; i < putBacks.size(); ++i) ack(putBacks[i], 20 + static_cast<int>(i));
    for (auto& result : retried) EXPECT_TRUE(outcome(result).isSuccess());
}

// The save base of a file that changed online maps the file manager's revision back to the
// version it was made from, with the tree's own content revisions.
TEST_F(FeedWrites, ASaveBaseMapsTheFileManagersRevisionThroughTheTreesContentRevisions) {
    connect({{"durableAttachmentWrites", 1}});
    const std::string former = "0b000000-0000-4000-8000-000000000001";
    const std::string current = "0b000000-0000-4000-8000-000000000002";
    const auto revision = OrvItemIdentity::contentRevision(former);
    auto base = feed->recordSaveBase("save:1", kAttachment, revision, revision,
                                     OrvItemIdentity::contentRevision(current), current, {current, former});
    EXPECT_EQ(base, former);
}

TEST_F(FeedWrites, ADroppedSocketLeavesInFlightWritesUnknownAndDismissalChecksTheAttempts) {
    connect();
    auto operation = rename("req-drop");
    auto future = dispatch(operation);
    dropAndReconnect(10);
    EXPECT_EQ(outcome(future).error(), OrvWriteError::outcomeUnknown(operation.opId));
    EXPECT_TRUE(feed->isUnsettled("req-drop"));

    // Without `recovering`, the remembered unknown outcome answers; nothing is sent.
    auto remembered = dispatch(operation);
    EXPECT_EQ(outcome(remembered).error(), OrvWriteError::outcomeUnknown(operation.opId));
    EXPECT_TRUE(dispatched().empty());

    // Sent again after the reconnect, and lost again.
    auto resent = dispatch(operation, true);
    ASSERT_EQ(dispatched().size(), 1u);
    EXPECT_EQ(socket()->sent().back(), operation.message);
    dropAndReconnect(10);
    EXPECT_EQ(outcome(resent).error(), OrvWriteError::outcomeUnknown(operation.opId));

    auto stale = dismiss(operation.opId, 1);  // the user saw an earlier attempt count: nothing is closed
    EXPECT_EQ(stale, Answer(false));
    EXPECT_TRUE(feed->isUnsettled("req-drop"));
    auto current = dismiss(operation.opId, 2);
    EXPECT_EQ(current, Answer(true));
    EXPECT_FALSE(feed->isUnsettled("req-drop"));

    // The tracker forgot it: a dispatch is answered from the journal's closed record.
    auto closed = dispatch(operation, true);
    EXPECT_EQ(outcome(closed).error().kind(), Kind::notApplied);
    EXPECT_TRUE(dispatched().empty());
}

TEST_F(FeedWrites, ARetriedPutBackIsResentUnlessItsItemWasDeletedAgain) {
    const std::string deletedAt = "2026-03-01T09:15:02.123Z";
    struct Case {
        const char* name;
        std::function<OrvTrashRows(const std::string& id)> trash;
        std::optional<std::string> refusal;  // none: resent
    };
    const std::vector<Case> cases = {
        {"not in Recently Deleted", [](const std::string&) { return OrvTrashRows{}; }, std::nullopt},
        {"still deleted by the same deletion",
         [&](const std::string& id) {
             return OrvTrashRows({OrvTrashedFile{id, kFolder, std::nullopt, "a.txt", 1, "upload", deletedAt}}, {});
         },
         std::nullopt},
        {"deleted again",
         [](const std::string& id) {
             return OrvTrashRows({OrvTrashedFile{id, kFolder, std::nullopt, "a.txt", 1, "upload",
                                                 "2026-03-02T10:00:00.000Z"}},
                                 {});
         },
         "This item was deleted again after this Put Back was sent, so it is not resent. Put it back from Recently "
         "Deleted instead."},
        {"Recently Deleted unreadable",
         [](const std::string&) -> OrvTrashRows { throw OrvFeedAuth::Error(OrvFeedAuth::Error::Kind::http, "http 503"); },
         "Orvale couldn't read Recently Deleted to check this Put Back. Try again in a moment."},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reconnectAfresh({{"durableAttachmentWrites", 1}});
        const std::string id = "0a000000-0000-4000-8000-00000000010" + std::to_string(row++);
        const std::string identity =
            "attachment-restore:" + OrvText::sha256Hex(json::canonical(Json{{"deletedAt", deletedAt}, {"id", id}}));
        auto operation = feed->prepareAttachmentMutation(
            OrvAttachmentMutation{OrvAttachmentMutation::Restore{*OrvUUID::parse(id), deletedAt}}, identity);
        auto first = dispatch(operation);
        dropAndReconnect(10);
        ASSERT_EQ(outcome(first).error(), OrvWriteError::outcomeUnknown(operation.opId));

        auth->answerTrash([&] { return c.trash(id); });
        auto retried = retry(operation.opId);
        if (!c.refusal) {
            ASSERT_TRUE(eventuallySettled([&] { return dispatched().size() == 1; }));
            ack(operation, 20);
            EXPECT_EQ(outcome(retried).receipt(), (OrvWriteReceipt{operation.opId, 20}));
            continue;
        }
        EXPECT_EQ(outcome(retried).error(), OrvWriteError::notSent(*c.refusal));
        settle();
        EXPECT_TRUE(dispatched().empty());
        // Only a Put Back marked superseded may be dismissed after a single attempt.
        EXPECT_EQ(dismiss(operation.opId, 1), Answer(std::string(c.name) == "deleted again"));
    }
}

TEST_F(FeedWrites, ARetryOfAWriteTheJournalDoesNotKnowIsNotSent) {
    connect();
    auto retried = retry("00000000-0000-4000-8000-00000000beef");
    EXPECT_EQ(outcome(retried).error(), OrvWriteError::notSent("This change cannot be checked, so it is not resent"));
    EXPECT_TRUE(dispatched().empty());
}

TEST_F(FeedWrites, DocumentEditingGoesThroughOneTransportMadeOnFirstNeed) {
    constexpr const char* kDocument = "0d000000-0000-4000-8000-000000000001";
    auto session = std::make_shared<FakeDocumentSession>([this]() -> std::optional<std::string> {
        auto stored = auth->session();
        return stored ? std::optional(stored->userId) : std::nullopt;
    });
    OrvDocumentEditBase current;
    current.title = "Plan";
    current.updatedAt = "2024-01-02T03:04:05Z";
    current.baseContentRev = 7;
    current.baseToken = "token";
    current.markdown = "# Plan\n";
    session->setDocument(kDocument, current);
    std::vector<std::filesystem::path> opened;
    environment.documentEdits = [&](const std::filesystem::path& file, const std::string& account,
                                    const std::string& space) {
        opened.push_back(file);
        EXPECT_EQ(account, kUser);
        EXPECT_EQ(space, kSpace);
        return std::make_shared<OrvDocumentEditTransport>(session, account, space,
                                                          std::make_unique<OrvDocumentEditJournal>(file, account, space));
    };
    const auto journalFile = OrvDocumentEditJournal::fileURL(folder.path(), kUser, kSpace);
    makeFeed();
    EXPECT_THROW(feed->exportEditBase(kDocument), OrvFeedError);  // no account user before connecting
    EXPECT_TRUE(opened.empty());

    connect();
    // A journal that does not open keeps no transport: the next call opens it again.
    std::filesystem::create_directories(journalFile.parent_path());
    platform::AtomicFile::write(journalFile, "not a journal");
    EXPECT_THROW(feed->exportEditBase(kDocument), json::DecodeError);
    EXPECT_EQ(platform::AtomicFile::read(journalFile), "not a journal");
    std::filesystem::remove(journalFile);
    const OrvDocumentEditBase base = feed->exportEditBase(kDocument);
    EXPECT_EQ(base.docId, kDocument);
    ASSERT_EQ(opened, (std::vector<std::filesystem::path>{journalFile, journalFile}));

    feed->verifyEditBase(base, 7);
    EXPECT_EQ(feed->prepareDocumentSave(kDocument, 7).finderContentRevision, 7);
    auto transport = feed->documentEditTransport();
    const auto request = transport->journal().prepareSave("doc-save:1", kDocument, base.journalKey(), "# Plan!\n");
    EXPECT_EQ(feed->sendDocumentSave(request).docId, kDocument);
    EXPECT_EQ(session->calls(), (std::vector<std::string>{"export " + std::string(kDocument), "save " + request.saveId}));
    const auto record = [&] {
        std::lock_guard lock(transport->journal().lock);
        return transport->journal().disk().saves.begin()->second;
    }();
    EXPECT_EQ(record.state, OrvDocumentEditJournal::State::completed);
    feed->clearDocumentSave(record);
    EXPECT_TRUE(OrvDocumentEditJournal(journalFile, kUser, kSpace).disk().saves.empty());

    // Another signed-in user: the transport is not handed out, and nothing reaches the service.
    auth->signIn(kOtherUser);
    EXPECT_THROW(feed->exportEditBase(kDocument), OrvFeedError);
    EXPECT_THROW(feed->verifyEditBase(base, 8), OrvFeedError);
    EXPECT_EQ(session->calls().size(), 2u);
}

}  // namespace
