#include "tests/feed/FeedHarness.h"

#include "Server/feed/OrvFrameLog.h"

#include "platform/Log.h"
#include "tests/support/Eventually.h"

#include <future>

using namespace feedtest;
using json::Json;

using FeedConnection = FeedHarness;

namespace {

// What another process leaves in the keychain: nobody signed in, or another user.
struct ChangeElsewhere {
    const char* what;
    std::optional<OrvFeedAuth::Session> elsewhere;
};
const ChangeElsewhere changesElsewhere[] = {{"signed out", std::nullopt},
                                            {"another user", OrvFeedAuth::Session{"token-2", kOtherUser}}};

}  // namespace

TEST_F(FeedConnection, ConnectsToTheSpaceWithItsOwnClientIdAndSaysHello) {
    startFeed();
    ASSERT_EQ(sockets.count(), 1u);
    EXPECT_EQ(socket()->request().url,
              "wss://sync.example.test:8443/space/" + std::string(kSpace) + "?clientId=" + feed->clientId());
    EXPECT_EQ(socket()->header("Authorization"), "Bearer token-1");
    EXPECT_EQ(socket()->header("Origin"), "https://app.example.test");
    EXPECT_EQ(lastHello(), (Json{{"type", "hello"}, {"clientId", feed->clientId()}, {"lastSyncId", 0}}));
    EXPECT_EQ(feed->clientId().size(), 36u);
    EXPECT_THROW(feed->rows(false), OrvFeedError);

    feed->start();  // a second start opens nothing
    settle();
    EXPECT_EQ(sockets.count(), 1u);

    // After a snapshot and a drop, the reconnect resumes from the cursor.
    socket()->open();
    deliver(snapshot(57, {{"episodes", {project("p")}}}));
    EXPECT_EQ(feed->rows(false).syncId, 57);
    socket()->complete(std::string("network down"));
    settle();
    EXPECT_EQ(socket()->closedWith(), 1001);
    advance(1);
    ASSERT_EQ(sockets.count(), 2u);
    EXPECT_EQ(lastHello()["lastSyncId"], 57);
    EXPECT_NE(resumeLog().find("\thelloN\t57\t"), std::string::npos);
}

TEST_F(FeedConnection, RefusesEndpointsThatWouldSendTheTokenInTheClear) {
    EXPECT_EQ(OrvSyncFeed::socketURL("ws://127.0.0.1:9/x", kSpace, "c"),
              "ws://127.0.0.1:9/space/" + std::string(kSpace) + "?clientId=c");
    EXPECT_TRUE(OrvSyncFeed::socketURL("ws://[::1]:9", kSpace, "c"));
    EXPECT_TRUE(OrvSyncFeed::socketURL("WSS://Sync.Example", kSpace, "c"));
    for (const char* bad : {"ws://sync.example.test", "http://127.0.0.1", "wss://", "wss://user@host", "sync"})
        EXPECT_FALSE(OrvSyncFeed::socketURL(bad, kSpace, "c")) << bad;
    EXPECT_FALSE(OrvSyncFeed::socketURL("wss://host", "../x", "c"));

    platform::LogCapture log;
    environment.syncURL = "ws://sync.example.test";
    startFeed();
    EXPECT_EQ(sockets.count(), 0u);
    EXPECT_TRUE(feed->isSignedOut());
    EXPECT_TRUE(log.contains("cannot connect"));
    advance(60);
    EXPECT_EQ(sockets.count(), 0u);  // no reconnect
}

TEST_F(FeedConnection, WelcomeCapabilitiesAreTheNumberOne) {
    startFeed();
    socket()->open();
    const Json values[] = {1, 1.0, true, "1", 2};
    const bool granted[] = {true, true, false, false, false};
    for (std::size_t i = 0; i < std::size(values); ++i) {
        deliver({{"type", "welcome"}, {"currentSyncId", 0}, {"durableFileWrites", values[i]}});
        EXPECT_EQ(feed->capabilitiesForTesting().durableFileWrites, granted[i]) << values[i].dump();
    }
    deliver({{"type", "welcome"}, {"currentSyncId", 0}, {"durableFileWrites", 1}});
    platform::LogCapture log;
    deliver({{"type", "welcome"}, {"currentSyncId", "5"}});
    EXPECT_FALSE(feed->capabilitiesForTesting().durableFileWrites);
    EXPECT_TRUE(log.contains("welcome without an integer currentSyncId — contract drift?"));
}

TEST_F(FeedConnection, AWelcomeBelowTheCursorResets) {
    startFeed();
    socket()->open();
    deliver(snapshot(80));
    deliver({{"type", "welcome"}, {"currentSyncId", 50}});
    EXPECT_EQ(lastHello()["lastSyncId"], 0);
    EXPECT_FALSE(feed->cursorForTesting().cursor.has_value());
    EXPECT_NE(resumeLog().find("\treset\t80\t50\t-\t0\t0\t0\t"), std::string::npos);
}

TEST_F(FeedConnection, PingsAnsweredAndFramesThatDoNotParse) {
    startFeed();
    socket()->open();
    deliver({{"type", "ping"}});
    deliver({{"type", "ping"}, {"ts", 12.5}});
    auto pongs = sentOfType("pong");
    ASSERT_EQ(pongs.size(), 2u);
    EXPECT_EQ(pongs[0]["ts"], 0);
    EXPECT_EQ(pongs[1]["ts"], 12.5);

    platform::LogCapture log;
    socket()->deliver("[1,2]");
    socket()->deliver("not json");
    socket()->deliver("\xff\xfe", true);
    deliver({{"type", "presence"}});
    deliver({{"type", "hello"}});
    EXPECT_TRUE(log.contains("unparsable frame (5 bytes)"));
    EXPECT_TRUE(log.contains("unparsable frame (8 bytes)"));
    EXPECT_FALSE(log.contains("presence"));
    EXPECT_TRUE(log.contains("ignoring hello"));
    EXPECT_EQ(socket()->closedWith(), std::nullopt);
}

TEST_F(FeedConnection, KeepaliveTearsDownASilentSocket) {
    startFeed();
    socket()->open();
    deliver(snapshot(3));
    advance(25);
    ASSERT_EQ(sentOfType("ping").size(), 1u);
    EXPECT_EQ(sentOfType("ping")[0], (Json{{"type", "ping"}}));
    advance(9);
    deliver({{"type", "whatever"}});  // any frame counts
    advance(1);
    EXPECT_EQ(socket()->closedWith(), std::nullopt);
    advance(15);  // the next tick pings again
    EXPECT_EQ(sentOfType("ping").size(), 2u);
    advance(10);
    EXPECT_EQ(socket()->closedWith(), 1001);
}

TEST_F(FeedConnection, NoPingWhileASnapshotIsOnItsWayThenPingsResume) {
    startFeed();
    socket()->open();
    advance(50);
    EXPECT_TRUE(sentOfType("ping").empty());
    EXPECT_EQ(socket()->closedWith(), std::nullopt);
    deliver(snapshot(3));
    advance(25);
    EXPECT_EQ(sentOfType("ping").size(), 1u);
}

TEST_F(FeedConnection, ReconnectBacksOffUpToThirtySeconds) {
    startFeed();
    std::vector<double> delays;
    for (double expected : {1.0, 2.0, 4.0, 8.0, 16.0, 30.0, 30.0}) {
        const auto before = sockets.count();
        socket()->complete(std::nullopt);
        settle();
        advance(expected - 0.5);
        EXPECT_EQ(sockets.count(), before) << expected;
        advance(0.5);
        EXPECT_EQ(sockets.count(), before + 1) << expected;
    }
    // An upgrade that the server follows with something other than a welcome does not start the
    // back-off afresh: a server that accepts and then breaks the protocol is asked ever less often.
    for (const std::string& instead : {std::string("not json"), std::string(R"({"type":"welcome"})"),
                                       std::string(R"({"type":"welcome","currentSyncId":"1"})")}) {
        SCOPED_TRACE(instead);
        const auto before = sockets.count();
        socket()->open();
        socket()->deliver(instead);
        socket()->peerClose(1011, "");
        settle();
        advance(29.5);
        EXPECT_EQ(sockets.count(), before);
        advance(0.5);
        EXPECT_EQ(sockets.count(), before + 1);
    }
    // An accepted welcome does.
    socket()->open();
    deliver({{"type", "welcome"}, {"currentSyncId", 0}});
    socket()->peerClose(1011, "");
    settle();
    advance(1);
    EXPECT_EQ(sockets.count(), 12u);
}

TEST_F(FeedConnection, RevocationIsForGood) {
    std::optional<platform::Notification> revoked;
    auto token = notifications.addObserver(OrvSyncFeed::membershipRevoked, std::nullopt,
                                           [&](const platform::Notification& n) { revoked = n; });
    startFeed();
    socket()->open();
    deliver(snapshot(5));
    socket()->peerClose(4001, "removed from space");
    settle();
    ASSERT_TRUE(revoked);
    EXPECT_EQ(std::any_cast<OrvSyncFeed::RevokedInfo>(revoked->payload).spaceId, kSpace);
    EXPECT_TRUE(feed->isRevoked());
    try {
        feed->rows(false);
        FAIL();
    } catch (const OrvFeedError& error) {
        EXPECT_EQ(error, OrvFeedError::unavailable("membership revoked"));
    }
    advance(120);
    EXPECT_EQ(sockets.count(), 1u);
    feed->requestSnapshot();
    settle();
    EXPECT_NE(resumeLog().find("\trevoked\t-\t-\t-\t-\t-\t-\t-\tclosed 4001 removed from space\n"), std::string::npos);
}

TEST_F(FeedConnection, ALate4001OfTheRetiredSocketStillRevokes) {
    startFeed();
    auto first = socket();
    first->peerClose(1006, "");
    settle();
    first->peerClose(4001, "");
    settle();
    EXPECT_TRUE(feed->isRevoked());
    advance(5);
    EXPECT_EQ(sockets.count(), 1u);
}

TEST_F(FeedConnection, AStaleReceiveFailureIsIgnored) {
    startFeed();
    auto first = socket();
    first->complete(std::nullopt);
    settle();
    advance(1);
    first->failReceive("gone", 4001);
    settle();
    EXPECT_FALSE(feed->isRevoked());
}

TEST_F(FeedConnection, FollowsTheSession) {
    int changes = 0;
    makeFeed();
    feed->setOnChange([&] { ++changes; });
    startFeed();
    socket()->open();
    deliver(snapshot(5));
    const int before = changes;

    auth->signOut();
    notifications.post(OrvSyncFeed::sessionDidChange);
    settle();
    EXPECT_TRUE(feed->isSignedOut());
    EXPECT_EQ(socket()->closedWith(), 1001);
    EXPECT_GT(changes, before);
    EXPECT_THROW(feed->rows(false), OrvFeedError);

    auth->signIn(kOtherUser);
    notifications.post(OrvSyncFeed::sessionDidChange);
    settle();
    EXPECT_EQ(sockets.count(), 1u);
    EXPECT_TRUE(feed->isSignedOut());

    auth->signIn(kUser);
    notifications.post(OrvSyncFeed::sessionDidChange);
    settle();
    EXPECT_EQ(sockets.count(), 2u);
    EXPECT_FALSE(feed->isSignedOut());
}

// A sign-out or another user's sign-in made by another process is read from the keychain when the
// feed connects again: no socket is opened with the old token, the feed is signed out and stays so
// (no retries); the frames of the open socket read no keychain. Signed in again as its user, the
// session change connects it with the new token.
TEST_F(FeedConnection, ASessionChangeMadeElsewhereIsReadAtTheNextConnect) {
    for (const auto& c : changesElsewhere) {
        SCOPED_TRACE(c.what);
        openIdleFeed();
        const int reads = auth->keychainReads();
        EXPECT_GE(reads, 1);  // the connect read it
        for (int i = 0; i < 5; ++i) deliver({{"type", "pong"}});
        EXPECT_EQ(auth->keychainReads(), reads);

        auth->changeElsewhere(c.elsewhere);
        const auto opened = sockets.count();
        socket()->peerClose(1011, "");
        settle();
        advance(1);
        EXPECT_EQ(sockets.count(), opened);
        EXPECT_TRUE(feed->isSignedOut());
        EXPECT_EQ(auth->keychainReads(), reads + 1);
        advance(300);
        EXPECT_EQ(sockets.count(), opened);

        auth->signIn(kUser, "token-3");
        notifications.post(OrvSyncFeed::sessionDidChange);
        settle();
        ASSERT_EQ(sockets.count(), opened + 1);
        EXPECT_EQ(socket()->header("Authorization"), "Bearer token-3");
        EXPECT_FALSE(feed->isSignedOut());
        feed->stop();
        feed->drainForTesting();
        feed.reset();
    }
}

// While the socket stays open and idle, the keychain is looked at every sessionCheckInterval: a
// sign-out or another user's sign-in made by another process closes the socket within one
// interval, signs the feed out and opens no other. With nothing changed the socket stays open.
TEST_F(FeedConnection, AnOpenSocketNoticesASessionChangeMadeElsewhereWithinOneCheckInterval) {
    const double interval = OrvSyncFeed::Timings{}.sessionCheckInterval;
    ASSERT_LE(interval, 5);
    for (const auto& c : changesElsewhere) {
        SCOPED_TRACE(c.what);
        openIdleFeed();
        const auto open = socket();
        const auto opened = sockets.count();
        int reads = auth->keychainReads();
        for (int i = 0; i < 3; ++i) {
            advance(interval);
            EXPECT_EQ(auth->keychainReads(), ++reads);  // one look per interval
        }
        EXPECT_FALSE(open->closedWith());
        EXPECT_FALSE(feed->isSignedOut());

        auth->changeElsewhere(c.elsewhere);
        advance(interval - 0.5);
        EXPECT_FALSE(open->closedWith());
        advance(0.5);
        EXPECT_TRUE(open->closedWith());
        EXPECT_TRUE(feed->isSignedOut());
        reads = auth->keychainReads();
        advance(300);
        EXPECT_EQ(sockets.count(), opened);  // no reconnect with the old token
        EXPECT_EQ(auth->keychainReads(), reads);  // and no more looks with the socket closed
        feed->stop();
        feed->drainForTesting();
        feed.reset();
    }
}

TEST_F(FeedConnection, AuthenticationFailuresSignOutOrBackOff) {
    auth->failValid(OrvFeedAuth::Error(OrvFeedAuth::Error::Kind::transport, "offline"));
    startFeed();
    EXPECT_EQ(sockets.count(), 0u);
    EXPECT_FALSE(feed->isSignedOut());
    auth->signIn(kUser);
    advance(1);
    EXPECT_EQ(sockets.count(), 1u);
}

// A 401 to the upgrade means the service no longer takes the token: the feed renews once and
// reconnects with the new token at once, resuming from its cursor. A renewed token refused again
// is not renewed again; a refused renewal signs the feed out.
TEST_F(FeedConnection, AnUnauthorizedUpgradeRenewsOnceAndReconnectsAtOnce) {
    int grants = 0;
    auth->answerRenewal([&](const std::string&) {
        ++grants;
        auth->signIn(kUser, "token-" + std::to_string(grants + 1));
        return OrvFeedAuth::Session{"token-" + std::to_string(grants + 1), kUser};
    });
    startFeed();
    socket()->open();
    deliver(snapshot(57));
    socket()->complete(std::string("network down"));
    settle();
    advance(1);
    ASSERT_EQ(sockets.count(), 2u);

    socket()->refuseUpgrade(401);
    settle();
    EXPECT_EQ(auth->renewals, std::vector<std::string>{"token-1"});
    ASSERT_EQ(sockets.count(), 3u);  // no back-off wait
    EXPECT_EQ(socket()->header("Authorization"), "Bearer token-2");
    EXPECT_EQ(lastHello()["lastSyncId"], 57);
    EXPECT_FALSE(feed->isSignedOut());

    // The renewed token refused again: back-off, no second grant.
    socket()->refuseUpgrade(401);
    settle();
    EXPECT_EQ(grants, 1);
    EXPECT_EQ(sockets.count(), 3u);
    advance(2);
    ASSERT_EQ(sockets.count(), 4u);
    EXPECT_EQ(socket()->header("Authorization"), "Bearer token-2");

    // Once a socket opened (and its welcome started the back-off afresh), a later refusal renews again.
    socket()->open();
    deliver({{"type", "welcome"}, {"currentSyncId", 57}});
    socket()->complete(std::string("network down"));
    settle();
    advance(1);
    socket()->refuseUpgrade(401);
    settle();
    EXPECT_EQ(grants, 2);
    EXPECT_EQ(socket()->header("Authorization"), "Bearer token-3");

    // Other refusals of the upgrade are ordinary failures.
    socket()->refuseUpgrade(503);
    settle();
    EXPECT_EQ(grants, 2);
}

TEST_F(FeedConnection, ARefusedRenewalAfterAnUnauthorizedUpgradeSignsTheFeedOut) {
    int changes = 0;
    makeFeed();
    feed->setOnChange([&] { ++changes; });
    auth->answerRenewal([&](const std::string&) -> OrvFeedAuth::Session {
        auth->signOut();
        throw OrvFeedAuth::Error(OrvFeedAuth::Error::Kind::sessionRevoked, "session revoked \u2014 sign in again");
    });
    platform::LogCapture log;
    startFeed();
    socket()->refuseUpgrade(401);
    settle();
    EXPECT_TRUE(feed->isSignedOut());
    EXPECT_GT(changes, 0);
    EXPECT_TRUE(log.contains("cannot connect \u2014 session revoked"));
    advance(120);
    EXPECT_EQ(sockets.count(), 1u);  // no reconnect until the session changes
    EXPECT_THROW(feed->rows(false), OrvFeedError);

    // A renewal that fails otherwise backs off.
    auth->signIn(kUser);
    auth->answerRenewal([](const std::string&) -> OrvFeedAuth::Session {
        throw OrvFeedAuth::Error(OrvFeedAuth::Error::Kind::transport, "transport: offline");
    });
    notifications.post(OrvSyncFeed::sessionDidChange);
    settle();
    ASSERT_EQ(sockets.count(), 2u);
    socket()->refuseUpgrade(401);
    settle();
    EXPECT_FALSE(feed->isSignedOut());
    EXPECT_EQ(sockets.count(), 2u);
    advance(1);
    EXPECT_EQ(sockets.count(), 3u);
}

TEST_F(FeedConnection, StopIsTerminal) {
    makeFeed();
    feed->stop();
    settle();
    feed->start();
    settle();
    EXPECT_EQ(sockets.count(), 0u);
    EXPECT_THROW(feed->rows(false), OrvFeedError);
}

// Stop has run when it returns: a connect waiting for the session finishes first and the socket it
// opened is closed. Afterwards that socket's late events, the feed's timers and session changes
// reach nothing, so the test's release of the feed is the last one.
// A frame that waits on the queue, or is being read, when a stop comes is left unread: a stop
// never waits for the rest of a snapshot of hundreds of megabytes, and nothing of it is applied.
TEST_F(FeedConnection, AStopLeavesAFrameBeingReadUnread) {
    platform::LogCapture log;
    startFeed();
    socket()->open();
    deliver({{"type", "welcome"}, {"currentSyncId", 5}});
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The frame is handled after a stop that came while it waited.
    feed->queue().async([this, released] {
        released.wait();
        feed->stop();
    });
    socket()->deliver(snapshot(5, {{"episodes", {project("p")}}}).dump());
    release.set_value();
    feed->drainForTesting();
    feed->drainForTesting();
    EXPECT_EQ(socket()->closedWith(), 1001);
    EXPECT_FALSE(log.contains("snapshot syncId 5"));
    EXPECT_FALSE(log.contains("unparsable"));
}

TEST_F(FeedConnection, StopWaitsForAConnectInProgressAndThenOnlyTheOwnerHoldsTheFeed) {
    makeFeed();
    auth->hold();  // the connect waits in the session read, on the feed's queue
    feed->start();
    ASSERT_TRUE(testsupport::eventually([&] { return auth->isHolding(); }));
    auto stopping = std::async(std::launch::async, [&] {
        feed->stop();
        return sockets.count() == 1 && sockets.last()->closedWith() == 1001;  // as stop() returns
    });
    auth->release();
    ASSERT_EQ(stopping.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(stopping.get());

    auto closed = socket();
    closed->open();
    closed->deliver(Json{{"type", "welcome"}, {"currentSyncId", 1}}.dump());
    closed->complete(std::string("network down"));
    clock->advance(std::chrono::seconds(120));
    notifications.post(OrvSyncFeed::sessionDidChange);
    EXPECT_EQ(feed.use_count(), 1);
    std::weak_ptr<OrvSyncFeed> weak = feed;
    feed.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(sockets.count(), 1u);
}

TEST(FrameLog, AdmitsSoManyLinesOfAKindPerWindowAndCountsTheRest) {
    auto clock = std::make_shared<platform::ManualClock>();
    OrvFrameLog log(clock, {3, 60});
    std::int64_t leftOut = -1;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(log.admit("ignoring", leftOut));
        EXPECT_EQ(leftOut, 0);
    }
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(log.admit("ignoring", leftOut));
    EXPECT_TRUE(log.admit("unparsable frame", leftOut));  // kinds are counted apart
    clock->advance(std::chrono::seconds(59));
    EXPECT_FALSE(log.admit("ignoring", leftOut));
    clock->advance(std::chrono::seconds(1));
    EXPECT_TRUE(log.admit("ignoring", leftOut));
    EXPECT_EQ(leftOut, 6);
    EXPECT_TRUE(log.admit("ignoring", leftOut));
    EXPECT_EQ(leftOut, 0);

    // At most 200 bytes of the server's text, never half a character.
    EXPECT_EQ(OrvFrameLog::quote(std::string(200, 'x')), std::string(200, 'x'));
    EXPECT_EQ(OrvFrameLog::quote(std::string(201, 'x')), std::string(200, 'x') + "\u2026");
    const std::string accents = std::string(199, 'x') + "\xC3\xA9\xC3\xA9";  // the limit falls inside an é
    EXPECT_EQ(OrvFrameLog::quote(accents), std::string(199, 'x') + "\u2026");
}

// A server that floods the feed with frames it should never send fills no log: each kind of line
// is written a few times a minute, quotes at most 200 bytes, and says how many were left out.
TEST_F(FeedConnection, AFloodOfBadFramesWritesABoundedLog) {
    environment.timings.keepaliveInterval = 1000;  // no pings while the clock is moved on
    startFeed();
    socket()->open();
    deliver(snapshot(1));
    platform::LogCapture log;
    const std::string big(10000, 'z');
    for (int i = 0; i < 200; ++i) {
        socket()->deliver(Json{{"type", big + std::to_string(i)}}.dump());
        socket()->deliver("{" + big);
        socket()->deliver(Json{{"type", "err"}, {"code", big}, {"message", big}}.dump());
        socket()->deliver(Json{{"type", "welcome"}, {"currentSyncId", big}}.dump());
    }
    settle();
    std::size_t bytes = 0;
    for (const auto& record : log.records()) {
        bytes += record.message.size();
        EXPECT_LT(record.message.size(), 600u) << record.message.substr(0, 300);
    }
    EXPECT_LT(bytes, 4 * 10 * 600u);
    EXPECT_EQ(log.count("ignoring zzz"), 10u);
    EXPECT_EQ(log.count("unparsable frame"), 10u);
    EXPECT_EQ(log.count("server err"), 10u);
    EXPECT_EQ(log.count("contract drift"), 10u);

    advance(60);
    socket()->deliver(Json{{"type", "hola"}}.dump());
    settle();
    EXPECT_TRUE(log.contains("ignoring hola (190 more like it left out)"));
    EXPECT_EQ(socket()->closedWith(), std::nullopt);
}
