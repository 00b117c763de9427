// The session store and the auth readers, driven step by step with an in-memory keychain and
// manual clocks. Network cases run against the emulator in OrvAuthNetworkTests.
#include <gtest/gtest.h>

#include "Common/Json.h"
#include "Common/OrvUpload.h"
#include "Server/contract/OrvDocumentRead.h"
#include "Server/contract/OrvRows.h"
#include "Server/documents/OrvDocumentEdit.h"
#include "Server/session/OrvRecentFileActivity.h"
#include "platform/Base64.h"
#include "platform/HttpClient.h"
#include "Server/contract/OrvText.h"
#include "Server/session/OrvAuth.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Sleeper.h"
#include "tests/platform/TestFolder.h"
#include "tests/session/MemoryKeychain.h"
#include "tests/support/Eventually.h"

#include <fstream>
#include <future>
#include <vector>

using namespace std::chrono_literals;

namespace {

using json::Json;
using AuthError = OrvAuth::AuthError;

// The one item these tests plant, replace, remove and read back behind the session client's back.
// It has to name the same item the client uses: otherwise a planted session would not be found and
// the checks on what was written would look in the wrong place.
const platform::Keychain::Query sessionItem{"io.orvale.drive", "supabase-session", std::string(OrvDriveConfig::groupContainer)};

// Each harness has its own keychain, clocks and notification center, so tests share no state and
// time moves only when a test advances it. Member order matters: the client holds a plain pointer
// to the center and the token comes from it, so the center is declared before both and destroyed
// after them.
struct Harness {
    std::shared_ptr<sessiontest::MemoryKeychain> keychain = std::make_shared<sessiontest::MemoryKeychain>();
    std::shared_ptr<platform::ManualWallClock> wall = std::make_shared<platform::ManualWallClock>();
    std::shared_ptr<platform::ManualClock> mono = std::make_shared<platform::ManualClock>();
    platform::NotificationCenter center{std::nullopt};
    int changes = 0;
    // Counts every announced session change. The callback captures this, so a harness must stay
    // where it was built for as long as the token lives.
    platform::ObserverToken token =
        center.addObserver(std::string(OrvAuth::sessionDidChange), std::nullopt, [this](const auto&) { ++changes; });
    std::unique_ptr<OrvAuth> auth;

    // Without a container the client has no configuration to work with, and anything that would
    // need the service answers notConfigured instead of going out. Tests use that answer as proof
    // that a call got as far as needing the service.
    explicit Harness(std::optional<std::filesystem::path> container = std::nullopt) {
        OrvAuth::Options options;
        options.container = std::move(container);
        options.keychain = keychain;
        options.wallClock = wall;
        options.monotonicClock = mono;
        options.sleeper = std::make_shared<platform::RecordingSleeper>(mono);
        options.notificationCenter = &center;
        auth = std::make_unique<OrvAuth>(std::move(options));
    }

    // Tokens are derived from the user, so "u1" gives "access-u1" and "refresh-u1", and the expiry
    // counts from the manual wall clock. The user is moved last on purpose: a braced list is
    // evaluated left to right, so both tokens are built before the string is emptied.
    OrvAuth::Session session(std::string user, std::chrono::seconds left = 3600s) const {
        return {"access-" + user, "refresh-" + user, wall->now() + left, std::move(user), std::nullopt};
    }
};

// Runs the call and hands back the AuthError it threw, so a test can compare it as a value. If
// nothing is thrown the failure is already recorded, so the notSignedIn returned only to satisfy
// the signature cannot make a test that expects notSignedIn pass. Exceptions of another type go
// through to the test framework.
template <class F>
AuthError authErrorOf(F&& f) {
    try {
        f();
    } catch (const AuthError& e) {
        return e;
    }
    ADD_FAILURE() << "no AuthError";
    return AuthError::notSignedIn();
}

TEST(OrvAuthSession, SessionJSONRoundTripsAndStoresSecondsSince2001) {
    // 978307200 is the Unix time of the start of 2001 in UTC, so this expiry lies 100 seconds
    // after it and must be written as 100.
    OrvAuth::Session session{"a", "r", platform::WallTime(std::chrono::seconds(978307200 + 100)), "u", "e@x.test"};
    const Json encoded = json::parse(session.encodeJSON());
    EXPECT_DOUBLE_EQ(encoded.at("expiresAt").get<double>(), 100.0);
    EXPECT_EQ(OrvAuth::Session::decodeJSON(session.encodeJSON()), session);
    session.email.reset();
    // A missing email is left out of the JSON instead of being written as null, but the decoder
    // takes both forms and gives the same session for each.
    EXPECT_FALSE(json::parse(session.encodeJSON()).contains("email"));
    EXPECT_EQ(OrvAuth::Session::decodeJSON(session.encodeJSON()), session);
    EXPECT_EQ(OrvAuth::Session::decodeJSON(R"({"accessToken":"a","refreshToken":"r","expiresAt":100,"userId":"u","email":null})"),
              session);
}

TEST(OrvAuthSession, AnUndecodableItemCountsAsSignedOutAndNamesOnlyTheKeyPath) {
    Harness h;
    // The refresh token is a number where a string is needed. The log line must name that field,
    // while the valid access token beside it must not appear in the log.
    h.keychain->setItem(sessionItem, R"({"accessToken":"secret-token-123","refreshToken":5,"expiresAt":1,"userId":"u"})");
    platform::LogCapture capture;
    EXPECT_EQ(h.auth->session(), std::nullopt);
    EXPECT_TRUE(capture.contains(platform::LogLevel::error, "stored session undecodable: session item: refreshToken"));
    EXPECT_FALSE(capture.contains("secret-token-123"));
    // A stored expiry the clock cannot hold counts as an unreadable item, not as a fresh session.
    Harness farFuture;
    farFuture.keychain->setItem(sessionItem, R"({"accessToken":"a","refreshToken":"r","expiresAt":9e10,"userId":"u"})");
    EXPECT_EQ(farFuture.auth->session(), std::nullopt);
    EXPECT_TRUE(capture.contains("stored session undecodable: session item: expiresAt"));
    Harness notJSON;
    notJSON.keychain->setItem(sessionItem, "not json secret-token-123");
    EXPECT_EQ(notJSON.auth->session(), std::nullopt);
    EXPECT_TRUE(capture.contains("stored session undecodable: the session item is not JSON"));
    EXPECT_FALSE(capture.contains("secret-token-123"));
    // A later sign-in overwrites the item through the update path.
    h.auth->store(h.session("u1"));
    EXPECT_EQ(OrvAuth::Session::decodeJSON(*h.keychain->item(sessionItem)).userId, "u1");
}

TEST(OrvAuthSession, NotificationsOnlyWhenTheUserChanges) {
    Harness h;
    h.auth->store(std::nullopt);  // nothing stored: succeeds, posts nothing
    EXPECT_EQ(h.changes, 0);
    h.auth->store(h.session("u1"));
    EXPECT_EQ(h.changes, 1);
    // Tokens and expiry may change without an announcement; only the user id decides. That is why
    // the count stays at 1 here and goes to 2 for u2.
    h.auth->store(h.session("u1", 7200s));  // renewal of the same user
    EXPECT_EQ(h.changes, 1);
    h.auth->store(h.session("u2"));
    EXPECT_EQ(h.changes, 2);
    h.auth->store(std::nullopt);
    EXPECT_EQ(h.changes, 3);
    EXPECT_EQ(h.keychain->item(sessionItem), std::nullopt);
}

TEST(OrvAuthSession, AFailedKeychainWriteKeepsThePreviousSession) {
    Harness h;
    h.auth->store(h.session("u1"));
    h.keychain->writeStatus = platform::Keychain::locked;
    // The new session must reach the keychain before the cache takes it. With the write refused,
    // the caller gets the keychain's status, u1 stays current, and the count keeps the 1 from the
    // first store.
    EXPECT_EQ(authErrorOf([&] { h.auth->store(h.session("u2")); }), AuthError::keychain(platform::Keychain::locked));
    EXPECT_EQ(h.auth->session()->userId, "u1");
    EXPECT_EQ(h.changes, 1);
}

TEST(OrvAuthSession, ALockedKeychainIsReadAgainEvery30SecondsAndAFoundSessionIsOneChange) {
    Harness h;
    h.keychain->setItem(sessionItem, h.session("u1").encodeJSON());
    h.keychain->readStatus = platform::Keychain::locked;
    EXPECT_EQ(h.auth->session(), std::nullopt);
    EXPECT_EQ(authErrorOf([&] { h.auth->validSession(); }), AuthError::notSignedIn());
    // Two calls, one read: after a failed read the client answers as signed out without asking the
    // keychain again until the retry interval is over. At 29 s the count is still 1, at 30 s it
    // becomes 2.
    EXPECT_EQ(h.keychain->reads, 1);
    h.mono->advance(29s);
    EXPECT_EQ(h.auth->session(), std::nullopt);
    EXPECT_EQ(h.keychain->reads, 1);
    h.mono->advance(1s);
    EXPECT_EQ(h.auth->session(), std::nullopt);
    EXPECT_EQ(h.keychain->reads, 2);
    // Being unable to read is not a sign-out, so nothing is announced while the keychain stays
    // locked.
    EXPECT_EQ(h.changes, 0);

    h.keychain->readStatus.reset();  // the user unlocked the keyring
    // The interval runs from the latest attempt, so another full 30 s must pass after the second
    // read before the unlocked item is found.
    h.mono->advance(30s);
    ASSERT_TRUE(h.auth->session());
    EXPECT_EQ(h.auth->session()->userId, "u1");
    EXPECT_EQ(h.changes, 1);
    EXPECT_EQ(h.keychain->reads, 3);  // read once, then cached
}

TEST(OrvAuthSession, SignOutClearsEvenWhenTheDeleteFailsAndRetriesItLater) {
    Harness h;
    h.auth->store(h.session("u1"));
    h.keychain->writeStatus = platform::Keychain::noService;
    h.auth->signOut();
    // The sign-out holds in memory although the item could not be deleted. The count of 2 is the
    // sign-in and the sign-out, and the item is still in the keychain, so the client has to
    // remember that it owes a delete and must not load the session again.
    EXPECT_EQ(h.auth->session(), std::nullopt);
    EXPECT_EQ(h.changes, 2);
    EXPECT_TRUE(h.keychain->item(sessionItem));
    // The delete is tried again at the keychain's pace, not at every access.
    const int tried = h.keychain->changes;
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(h.auth->session(), std::nullopt);
    h.mono->advance(OrvAuth::keychainRetryInterval - 1s);
    EXPECT_EQ(h.auth->session(), std::nullopt);
    EXPECT_EQ(h.keychain->changes, tried);
    h.mono->advance(1s);
    EXPECT_EQ(h.auth->session(), std::nullopt);  // still refused
    EXPECT_EQ(h.keychain->changes, tried + 1);
    // A keychain that accepts writes again is not noticed at once: the refused retry started a new
    // interval, so the next access leaves the item alone until that interval has passed.
    h.keychain->writeStatus.reset();
    EXPECT_EQ(h.auth->session(), std::nullopt);
    EXPECT_EQ(h.keychain->changes, tried + 1);
    h.mono->advance(OrvAuth::keychainRetryInterval);
    EXPECT_EQ(h.auth->session(), std::nullopt);  // now it is deleted
    EXPECT_EQ(h.keychain->item(sessionItem), std::nullopt);

    // A sign-in before the retry wins: its session stays.
    h.auth->store(h.session("u2"));
    h.keychain->writeStatus = platform::Keychain::noService;
    h.auth->signOut();
    h.keychain->writeStatus.reset();
    // This store succeeds while the delete of u2 is still owed. It has to cancel that delete, or a
    // later access would remove u3's item.
    h.auth->store(h.session("u3"));
    h.auth->session();
    EXPECT_EQ(OrvAuth::Session::decodeJSON(*h.keychain->item(sessionItem)).userId, "u3");
}

TEST(OrvAuthSession, AFreshSessionNeedsNoConfigurationAStaleOneDoes) {
    Harness h;
    // A session counts as fresh only with more than 60 s left. With 61 s it is returned as it is,
    // without any configuration; one second later it is due for renewal.
    h.auth->store(h.session("u1", 61s));
    EXPECT_EQ(h.auth->validSession().userId, "u1");
    h.wall->advance(1s);  // exactly 60 s left: renewed, and there is no configuration to renew with
    EXPECT_EQ(authErrorOf([&] { h.auth->validSession(); }), AuthError::notConfigured());
    // A renewal that could not go out does not sign the user out: the old session is still there
    // to be renewed later.
    EXPECT_EQ(h.auth->session()->userId, "u1");
}

// The keychain keeps the expiry as seconds in a double: the session this process stored reads back
// as no change (the cache keeps its own, nothing is announced or logged).
TEST(OrvAuthSession, TheSessionThisProcessStoredReadsBackAsNoChange) {
    Harness h;
    auto session = h.session("u1");
    // Adds a fraction of a second that seconds in a double need not hold exactly, so the decoded
    // copy can differ slightly from the cached one without being a real change.
    session.expiresAt += std::chrono::duration_cast<platform::WallTime::duration>(123456789ns);
    h.auth->store(session);
    const int changes = h.changes;
    platform::LogCapture log;
    // Equality includes the expiry, so this passes only if the caller gets the session with its
    // full precision and not a rounded copy from the keychain.
    EXPECT_EQ(h.auth->sessionAsStored(), session);
    EXPECT_EQ(h.auth->session(), session);
    EXPECT_EQ(h.changes, changes);
    EXPECT_FALSE(log.contains("the keychain holds"));
}

// Callers that arrive while a keychain read is out wait for the next read to begin after their
// arrival and share it: a change made elsewhere before a call begins is seen by that call, and a
// crowd of callers costs two reads, not one each. Driven one read at a time.
TEST(OrvAuthSession, CallersArrivingDuringAKeychainReadShareTheNextOneAndSeeWhatChangedBefore) {
    Harness h;
    h.auth->store(h.session("u1"));
    const int before = h.keychain->readCount();
    auto gate = std::make_shared<sessiontest::MemoryKeychain::ReadGate>();
    // While the gate is set, a read looks at the item and then waits to be let go. That lets the
    // test change the item between the look and the answer.
    h.keychain->held = gate;
    auto until = [](auto condition) { return testsupport::eventually(condition, 30s); };

    auto first = std::async(std::launch::async, [&] { return h.auth->sessionAsStored(); });
    ASSERT_TRUE(until([&] { return gate->readsEntered() == 1; }));  // it has looked: u1
    h.keychain->setItem(sessionItem, h.session("u2").encodeJSON());  // another process signs u2 in
    std::vector<std::future<std::optional<OrvAuth::Session>>> later;
    for (int i = 0; i < 3; ++i)
        later.push_back(std::async(std::launch::async, [&] { return h.auth->sessionAsStored(); }));
    // All three callers must be queued before the first read is let go. One that arrived later
    // could start or join a different read, and the counts below would depend on thread timing.
    ASSERT_TRUE(until([&] { return h.auth->sharedReads().waiting == 3; }));
    // Started is one ahead of finished: exactly one read is out, and the waiting callers have not
    // begun their own.
    EXPECT_EQ(h.auth->sharedReads().started, h.auth->sharedReads().finished + 1);

    gate->allow(1);
    EXPECT_EQ(first.get()->userId, "u1");  // it looked before the change
    ASSERT_TRUE(until([&] { return gate->readsEntered() == 2; }));  // one read for the three
    // One of the three callers does the shared read itself, so only the other two still wait for
    // its result.
    EXPECT_EQ(h.auth->sharedReads().waiting, 2u);
    gate->allow(2);
    for (auto& call : later) EXPECT_EQ(call.get()->userId, "u2");
    // Four callers, two reads: the first caller's own, and the one shared by the three that came
    // after it.
    EXPECT_EQ(h.keychain->readCount(), before + 2);
    EXPECT_EQ(h.auth->session()->userId, "u2");
    EXPECT_EQ(h.changes, 2);  // u1 stored, u2 found: announced once

    // A caller alone reads at once.
    h.keychain->held.reset();
    EXPECT_EQ(h.auth->sessionAsStored()->userId, "u2");
    EXPECT_EQ(h.keychain->readCount(), before + 3);
}

// A request scope answers its thread's checks from one keychain read: until the request sends
// something to the service, until this process stores or signs out, or until another read found a
// change. Outside a scope, and in a later request, every call reads.
TEST(OrvAuthSession, ARequestScopeAnswersItsChecksFromOneKeychainRead) {
    Harness h;
    h.auth->store(h.session("u1"));
    auto reads = [&] { return h.keychain->readCount(); };
    int before = reads();
    h.auth->sessionAsStored();
    h.auth->sessionAsStored();
    EXPECT_EQ(reads(), before + 2);  // no scope: each call reads

    {
        OrvAuth::RequestScope request;
        // The count starts again inside the scope. The two reads made before it opened must not
        // serve as the request's answer, so the first check here still reads and the next three
        // reuse that read.
        before = reads();
        for (int i = 0; i < 4; ++i) EXPECT_EQ(h.auth->sessionAsStored()->userId, "u1");
        EXPECT_EQ(reads(), before + 1);
        {
            OrvAuth::RequestScope nested;  // adds nothing
            EXPECT_EQ(h.auth->sessionAsStored()->userId, "u1");
        }
        EXPECT_EQ(h.auth->sessionAsStored()->userId, "u1");
        EXPECT_EQ(reads(), before + 1);

        // A check after a send reads again, and sees a change made while the send was out.
        h.keychain->setItem(sessionItem, h.session("u2").encodeJSON());
        // The keychain already holds u2, but the scope keeps answering from its own read. This is
        // the price of one read per request, and the reason a send has to end the reuse.
        EXPECT_EQ(h.auth->sessionAsStored()->userId, "u1");  // the request's read
        // The call is static and names no client: it marks the current thread's scope, so the next
        // check reads again and later ones share that new read.
        OrvAuth::RequestScope::sentToService();
        EXPECT_EQ(h.auth->sessionAsStored()->userId, "u2");
        EXPECT_EQ(h.auth->sessionAsStored()->userId, "u2");
        EXPECT_EQ(reads(), before + 2);

        // This process signs out: the scope follows at once, and reads again.
        h.auth->store(std::nullopt);
        EXPECT_EQ(h.auth->sessionAsStored(), std::nullopt);
        EXPECT_EQ(reads(), before + 3);

        // A change another thread's read found counts too.
        h.auth->store(h.session("u3"));
        EXPECT_EQ(h.auth->sessionAsStored()->userId, "u3");
        h.keychain->setItem(sessionItem, h.session("u4").encodeJSON());
        // The other thread has no scope, so its check reads and finds u4. Waiting for it with
        // get() makes sure the change has been taken before this thread asks again.
        std::async(std::launch::async, [&] { h.auth->sessionAsStored(); }).get();
        EXPECT_EQ(h.auth->sessionAsStored()->userId, "u4");

        // Another session client on this thread is not answered from this one's read.
        Harness other;
        other.auth->store(other.session("o1"));
        const int otherBefore = other.keychain->readCount();
        EXPECT_EQ(other.auth->sessionAsStored()->userId, "o1");
        EXPECT_EQ(other.keychain->readCount(), otherBefore + 1);
    }
    // The next request reads afresh.
    h.keychain->setItem(sessionItem, h.session("u5").encodeJSON());
    OrvAuth::RequestScope next;
    EXPECT_EQ(h.auth->sessionAsStored()->userId, "u5");
}

// A timer's look reads the keychain only when no read began within its interval; a change found
// is taken and announced as any read's.
TEST(OrvAuthSession, ALookOnATimerReadsOnlyWhenNoReadBeganWithinItsInterval) {
    Harness h;
    h.auth->store(h.session("u1"));
    const int before = h.keychain->readCount();
    // The store just before does not count as a read, so this first look goes to the keychain.
    EXPECT_EQ(h.auth->sessionAsStoredWithin(3s)->userId, "u1");
    EXPECT_EQ(h.keychain->readCount(), before + 1);
    h.keychain->setItem(sessionItem, h.session("u2").encodeJSON());
    h.mono->advance(2s);
    EXPECT_EQ(h.auth->sessionAsStoredWithin(3s)->userId, "u1");  // read 2 s ago
    EXPECT_EQ(h.keychain->readCount(), before + 1);
    // Now exactly 3 s have passed since the last read began, and the bound is inclusive: at 2 s
    // the cached answer is still given, at 3 s the keychain is read.
    h.mono->advance(1s);
    EXPECT_EQ(h.auth->sessionAsStoredWithin(3s)->userId, "u2");
    EXPECT_EQ(h.keychain->readCount(), before + 2);
    EXPECT_EQ(h.changes, 2);
    // A read made for a request counts as the timer's.
    h.mono->advance(10s);
    h.keychain->remove(sessionItem);
    EXPECT_EQ(h.auth->sessionAsStored(), std::nullopt);
    EXPECT_EQ(h.auth->sessionAsStoredWithin(3s), std::nullopt);
    EXPECT_EQ(h.keychain->readCount(), before + 3);
    EXPECT_EQ(h.changes, 3);
}

// A renewal would store its answer in the keychain: it reads the keychain past the cache first, so
// a sign-out or another user's sign-in made by another process is taken instead of undone. Here
// no configuration lets a renewal go out: one that tried would answer notConfigured.
TEST(OrvAuthSession, ARenewalFirstTakesAChangeAnotherProcessMadeInTheKeychain) {
    // Each case pairs one change in the keychain with one way into a renewal: a token too close to
    // its expiry, or a token the service has refused.
    struct Case {
        const char* what;
        bool anotherUser;  // else the item is removed
        bool afterUnauthorized;
    };
    for (const Case c : {Case{"signed out, token due", false, false}, Case{"signed out, token refused", false, true},
                         Case{"another user, token due", true, false}, Case{"another user, token refused", true, true}}) {
        SCOPED_TRACE(c.what);
        Harness h;
        // 30 s left is under the 60 s limit, so validSession wants to renew. u2 is planted below
        // with the default hour left and can therefore be returned without a renewal.
        h.auth->store(h.session("u1", 30s));
        const int changes = h.changes;
        if (c.anotherUser)
            ASSERT_EQ(h.keychain->update(sessionItem, h.session("u2").encodeJSON()), platform::Keychain::success);
        else
            ASSERT_EQ(h.keychain->remove(sessionItem), platform::Keychain::success);
        const int reads = h.keychain->reads;
        if (c.anotherUser) {
            // The argument is the token that was refused. The session found in the keychain
            // carries "access-u2", so it is a different token and is handed back as it is.
            const auto session = c.afterUnauthorized ? h.auth->renewAfterUnauthorized("access-u1") : h.auth->validSession();
            EXPECT_EQ(session.userId, "u2");
        } else {
            EXPECT_EQ(authErrorOf([&] { c.afterUnauthorized ? h.auth->renewAfterUnauthorized("access-u1") : h.auth->validSession(); }),
                      AuthError::notSignedIn());
        }
        // One read past the cache and one announced change, whichever way the renewal was entered.
        // The item must then still be as the other process left it: present for another user, gone
        // after a sign-out.
        EXPECT_EQ(h.keychain->reads, reads + 1);
        EXPECT_EQ(h.changes, changes + 1);
        EXPECT_EQ(h.keychain->item(sessionItem).has_value(), c.anotherUser);  // nothing stored back
    }
}

TEST(OrvAuthSession, ErrorTexts) {
    // A reply's body is cut to 240 characters in the error text, so 300 come out as 240.
    EXPECT_EQ(AuthError::http(401, std::string(300, 'x')).description(), "HTTP 401: " + std::string(240, 'x'));
    EXPECT_EQ(AuthError::keychain(-25308).description(), "keychain error -25308: the keyring is locked");
    EXPECT_EQ(AuthError::keychain(platform::Keychain::noService).description(),
              "keychain error -25291: no secret service on the session bus (start gnome-keyring or another "
              "org.freedesktop.secrets provider)");
    EXPECT_EQ(AuthError::decode("m").description(), "decode: m");
    EXPECT_EQ(AuthError::notConfigured().description(),
              "no usable orvale-drive.json in the drive's container (orvale-drive.json needs \"supabaseURL\" and "
              "\"supabasePublishableKey\" and may set \"appOrigin\" and \"syncURL\"; the service's addresses are https "
              "(wss for syncURL), http and ws only to this machine)");
    EXPECT_EQ(AuthError::notSignedIn().description(), "not signed in");
    EXPECT_EQ(AuthError::sessionRevoked().description(), "session revoked \u2014 sign in again");
}

TEST(OrvAuthSignIn, TokenReplies) {
    const auto arrival = platform::WallTime(std::chrono::seconds(1700000000));
    // The extra text goes in just before the closing brace, so each fragment starts with its own
    // comma, and an empty one leaves a reply without any expiry.
    auto reply = [](std::string extra) {
        return json::parse(R"({"access_token":"a","refresh_token":"r","user":{"id":"u","email":"e@x.test"})" + extra + "}");
    };
    auto session = OrvAuth::parseTokenResponse(reply(R"(,"expires_in":3600)"), arrival);
    EXPECT_EQ(session.expiresAt, arrival + 3600s);
    EXPECT_EQ(session.email, "e@x.test");
    // expires_in is preferred when it is usable, counted from the arrival time. 30 is refused as
    // too short, so the absolute expires_at is taken instead.
    EXPECT_EQ(OrvAuth::parseTokenResponse(reply(R"(,"expires_in":30,"expires_at":1800000000)"), arrival).expiresAt,
              platform::WallTime(std::chrono::seconds(1800000000)));
    // 604800 s is seven days and the longest lifetime accepted. One second more makes the parser
    // fall back to expires_at, here 5, even though that lies far in the past.
    EXPECT_EQ(OrvAuth::parseTokenResponse(reply(R"(,"expires_in":604800)"), arrival).expiresAt, arrival + 604800s);
    EXPECT_EQ(OrvAuth::parseTokenResponse(reply(R"(,"expires_in":604801,"expires_at":5)"), arrival).expiresAt,
              platform::WallTime(std::chrono::seconds(5)));
    // The clock holds about 292 years either way of 1970; a value near or beyond that would wrap
    // into a time that never comes. Such values are refused, never taken as a session that
    // stays fresh for ever.
    EXPECT_EQ(OrvAuth::parseTokenResponse(reply(R"(,"expires_at":4000000000)"), arrival).expiresAt,
              platform::WallTime(std::chrono::seconds(4000000000)));
    EXPECT_EQ(OrvAuth::parseTokenResponse(reply(R"(,"expires_at":-5)"), arrival).expiresAt,
              platform::WallTime(std::chrono::seconds(-5)));
    // None of these may be converted to the clock's type before the range check. In the last one
    // the short expires_in is passed over first, so the bad expires_at is what gets reported.
    for (const char* extra : {R"(,"expires_at":1e10)", R"(,"expires_at":9.3e9)", R"(,"expires_at":-9e10)",
                              R"(,"expires_at":99999999999)", R"(,"expires_in":30,"expires_at":1e300)"})
        EXPECT_EQ(authErrorOf([&] { OrvAuth::parseTokenResponse(reply(extra), arrival); }),
                  AuthError::decode("token response with an expires_at out of range"))
            << extra;
    // An expires_in outside its limits with no expires_at beside it is reported just as if both
    // were missing; no default lifetime is made up.
    for (const char* extra : {R"(,"expires_in":30)", R"(,"expires_in":604801)", ""})
        EXPECT_EQ(authErrorOf([&] { OrvAuth::parseTokenResponse(reply(extra), arrival); }),
                  AuthError::decode("token response without expires_in/expires_at"))
            << extra;
    EXPECT_EQ(authErrorOf([&] { OrvAuth::parseTokenResponse(Json::object(), arrival); }),
              AuthError::decode("token response without access_token/refresh_token/user.id: []"));
    // The message lists the reply's keys in sorted order and none of their values, since the
    // values can be tokens. An empty access_token counts as missing.
    EXPECT_EQ(authErrorOf([&] {
                  OrvAuth::parseTokenResponse(json::parse(R"({"user":{},"access_token":"","zeta":1})"), arrival);
              }),
              AuthError::decode(R"(token response without access_token/refresh_token/user.id: ["access_token", "user", "zeta"])"));
}

TEST(OrvAuthSignIn, PKCEPairs) {
    const auto pkce = OrvAuth::makePKCE();
    ASSERT_EQ(pkce.verifier.size(), 64u);
    // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a character that takes 43 characters
    // without padding. The character check below also rules out a trailing "=".
    ASSERT_EQ(pkce.challenge.size(), 43u);
    for (char c : pkce.verifier + pkce.challenge) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
    // The digest is taken over the verifier's text as it is sent, not over the bytes it was made
    // from. A service that hashes the received verifier must come to the same challenge.
    const auto digest = OrvText::sha256(pkce.verifier);
    EXPECT_EQ(pkce.challenge, platform::base64URLEncoded(digest));
    EXPECT_NE(OrvAuth::makePKCE().verifier, pkce.verifier);
}

TEST(OrvAuthSignIn, CallbacksWithoutACode) {
    Harness h;
    const auto pkce = OrvAuth::makePKCE();
    // When both are given, the error code wins over its description. The description is used only
    // when it stands alone, and is percent-decoded first.
    EXPECT_EQ(authErrorOf([&] { h.auth->exchange("orvaledrive://auth/callback?error=access_denied&error_description=No", pkce); }),
              AuthError::http(400, "access_denied"));
    EXPECT_EQ(authErrorOf([&] { h.auth->exchange("orvaledrive://auth/callback?error_description=Bad%20thing", pkce); }),
              AuthError::http(400, "Bad thing"));
    // An empty code is treated as no code. The quoted address stops before the fragment, because a
    // fragment can carry an access token that must not end up in an error text.
    EXPECT_EQ(authErrorOf([&] { h.auth->exchange("orvaledrive://auth/callback?code=#access_token=secret", pkce); }),
              AuthError::decode("callback without a code: orvaledrive://auth/callback?code="));
    EXPECT_EQ(h.keychain->item(sessionItem), std::nullopt);
}

TEST(OrvAuthSignIn, AuthorizeURLAndTheAuthBaseRule) {
    platform::testing::TestFolder container;
    // Rewrites the configuration between calls on one client, so each call below depends on the
    // file being read afresh. The stream is a temporary and closes at the end of the statement,
    // before the client opens the file.
    auto write = [&](const std::string& base) {
        std::ofstream(container / "orvale-drive.json")
            << R"({"supabaseURL":")" + base + R"(","supabasePublishableKey":"pk"})";
    };
    Harness h(container.path());
    // A real challenge has neither "+" nor "/"; they are here to show that query values are
    // escaped, as "%2B" and "%2F".
    OrvAuth::PKCE pkce{"v", "c+/"};
    write("https://auth.example.test");
    EXPECT_EQ(h.auth->authorizeURL("google", pkce),
              "https://auth.example.test/auth/v1/authorize?provider=google&redirect_to=orvaledrive%3A%2F%2Fauth%2Fcallback"
              "&code_challenge=c%2B%2F&code_challenge_method=s256");
    write("http://127.0.0.1:9");
    EXPECT_TRUE(h.auth->authorizeURL("google", pkce).starts_with("http://127.0.0.1:9/auth/v1/authorize?"));
    // Plain http is accepted only for this machine, and another scheme is refused even there.
    // signIn is tried as well because it would send a password: it has to stop at the same rule.
    for (const char* refused : {"http://auth.example.test", "", "ftp://127.0.0.1"}) {
        write(refused);
        EXPECT_EQ(authErrorOf([&] { h.auth->authorizeURL("google", pkce); }), AuthError::notConfigured()) << refused;
        EXPECT_EQ(authErrorOf([&] { h.auth->signIn("a@b.test", "pw"); }), AuthError::notConfigured()) << refused;
    }
}

TEST(OrvAuthApp, UsableAppOrigins) {
    // An origin is kept only as scheme, host and optional port, with a single trailing slash
    // dropped. Paths, queries, fragments and user names are refused, and unlike the service
    // address, http is refused even for this machine. The scheme is matched in lower case only.
    const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
        {"https://app.example.test", "https://app.example.test"},
        {"https://app.example.test/", "https://app.example.test"},
        {"https://127.0.0.1:8443", "https://127.0.0.1:8443"},
        {"https://app.example.test/x", std::nullopt},
        {"https://app.example.test?q=1", std::nullopt},
        {"https://app.example.test#f", std::nullopt},
        {"https://user:pw@app.example.test", std::nullopt},
        {"http://127.0.0.1:8443", std::nullopt},
        {"HTTPS://app.example.test", std::nullopt},
        {"https://", std::nullopt},
    };
    for (const auto& [origin, usable] : rows) EXPECT_EQ(OrvAuth::usableAppOrigin(origin), usable) << origin;
}

TEST(OrvAuthApp, ArgumentsAreCheckedBeforeAnythingIsRead) {
    Harness h;
    h.auth->store(h.session("u1"));
    EXPECT_EQ(authErrorOf([&] { h.auth->readDocument("nope", "u1"); }), AuthError::decode("Invalid document identifier"));
    EXPECT_EQ(authErrorOf([&] { h.auth->exportEditBase("nope", "nope", "u1"); }), AuthError::decode("Invalid document identity"));
    const std::string space = "2F1E7C52-9A38-4D5B-8E31-0C2D9B7A6E11";
    for (int limit : {0, 51})
        EXPECT_EQ(authErrorOf([&] { h.auth->recentFileActivity(space, "u1", limit); }),
                  AuthError::decode("Invalid file activity request"));
    // The same request with a limit of 1 gets past the argument check and stops at the missing
    // configuration. This shows that 0 and 51 were refused for their value and not for something
    // else in the call.
    EXPECT_EQ(authErrorOf([&] { h.auth->recentFileActivity(space, "u1", 1); }), AuthError::notConfigured());
    // Route and method are checked as a pair, and the method's case counts, so "post" is refused.
    // The error is a type of its own, which authErrorOf would not catch, hence the separate try
    // block.
    for (auto [route, method] : std::vector<std::pair<std::string, std::string>>{
             {"abort", "POST"}, {"create", "DELETE"}, {"create", "post"}, {"complete", "PUT"}}) {
        try {
            h.auth->sendMultipart(route, method, "{}", "u1");
            ADD_FAILURE() << route << " " << method;
        } catch (const OrvMultipartError& e) {
            EXPECT_EQ(e, OrvMultipartError::failed("Unsupported multipart route"));
        }
    }
}

TEST(OrvAuthRest, SpaceRows) {
    auto row = OrvAuth::parseSpaceRow(json::parse(R"({"id":"S","name":"N","archived_at":null,"updated_at":"2024-01-02T03:04:05Z"})"));
    EXPECT_EQ(row.id, "S");
    EXPECT_EQ(row.archivedAt, std::nullopt);
    EXPECT_TRUE(row.updatedAt.has_value());
    // A null archived_at means the space is not archived, while a missing one is an error: a reply
    // that lacks the column must not make every space look active.
    EXPECT_EQ(authErrorOf([] { OrvAuth::parseSpaceRow(json::parse(R"({"id":"S","name":"N"})")); }),
              AuthError::decode("spaces: row without archived_at"));
    EXPECT_EQ(authErrorOf([] { OrvAuth::parseSpaceRow(json::parse(R"({"id":"S","archived_at":null})")); }),
              AuthError::decode(R"(spaces: row without id/name: ["archived_at", "id"])"));
}

TEST(OrvAuthRest, TrashRows) {
    const std::string id = "0B7E1A52-9A38-4D5B-8E31-0C2D9B7A6E11", item = "1c2d9b7a-9a38-4d5b-8e31-0c2d9b7a6e11";
    // The first row shows what is repaired: the id is put in lower case, a size sent as a string
    // counts as 0, and a missing name becomes "Untitled file". The second has a null item_id and
    // is skipped without an error, so one file remains.
    auto files = json::parse(R"([
        {"id":")" + id + R"(","deleted_at":"2024-01-02 03:04:05+00","item_id":")" + item + R"(","file_size":"12","source":"upload"},
        {"id":")" + id + R"(","deleted_at":"t","item_id":null}])");
    auto rows = OrvAuth::parseTrashRows(files, json::Json::array());
    ASSERT_EQ(rows.files.size(), 1u);
    EXPECT_EQ(rows.files[0].id, "0b7e1a52-9a38-4d5b-8e31-0c2d9b7a6e11");
    EXPECT_EQ(rows.files[0].size, 0);
    EXPECT_EQ(rows.files[0].name, "Untitled file");
    EXPECT_EQ(rows.files[0].deletedAt, "2024-01-02 03:04:05+00");
    // Null is skipped, but an item_id that is present and not a uuid fails the whole reply.
    EXPECT_EQ(authErrorOf([&] {
                  OrvAuth::parseTrashRows(json::parse(R"([{"id":")" + id + R"(","deleted_at":"t","item_id":"abc"}])"),
                                          json::Json::array());
              }),
              AuthError::decode("trash: item_id is not a uuid"));
    // An empty deleted_at counts as missing for a folder, even though the key is there.
    EXPECT_EQ(authErrorOf([&] {
                  OrvAuth::parseTrashRows(json::Json::array(),
                                          json::parse(R"([{"id":")" + id + R"(","name":"F","deleted_at":""}])"));
              }),
              AuthError::decode("trash: folder row without id/name/deleted_at"));
}

TEST(OrvAuthRest, ProjectLevelsAndMembership) {
    const std::set<std::string> asked = {"a", "b", "c"};
    // The result holds only the projects that may be edited: "edit" and "full" count, "view" does
    // not. Ids are compared in lower case, so "A" answers for the requested "a".
    EXPECT_EQ(OrvAuth::parseProjectLevels(R"([{"project_id":"A","level":"edit"},{"project_id":"b","level":"view"},
                                             {"project_id":"c","level":"full"}])",
                                          asked),
              (std::set<std::string>{"a", "c"}));
    EXPECT_TRUE(OrvAuth::parseProjectLevels("[]", asked).empty());
    // A project that was not asked for, the same project twice in different case, and an unknown
    // level each reject the whole reply, so no partial set of rights comes out of it.
    for (const char* bad : {R"([{"project_id":"x","level":"edit"}])", R"([{"project_id":"a","level":"edit"},{"project_id":"A","level":"view"}])",
                            R"([{"project_id":"a","level":"owner"}])"})
        EXPECT_EQ(authErrorOf([&] { OrvAuth::parseProjectLevels(bad, asked); }), AuthError::decode("Invalid project access response"))
            << bad;
    EXPECT_FALSE(OrvAuth::parseMembership("[]"));
    // No row and a guest row both mean no membership and are ordinary answers. Two rows or an
    // unknown role throw instead, so a reply that is not understood is never read as a plain yes
    // or no.
    EXPECT_FALSE(OrvAuth::parseMembership(R"([{"role":"guest"}])"));
    EXPECT_TRUE(OrvAuth::parseMembership(R"([{"role":"member"}])"));
    EXPECT_EQ(authErrorOf([] { OrvAuth::parseMembership(R"([{"role":"owner"},{"role":"owner"}])"); }),
              AuthError::decode("Invalid document membership response"));
    EXPECT_EQ(authErrorOf([] { OrvAuth::parseMembership(R"([{"role":"viewer"}])"); }),
              AuthError::decode("Invalid document membership role"));
}

}  // namespace
