// The feed's write path over a fake socket and a manual clock, with the real journal in a test
// folder: the gates before the journal, dispatch, the server's replies, the wait for the
// confirming snapshot, and dismissal.
#include "tests/feed/FeedHarness.h"

#include "Server/journal/OrvFolderMutation.h"
#include "Server/journal/OrvUUID.h"

#include <future>
#include <thread>

using namespace feedtest;
using json::Json;
using Kind = OrvWriteError::Kind;

namespace {

constexpr const char* kFolder = "0f000000-0000-4000-8000-000000000001";

class FeedWrites : public FeedHarness {
protected:
    // Opens the socket, greets with `capabilities` and takes a first snapshot at 10.
    void connect(Json capabilities = {{"durableFileWrites", 1}}) {
        startFeed();
        socket()->open();
        Json welcome = {{"type", "welcome"}, {"currentSyncId", 10}};
        for (auto& [key, value] : capabilities.items()) welcome[key] = value;
        deliver(welcome);
        deliver(snapshot(10));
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
    static OrvWriteResult outcome(std::future<OrvWriteResult>& future) {
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            throw std::runtime_error("no write outcome");
        return future.get();
    }
    static bool settled(std::future<OrvWriteResult>& future) {
        return future.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready;
    }
    std::vector<Json> ops() const { return sentOfType("op"); }
    // Runs the feed's queue until `condition` holds (work queued by another thread), or 20 s pass.
    template <class F>
    bool eventuallySent(F&& condition) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            settle();
            if (condition()) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Drops the socket, reconnects after the back-off and takes a snapshot at `syncId`.
    void dropAndReconnect(std::int64_t syncId) {
        socket()->complete(std::string("network down"));
        settle();
        advance(environment.timings.backoffStart);
        socket()->open();
        deliver({{"type", "welcome"}, {"currentSyncId", syncId}, {"durableFileWrites", 1}});
        deliver(snapshot(syncId));
    }
};

TEST_F(FeedWrites, GatesAnswerBeforeAnythingIsSent) {
    startFeed();
    auto operation = rename("req-offline");
    auto offline = dispatch(operation);  // the socket is not open yet
    EXPECT_EQ(outcome(offline).error(), OrvWriteError::deferred("The space is offline or signed out"));

    socket()->open();
    deliver({{"type", "welcome"}, {"currentSyncId", 0}});  // no durable writes granted
    auto refused = dispatch(operation);
    EXPECT_EQ(outcome(refused).error(), OrvWriteError::deferred("This server does not yet support safe Finder writes"));
    EXPECT_TRUE(ops().empty());

    auto other = operation;
    other.spaceId = kOtherUser;
    auto foreign = dispatch(other);
    EXPECT_EQ(outcome(foreign).error(), OrvWriteError::notSent("The operation belongs to a different space"));

    EXPECT_THROW(rename(std::string(2049, 'r')), OrvWriteError);
    EXPECT_NO_THROW(rename(std::string(2048, 'r')));
}

TEST_F(FeedWrites, AnAckSettlesEveryJoinedCallerWithTheSyncId) {
    connect();
    auto operation = rename("req-1");
    auto first = dispatch(operation);
    auto second = dispatch(operation);  // the same write again while it is in flight joins it
    ASSERT_EQ(ops().size(), 1u);
    EXPECT_EQ(socket()->sent().back(), operation.message);

    // Replies that settle nothing: a stray opId, sync ids that are no whole number in 0...2^53-1.
    deliver({{"type", "ack"}, {"opId", "00000000-0000-4000-8000-00000000dead"}, {"syncId", 11}});
    for (const Json& bad : {Json(9007199254740992.0), Json(1.5), Json(-1), Json("11")})
        deliver({{"type", "ack"}, {"opId", operation.opId}, {"syncId", bad}});
    EXPECT_FALSE(settled(first));

    deliver({{"type", "ack"}, {"opId", operation.opId}, {"syncId", 11}});
    auto result = outcome(first);
    ASSERT_TRUE(result.isSuccess());
    EXPECT_EQ(result.receipt().syncId, 11);
    EXPECT_EQ(outcome(second), result);
    EXPECT_EQ(feed->acknowledgedReceipt("req-1")->syncId, 11);

    // Sent again once settled, the journal answers from its record without sending.
    auto again = dispatch(operation);
    EXPECT_EQ(outcome(again), result);
    EXPECT_EQ(ops().size(), 1u);
}

TEST_F(FeedWrites, ErrVerdictsFollowTheGrantedCapabilities) {
    const std::string longReason(400, 'x');
    struct Case {
        const char* name;
        Json capabilities;
        Json reply;  // opId added
        OrvWriteError::Kind kind;
        std::optional<std::string> reason;
    };
    const std::vector<Case> cases = {
        {"not applied with verdicts", {{"durableWriteVerdicts", 1}},
         {{"code", "write_not_applied"}, {"message", longReason}}, Kind::notApplied, std::string(300, 'x')},
        {"not applied without verdicts", Json::object(), {{"code", "write_not_applied"}, {"message", "no"}},
         Kind::outcomeUnknown, std::nullopt},
        {"not applied without text", {{"durableWriteVerdicts", 1}}, {{"code", "write_not_applied"}},
         Kind::outcomeUnknown, std::nullopt},
        {"stale base without an expectation", {{"metadataCompareAndSwap", 1}},
         {{"code", "write_stale_base"}, {"message", "moved"}}, Kind::outcomeUnknown, std::nullopt},
        {"forbidden", Json::object(), {{"code", "forbidden"}}, Kind::rejected, std::nullopt},
        {"unknown code", Json::object(), {{"code", "server_on_fire"}, {"message", "?"}}, Kind::outcomeUnknown,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json capabilities = c.capabilities;
        capabilities["durableFileWrites"] = 1;
        connect(capabilities);
        auto operation = rename(std::string("req-") + c.name);
        auto future = dispatch(operation);
        Json reply = c.reply;
        reply["type"] = "err";
        reply["opId"] = operation.opId;
        deliver(reply);
        auto result = outcome(future);
        ASSERT_FALSE(result.isSuccess());
        EXPECT_EQ(result.error().kind(), c.kind) << result.error().description();
        if (c.kind == Kind::notApplied) {
            EXPECT_EQ(result.error().reason(), c.reason);
        }
        feed->stop();
        feed->drainForTesting();
        feed.reset();
    }
}

TEST_F(FeedWrites, DispatchAndWaitReturnsOnceASnapshotShowsTheWrite) {
    connect();
    auto operation = rename("req-wait");
    auto waiter = std::async(std::launch::async, [&] { return feed->dispatchAndWait(operation, false); });
    ASSERT_TRUE(eventuallySent([&] { return ops().size() == 1; }));
    const auto hellos = sentOfType("hello").size();
    deliver({{"type", "ack"}, {"opId", operation.opId}, {"syncId", 12}});
    // The wait asks for a snapshot at or past the write's sync id.
    ASSERT_TRUE(eventuallySent([&] { return sentOfType("hello").size() > hellos; }));
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    deliver(snapshot(12));
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 12);
}

TEST_F(FeedWrites, ATimedOutWaiterLeavesAndTheLateReplyFindsNothingToSettle) {
    connect();
    auto operation = rename("req-late");
    auto waiter = std::async(std::launch::async, [&] { return feed->dispatchAndWait(operation, false); });
    ASSERT_TRUE(eventuallySent([&] { return ops().size() == 1; }));
    advance(environment.timings.writeTimeout + environment.timings.writeWaitGrace);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    try {
        waiter.get();
        ADD_FAILURE() << "the wait returned";
    } catch (const OrvWriteError& error) {
        EXPECT_EQ(error.kind(), Kind::outcomeUnknown);
    }
    deliver({{"type", "ack"}, {"opId", operation.opId}, {"syncId", 13}});  // late: nothing waits
    EXPECT_TRUE(feed->isUnsettled("req-late"));
}

TEST_F(FeedWrites, ADroppedSocketLeavesInFlightWritesUnknownAndDismissalChecksTheAttempts) {
    connect();
    auto operation = rename("req-drop");
    auto future = dispatch(operation);
    dropAndReconnect(10);
    auto result = outcome(future);
    ASSERT_FALSE(result.isSuccess());
    EXPECT_EQ(result.error().kind(), Kind::outcomeUnknown);
    EXPECT_TRUE(feed->isUnsettled("req-drop"));

    // Sent again after the reconnect, and lost again.
    auto resent = dispatch(operation, true);
    EXPECT_EQ(ops().size(), 1u);
    EXPECT_EQ(socket()->sent().back(), operation.message);
    dropAndReconnect(10);
    EXPECT_EQ(outcome(resent).error().kind(), Kind::outcomeUnknown);

    auto dismiss = [&](std::int64_t attempts) {
        auto promise = std::make_shared<std::promise<std::variant<bool, OrvWriteError>>>();
        feed->dismissWrite(operation.opId, attempts,
                           [promise](std::variant<bool, OrvWriteError> answer) { promise->set_value(answer); });
        settle();
        auto answer = promise->get_future();
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return answer.get();
    };
    auto stale = dismiss(1);  // the user saw an earlier attempt count: nothing is closed
    ASSERT_TRUE(std::holds_alternative<bool>(stale));
    EXPECT_FALSE(std::get<bool>(stale));
    EXPECT_TRUE(feed->isUnsettled("req-drop"));
    auto current = dismiss(2);
    ASSERT_TRUE(std::holds_alternative<bool>(current));
    EXPECT_TRUE(std::get<bool>(current));
    EXPECT_FALSE(feed->isUnsettled("req-drop"));
}

}  // namespace
