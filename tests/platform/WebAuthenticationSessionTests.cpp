/*
 * Drives the sign-in session with a browser that only records URLs and a clock the test moves by
 * hand, so a ten-minute timeout takes no real time. Each sign-in hands its result to a shared
 * collector, on which the test waits before it looks at the outcome. The passkey tests at the end
 * stand apart: they compare exact bytes and use neither browser nor clock.
 */
#include <gtest/gtest.h>

#include "platform/Log.h"
#include "platform/Passkeys.h"
#include "platform/WebAuthenticationSession.h"

#include <condition_variable>
#include <future>

using namespace std::chrono_literals;

namespace platform {
namespace {

// Opens nothing: it keeps the URL and answers with `outcome`, which a test changes before start()
// to play a browser that refuses.
class RecordingBrowser final : public BrowserOpener {
public:
    Outcome outcome = Outcome::opened;
    std::vector<std::string> opened;
    Outcome open(const std::string& url, std::chrono::milliseconds) override {
        opened.push_back(url);
        return outcome;
    }
};

// Gathers results in order of arrival, so one collector can serve several sign-ins: index 0 is the
// first to end, not necessarily the first started.
struct Results {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<WebAuthenticationSession::Result> results;
    WebAuthenticationSession::Completion completion() {
        return [this](const WebAuthenticationSession::Result& result) {
            std::lock_guard lock(mutex);
            results.push_back(result);
            changed.notify_all();
        };
    }
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        // The predicate is checked before sleeping, so a result that arrived before this call is
        // not missed. The 20 s are real time, whatever the manual clock says, and bound a failing
        // test.
        return changed.wait_for(lock, 20s, [&] { return results.size() >= count; });
    }
};

TEST(WebAuthenticationSession, AcceptsOneMatchingCallbackWhilePending) {
    auto browser = std::make_shared<RecordingBrowser>();
    auto clock = std::make_shared<ManualClock>();
    WebAuthenticationSession session(browser, clock);
    Results results;
    LogCapture capture;
    EXPECT_FALSE(session.deliver("orvaledrive://auth/callback?code=early"));  // nothing pending

    session.start("https://auth.example.test/authorize", results.completion());
    EXPECT_TRUE(session.isPending());
    // Each URL is wrong in one way: host, path, scheme, or an extra path segment. None of them may
    // use up the pending sign-in, which the next delivery relies on.
    for (const char* foreign : {"orvaledrive://evil/callback?code=x", "orvaledrive://auth/other?code=x",
                                "https://auth/callback?code=x", "orvaledrive://auth/callback/x?code=x"})
        EXPECT_FALSE(session.deliver(foreign)) << foreign;
    // Scheme and host match in any letter case, yet the completion receives the URL exactly as
    // delivered, fragment included.
    EXPECT_TRUE(session.deliver("ORVALEDRIVE://Auth/callback?code=abc#frag"));
    EXPECT_FALSE(session.deliver("orvaledrive://auth/callback?code=again"));  // only once
    ASSERT_TRUE(results.waitFor(1));
    EXPECT_EQ(results.results[0].callback, "ORVALEDRIVE://Auth/callback?code=abc#frag");
    EXPECT_FALSE(session.isPending());
    EXPECT_TRUE(capture.contains("dropped a sign-in callback: no sign-in is waiting for one"));
    // The authorization code must stay out of the log, for the accepted callback as well as the
    // foreign ones.
    EXPECT_FALSE(capture.contains("code=abc"));
    EXPECT_FALSE(capture.contains("code=x"));
}

TEST(WebAuthenticationSession, TimesOutAndANewStartCancelsThePendingOne) {
    auto browser = std::make_shared<RecordingBrowser>();
    auto clock = std::make_shared<ManualClock>();
    WebAuthenticationSession session(browser, clock, 10min);
    Results results;
    session.start("https://auth.example.test/a", results.completion());
    session.start("https://auth.example.test/b", results.completion());
    // Starting /b ends /a, so the first result is the cancelled /a while /b stays pending.
    ASSERT_TRUE(results.waitFor(1));
    EXPECT_EQ(results.results[0].failure, WebAuthenticationSession::Failure::cancelled);
    clock->advance(9min);
    EXPECT_TRUE(session.isPending());
    // 9 + 1 minutes reach the 10-minute limit exactly, and that already counts as timed out.
    clock->advance(1min);
    ASSERT_TRUE(results.waitFor(2));
    EXPECT_EQ(results.results[1].failure, WebAuthenticationSession::Failure::timedOut);
    EXPECT_FALSE(session.deliver("orvaledrive://auth/callback?code=late"));
}

TEST(WebAuthenticationSession, ARefusingBrowserEndsTheSignIn) {
    auto browser = std::make_shared<RecordingBrowser>();
    browser->outcome = BrowserOpener::Outcome::refused;
    WebAuthenticationSession session(browser, std::make_shared<ManualClock>());
    Results results;
    session.start("https://auth.example.test/a", results.completion());
    // The refusal ends the sign-in by itself: the clock has not moved.
    ASSERT_TRUE(results.waitFor(1));
    EXPECT_EQ(results.results[0].failure, WebAuthenticationSession::Failure::couldNotOpen);
    session.start("javascript:alert(1)", results.completion());
    ASSERT_TRUE(results.waitFor(2));
    EXPECT_EQ(results.results[1].failure, WebAuthenticationSession::Failure::couldNotOpen);
}

TEST(Passkeys, ClientDataIsWhatABrowserSigns) {
    // The bytes 01 02 FF encode to "AQL_" in base64url, where ordinary base64 would end in "/".
    // The whole string is compared, so member order and spacing count too.
    EXPECT_EQ(Passkeys::clientDataJSON("\x01\x02\xFF", "https://app.orvale.io"),
              R"({"type":"webauthn.get","challenge":"AQL_","origin":"https://app.orvale.io","crossOrigin":false})");
}

TEST(Passkeys, SecurityKeyAuthenticatorDataIsUnwrapped) {
    const std::string data(37, 'a');
    // 0x58 starts a CBOR byte string whose length is in the next byte: 0x25 is 37, the size of
    // `data`.
    EXPECT_EQ(SecurityKeyPasskeys::unwrapAuthenticatorData(std::string("\x58\x25", 2) + data), data);
    // Short byte strings carry their length in the first byte: 0x45 is 0x40 + 5.
    EXPECT_EQ(SecurityKeyPasskeys::unwrapAuthenticatorData(std::string("\x45") + "abcde"), "abcde");
    EXPECT_EQ(SecurityKeyPasskeys::unwrapAuthenticatorData(data), data);  // not wrapped
    // The header announces 0x30 = 48 bytes but only 37 follow, so the input comes back whole,
    // header included.
    EXPECT_EQ(SecurityKeyPasskeys::unwrapAuthenticatorData(std::string("\x58\x30", 2) + data), std::string("\x58\x30", 2) + data);
}

}  // namespace
}  // namespace platform
