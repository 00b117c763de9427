// OrvAuth on a real gnome-keyring (run by with-private-keyring), emptied and unlocked before
// each case.
#include <gtest/gtest.h>

#include <functional>

#include "Server/session/OrvAuth.h"
#include "platform/Keychain.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "tests/session/KeyringControl.h"

using namespace std::chrono_literals;

namespace {

// The key must address the very item OrvAuth keeps its session in: cases below plant, remove or
// overwrite that item directly through the keychain and then expect OrvAuth to notice.
const platform::Keychain::Query sessionItem{"io.orvale.drive", "supabase-session", std::string(OrvDriveConfig::groupContainer)};

class OrvAuthKeychain : public ::testing::Test {
protected:
    // A fatal assertion in SetUp makes the framework skip the test body, so no case runs on a
    // keyring left over from the one before.
    void SetUp() override { ASSERT_TRUE(keyringtest::reset()); }
};

// Every OrvAuth from make() shares one keychain, one pair of clocks and one notification center,
// but each starts with its own empty cache. A second make() therefore plays a later process, while
// changes counts the notifications of all of them together.
struct Harness {
    // Both clocks move only when a test advances them, so the 30 s pause passes without real
    // waiting and the sessions built here never reach their expiry.
    std::shared_ptr<platform::ManualWallClock> wall = std::make_shared<platform::ManualWallClock>();
    std::shared_ptr<platform::ManualClock> mono = std::make_shared<platform::ManualClock>();
    // Declared before the token, and so destroyed after it. The observer captures this, so a
    // Harness must stay where it was built.
    platform::NotificationCenter center{std::nullopt};
    int changes = 0;
    platform::ObserverToken token =
        center.addObserver(std::string(OrvAuth::sessionDidChange), std::nullopt, [this](const auto&) { ++changes; });
    std::shared_ptr<platform::SecretServiceKeychain> keychain = std::make_shared<platform::SecretServiceKeychain>();

    // The options carry a plain pointer to center, so the returned OrvAuth must not outlive the
    // harness; the tests declare the harness first for that reason.
    std::unique_ptr<OrvAuth> make() {
        OrvAuth::Options options;
        options.keychain = keychain;
        options.wallClock = wall;
        options.monotonicClock = mono;
        options.notificationCenter = &center;
        return std::make_unique<OrvAuth>(std::move(options));
    }
    // Tokens are the same for every user, so two sessions made at the same time differ only in
    // user and email unless a test changes a token itself.
    OrvAuth::Session session(std::string user, std::optional<std::string> email = std::nullopt) const {
        return {"access-token-value", "refresh-token-value", wall->now() + 1h, std::move(user), std::move(email)};
    }
};

TEST_F(OrvAuthKeychain, ASessionWithoutEmailReadsBackInAnotherProcessInstance) {
    Harness h;
    h.make()->store(h.session("u1"));
    auto later = h.make();  // a later engine reads the keychain item
    ASSERT_TRUE(later->session());
    EXPECT_EQ(later->session()->userId, "u1");
    EXPECT_EQ(later->session()->email, std::nullopt);
    // The expiry is compared with a tolerance because it is stored as seconds in a double and may
    // come back slightly rounded.
    EXPECT_LT(std::chrono::abs(later->session()->expiresAt - (h.wall->now() + 1h)), 1ms);
}

TEST_F(OrvAuthKeychain, AnUndecodableItemIsSignedOutUntilASignInOverwritesIt) {
    Harness h;
    // The JSON is well formed but has no refreshToken. The log has to name that missing field
    // without repeating the accessToken value next to it.
    ASSERT_EQ(h.keychain->add(sessionItem, "{\"accessToken\":\"leaked?\"}", "x"), platform::Keychain::success);
    platform::LogCapture capture;
    auto auth = h.make();
    EXPECT_EQ(auth->session(), std::nullopt);
    EXPECT_TRUE(capture.contains("stored session undecodable: session item: refreshToken"));
    EXPECT_FALSE(capture.contains("leaked?"));
    auth->store(h.session("u2", "u2@example.test"));
    // A fresh instance has nothing cached, so the email can only come from the overwritten item.
    EXPECT_EQ(h.make()->session()->email, "u2@example.test");
}

TEST_F(OrvAuthKeychain, ALockedKeyringThenUnlockedSignsInWithOneNotification) {
    Harness h;
    h.make()->store(h.session("u1"));
    // Locked before the next make(), so that the new instance's very first read fails and starts
    // the pause.
    ASSERT_TRUE(keyringtest::lockAll());
    auto auth = h.make();
    EXPECT_EQ(auth->session(), std::nullopt);
    ASSERT_TRUE(keyringtest::unlockLogin());
    EXPECT_EQ(auth->session(), std::nullopt);  // not read again before 30 s
    h.mono->advance(30s);
    ASSERT_TRUE(auth->session());
    EXPECT_EQ(auth->session()->userId, "u1");
    EXPECT_EQ(h.changes, 2);  // the first store, then the session found after the unlock
}

TEST_F(OrvAuthKeychain, NoSessionBusIsAKeychainErrorNeverAPlainTextFallback) {
    // Declared before the harness, so the bus is already gone when the keychain is constructed and
    // stays gone until after it is destroyed.
    keyringtest::NoSessionBus noBus;
    Harness h;
    auto auth = h.make();
    EXPECT_EQ(auth->session(), std::nullopt);
    try {
        auth->store(h.session("u1"));
        ADD_FAILURE();
    } catch (const OrvAuth::AuthError& e) {
        EXPECT_EQ(e, OrvAuth::AuthError::keychain(platform::Keychain::noService));
    }
    // The failed store must not leave u1 signed in from memory either.
    EXPECT_EQ(auth->session(), std::nullopt);
}

TEST_F(OrvAuthKeychain, TheStoredSessionTellsAnUnreadableKeychainFromNoSession) {
    Harness h;
    auto auth = h.make();
    EXPECT_EQ(auth->storedSession(), std::nullopt);
    h.make()->store(h.session("u1"));
    EXPECT_EQ(auth->storedSession()->userId, "u1");  // read past the cache

    ASSERT_TRUE(keyringtest::lockAll());
    try {
        auth->storedSession();
        ADD_FAILURE() << "a locked keyring read as a session or as none";
    } catch (const OrvAuth::AuthError& e) {
        EXPECT_EQ(e.description(), "keychain error -25308: the keyring is locked");
    }
    ASSERT_TRUE(keyringtest::unlockLogin());
    {
        // The inner scope brings the bus back before the update below, which needs a working
        // keyring.
        keyringtest::NoSessionBus noBus;
        try {
            h.make()->storedSession();
            ADD_FAILURE() << "no secret service read as a session or as none";
        } catch (const OrvAuth::AuthError& e) {
            EXPECT_EQ(e, OrvAuth::AuthError::keychain(platform::Keychain::noService));
        }
    }
    ASSERT_EQ(h.keychain->update(sessionItem, "not json"), platform::Keychain::success);
    try {
        auth->storedSession();
        ADD_FAILURE() << "an undecodable item read as a session or as none";
    } catch (const OrvAuth::AuthError& e) {
        EXPECT_EQ(e.kind(), OrvAuth::AuthError::Kind::decode);
    }
}

// The engine caches the session; a sign-out or sign-in made by another process (another OrvAuth
// on the same keyring) is taken at the engine's next look past the cache, with a notification only
// when the signed-in user changed.
TEST_F(OrvAuthKeychain, AChangeAnotherProcessMadeInTheKeychainIsTakenAtTheNextLook) {
    // One row is one change made behind the engine's back. For rows that end signed out the token
    // is never compared, so it is left empty.
    struct Case {
        const char* what;
        std::function<void(OrvAuth& other, const Harness&)> change;
        std::optional<std::string> user;  // signed in afterwards
        const char* token;                // its access token
        int notifications;
    } cases[] = {
        {"nothing", [](OrvAuth&, const Harness&) {}, "u1", "access-token-value", 0},
        {"sign-out", [](OrvAuth& other, const Harness&) { other.store(std::nullopt); }, std::nullopt, "", 1},
        {"item removed", [](OrvAuth&, const Harness& h) { h.keychain->remove(sessionItem); }, std::nullopt, "", 1},
        {"another user", [](OrvAuth& other, const Harness& h) { other.store(h.session("u2")); }, "u2", "access-token-value", 1},
        {"renewed elsewhere",
         [](OrvAuth& other, const Harness& h) {
             // Same user with a new access token: the engine must take the token yet post nothing,
             // since the user did not change.
             auto renewed = h.session("u1");
             renewed.accessToken = "renewed-access-token";
             other.store(renewed);
         },
         "u1", "renewed-access-token", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        auto engine = h.make();
        engine->store(h.session("u1"));
        // The engine's own store has already been counted, so only the difference matters: for the
        // sign-out row the count goes from 1 to 2, which gives 1.
        const int before = h.changes;
        // The other process posts its notifications in its own process.
        platform::NotificationCenter elsewhere{std::nullopt};
        OrvAuth::Options options;
        options.keychain = h.keychain;
        options.wallClock = h.wall;
        options.monotonicClock = h.mono;
        options.notificationCenter = &elsewhere;
        OrvAuth other(std::move(options));
        c.change(other, h);
        // Must come before sessionAsStored(), which replaces the cache; in the other order the
        // stale u1 could no longer be seen.
        ASSERT_EQ(engine->session()->userId, "u1");  // the cache alone does not see it
        const auto taken = engine->sessionAsStored();
        EXPECT_EQ(taken.has_value(), c.user.has_value());
        if (taken && c.user) {
            EXPECT_EQ(taken->userId, *c.user);
            EXPECT_EQ(taken->accessToken, c.token);
        }
        // The session just read has also become the cached one, or both are empty.
        EXPECT_EQ(engine->session(), taken);
        EXPECT_EQ(h.changes - before, c.notifications);
    }
}

TEST_F(OrvAuthKeychain, AnUnreadableKeychainLeavesTheCachedSessionAndIsReadAgainAfterThePause) {
    Harness h;
    auto engine = h.make();
    engine->store(h.session("u1"));
    ASSERT_TRUE(keyringtest::lockAll());
    // This failed read keeps the cached u1 and also starts the pause that the next look runs into.
    EXPECT_EQ(engine->sessionAsStored()->userId, "u1");  // a locked keyring is not a sign-out
    ASSERT_TRUE(keyringtest::unlockLogin());
    h.make()->store(std::nullopt);
    EXPECT_EQ(engine->sessionAsStored()->userId, "u1");  // not read again before 30 s
    // Exactly 30 s is enough to end the pause, so the next look finds the sign-out made by the
    // other instance and clears the cache too.
    h.mono->advance(30s);
    EXPECT_EQ(engine->sessionAsStored(), std::nullopt);
    EXPECT_EQ(engine->session(), std::nullopt);
}

}  // namespace
