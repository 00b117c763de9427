// The account model's three ways to sign in, against the emulator over TLS with the session on a
// private keyring: e-mail and password, the browser (PKCE through the web authentication session),
// and a passkey (the software passkey behind the authenticator interface).
#include "app/menubar/OrvAccountModel.h"

#include "tests/app/menubar/TestMainThread.h"
#include "tests/session/SessionNetworkSupport.h"

#include "platform/BrowserOpener.h"
#include "platform/Log.h"
#include "platform/WebAuthenticationSession.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace std::chrono_literals;
using namespace sessiontest;
using menubartest::TestMainThread;

// A browser that goes to the authorize address and comes back where the provider sends it; or
// one that opens and never comes back.
class EmulatorBrowser final : public platform::BrowserOpener {
public:
    EmulatorBrowser(std::filesystem::path ca, bool comesBack) : ca_(std::move(ca)), comesBack_(comesBack) {}
    // Fetches the authorize address itself and keeps the redirect's location without following it;
    // a test must hand that address to the web session. Any answer but a 302 counts as a refusal.
    // The silent variant returns before the request, so callback stays empty.
    Outcome open(const std::string& url, std::chrono::milliseconds) override {
        ++opened;
        if (!comesBack_) return Outcome::opened;
        auto reply = emulatortest::perform({.url = url, .caFile = ca_});
        if (reply.status != 302) return Outcome::refused;
        std::lock_guard guard(mutex);
        callback = reply.headers.at("location");
        return Outcome::opened;
    }
    std::mutex mutex;
    std::optional<std::string> callback;
    std::atomic<int> opened = 0;

private:
    std::filesystem::path ca_;
    bool comesBack_;
};

class Anchor final : public OrvSignInAnchor {
public:
    class Sheet final : public OrvPasskeySheet {
    public:
        void present(std::function<void()> cancel) override { this->cancel = std::move(cancel); }
        void dismiss() override {}
        std::function<void()> cancel;
    };
    bool isVisible() const override { return visible; }
    // The model's closing callback is kept in closingSignal and runs inside close(). That call
    // leaves visible as it was, so hidden and closed windows are tested separately.
    OrvObservable::Subscription onClosing(std::function<void()> closing) override {
        return closingSignal.subscribe(std::move(closing));
    }
    std::shared_ptr<OrvPasskeySheet> passkeySheet() override { return sheet; }
    void close() { closingSignal.notify(); }

    bool visible = true;
    OrvObservable closingSignal;
    std::shared_ptr<Sheet> sheet = std::make_shared<Sheet>();
};

// Wires a real account model to the emulator, with a main thread and clock that the test drives.
// Member order matters: browser needs the certificates of net, web needs browser and the clock of
// main, and keys needs the passkey of net. The model comes last, so it is destroyed first, while
// the workers and auth it was given as plain pointers still exist.
class AccountSignIn : public ::testing::Test {
protected:
    explicit AccountSignIn(bool browserComesBack = true)
        : browser(std::make_shared<EmulatorBrowser>(net.emu.certificates.caFile(), browserComesBack)) {
        OrvAccountModel::Context context;
        context.mainThread = main;
        context.workers = &workers;
        context.auth = net.auth.get();
        context.webSession = web;
        context.passkeys = keys;
        context.keyQueue = keyQueue;
        model = std::make_unique<OrvAccountModel>(context);
    }

    // Waits for the attempt under way to end.
    void settled() { ASSERT_TRUE(main->runUntil([&] { return !model->busy(); })); }

    Network net;
    std::shared_ptr<TestMainThread> main = std::make_shared<TestMainThread>();
    std::shared_ptr<EmulatorBrowser> browser;
    std::shared_ptr<platform::WebAuthenticationSession> web =
        std::make_shared<platform::WebAuthenticationSession>(browser, main->clock);
    std::shared_ptr<testsupport::SoftwarePasskeys> keys = std::make_shared<testsupport::SoftwarePasskeys>(net.emu.passkey);
    std::shared_ptr<platform::SerialQueue> keyQueue = std::make_shared<platform::SerialQueue>("passkeys");
    platform::WorkerPool workers{2};
    std::unique_ptr<OrvAccountModel> model;
};

TEST_F(AccountSignIn, EmailAndPassword) {
    // Nothing typed: said so, nothing sent.
    model->setEmail("   ");
    model->setPassword("correct horse");
    // An address of blanks alone counts as missing even with a password typed. The refusal comes
    // within the call, so there is nothing to wait for.
    model->signIn();
    EXPECT_EQ(model->status(), "Enter your email and password.");
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(net.requests("auth.token"), 0);

    // A wrong password: the service's words, and the password stays to be corrected.
    model->setEmail(" \tada@example.com\u00A0");
    model->setPassword("wrong");
    model->signIn();
    EXPECT_TRUE(model->busy());
    EXPECT_EQ(model->status(), "Signing in\u2026");
    model->signIn();  // ignored while busy
    model->signInWithBrowser();
    settled();
    EXPECT_EQ(model->status(), "Invalid login credentials");
    EXPECT_EQ(model->password(), "wrong");
    // One token request shows that the second signIn() was dropped and not queued; the browser
    // count shows the same for the browser attempt.
    EXPECT_EQ(net.requests("auth.token"), 1);
    EXPECT_EQ(browser->opened, 0);

    model->setPassword("correct horse");
    model->signIn();
    settled();
    EXPECT_EQ(model->status(), "");
    // Success clears the password, whereas the refusal above left it in place.
    EXPECT_EQ(model->password(), "");
    EXPECT_EQ(model->email(), " \tada@example.com\u00A0");  // as typed
    ASSERT_TRUE(net.auth->session());
    EXPECT_EQ(net.auth->session()->userId, kAda);
    // Both attempts together make one session change: the refused one adds none.
    EXPECT_EQ(net.changes, 1);
}

TEST_F(AccountSignIn, TheBrowserHandsBackItsCallback) {
    model->signInWithBrowser();
    EXPECT_EQ(model->status(), "Waiting for the browser\u2026");
    EXPECT_TRUE(model->busy());
    ASSERT_TRUE(main->runUntil([&] {
        std::lock_guard guard(browser->mutex);
        return browser->callback.has_value();
    }));
    // What the instance socket forwards from the desktop entry.
    std::string callback;
    {
        // Copied out under the lock, so the mutex is free again before deliver() runs.
        std::lock_guard guard(browser->mutex);
        callback = *browser->callback;
    }
    // The attempt is still waiting at this point: the browser has only stored its callback, and
    // this hands it to the session so that sign-in can finish.
    EXPECT_TRUE(web->deliver(callback));
    settled();
    EXPECT_EQ(model->status(), "");
    ASSERT_TRUE(net.auth->session());
    EXPECT_EQ(net.auth->session()->userId, kAda);
}

class AccountSignInSilentBrowser : public AccountSignIn {
protected:
    AccountSignInSilentBrowser() : AccountSignIn(false) {}
};

TEST_F(AccountSignInSilentBrowser, ABrowserThatNeverAnswersIsCancelledOrTimesOut) {
    model->signInWithBrowser();
    // Cancelling waits for the browser to have been opened, so it is an attempt already under way
    // that gets cancelled, not one still starting.
    ASSERT_TRUE(main->runUntil([&] { return browser->opened == 1; }));
    model->cancelBrowserSignIn();
    settled();
    EXPECT_EQ(model->status(), "");

    model->signInWithBrowser();
    // The count carries over from the cancelled attempt, hence 2. The session must also be pending
    // before the clock moves, so that the jump falls within its wait.
    ASSERT_TRUE(main->runUntil([&] { return browser->opened == 2 && web->isPending(); }));
    // The session was built on this manual clock, so its full timeout passes without real waiting.
    // Unlike a cancel, which leaves the status empty, a timeout is reported.
    main->clock->advance(platform::WebAuthenticationSession::defaultTimeout);
    settled();
    EXPECT_EQ(model->status(), "Browser sign-in failed: the browser did not answer in time.");
    EXPECT_FALSE(net.auth->session());
}

TEST_F(AccountSignIn, APasskey) {
    auto anchor = std::make_shared<Anchor>();
    model->signInWithPasskey(anchor);
    EXPECT_EQ(model->status(), "Waiting for your passkey\u2026");
    settled();
    EXPECT_EQ(model->status(), "");
    ASSERT_TRUE(net.auth->session());
    EXPECT_EQ(net.auth->session()->userId, kAda);
    // One sign-in asks the authenticator exactly once.
    EXPECT_EQ(keys->requests().size(), 1u);
}

TEST_F(AccountSignIn, APasskeyAttemptEndsQuietlyWhenItsWindowGoes) {
    platform::LogCapture log;
    // Hidden before the challenge arrives: dropped.
    auto hidden = std::make_shared<Anchor>();
    // Set before the attempt starts, so the window is already hidden when the challenge comes
    // back. The key is then never asked, as the empty request list shows.
    hidden->visible = false;
    model->signInWithPasskey(hidden);
    settled();
    EXPECT_EQ(model->status(), "");
    EXPECT_TRUE(keys->requests().empty());
    EXPECT_TRUE(log.contains("passkey challenge dropped: its window is not visible"));

    // Closed while the key waits for a touch: the key request is cancelled and nothing follows.
    keys->hold();
    // With the key on hold the attempt cannot complete, which leaves time to close the window in
    // the middle of it.
    auto anchor = std::make_shared<Anchor>();
    model->signInWithPasskey(anchor);
    ASSERT_TRUE(main->runUntil([&] { return keys->waiting() == 1; }));
    EXPECT_TRUE(model->passkeyCeremonyRunning());
    anchor->close();
    // Checked straight after close(), with no turn of the main thread: the model lets go of the
    // attempt within the closing callback. The key's own request may end later, so that is waited
    // for below.
    EXPECT_FALSE(model->busy());
    EXPECT_FALSE(model->passkeyCeremonyRunning());
    ASSERT_TRUE(main->runUntil([&] { return keys->waiting() == 0; }));
    EXPECT_EQ(keys->cancels(), 1);
    // An empty job on the serial queue returns once the work queued before it is done, and
    // runPending() then runs what that work posted. Without both, a late result could arrive after
    // the checks below and go unnoticed.
    keyQueue->sync([] {});
    main->runPending();
    EXPECT_EQ(model->status(), "");
    EXPECT_FALSE(net.auth->session());
    EXPECT_TRUE(log.contains("passkey sign-in abandoned: its window closed"));
}

}  // namespace
