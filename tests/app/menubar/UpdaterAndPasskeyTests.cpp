// The updater's launch steps and items, and the passkey ceremony's one outcome, with the software
// passkey behind the authenticator interface.
#include "app/menubar/OrvPasskeySignIn.h"
#include "app/menubar/OrvUpdater.h"

#include "tests/app/menubar/TestMainThread.h"

#include "platform/Log.h"
#include "platform/SharedDefaults.h"
#include "platform/SoftwareUpdate.h"
#include "tests/platform/TestFolder.h"
#include "tests/support/SoftwarePasskey.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using menubartest::TestMainThread;

// An update framework that starts (or refuses to), for the states the Linux build never reaches.
class FakeUpdates final : public platform::SoftwareUpdateController {
public:
    explicit FakeUpdates(bool starts) : starts_(starts) {}
    void startUpdater() override {
        if (!starts_) throw std::runtime_error("the feed's signature key is missing");
    }
    void resetStoredFeedURL() override {}
    bool automaticallyChecksForUpdates() const override { return true; }
    bool canCheckForUpdates() const override { return true; }
    // Counted, so a test can tell whether a click on the menu item reached the controller.
    void checkForUpdates() override { ++checks; }
    int checks = 0;

private:
    bool starts_;
};

// The two differ in the feed entries: without them the updater is off, with them it tries to
// start.
const OrvUpdater::Info release = {{"version", "0.2.0"}, {"build", "41"}};
const OrvUpdater::Info withFeed = {{"build", "41"},
                                   {"updateFeedURL", "https://updates.orvale.test/feed.xml"},
                                   {"updatePublicKey", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="}};

// An updater ends up in one of three states: off with a reason, failed to start, or running. A
// failed start has no controller and no off reason either, which is why the third case expects
// false for both `running` and `off`.
TEST(Updater, EachLaunchStateAndItsItem) {
    platform::LogCapture log;
    struct Case {
        const char* name;
        OrvUpdater::Info info;
        bool debug;
        bool starts;
        bool running;
        bool off;
        const char* line;
    } cases[] = {
        {"debug build", release, true, true, false, true, "auto-update off: Debug build (auto-update runs in Release builds only)"},
        {"the Linux build: no feed", release, false, true, false, true, "package manager"},
        {"the package manager's controller", withFeed, false, false, false, false,
         "auto-update failed to start: updates come from the system's package manager"},
        {"a framework that starts", withFeed, false, true, true, false,
         "auto-update on: feed host updates.orvale.test, automatic checks on"},
    };
    for (const auto& c : cases) {
        log.clear();
        // Borrowed from the updater, which owns the controller. It stays null in the case that
        // uses the package manager's controller.
        FakeUpdates* made = nullptr;
        OrvUpdater updater([&]() -> std::unique_ptr<platform::SoftwareUpdateController> {
            // The case is picked by its name, so renaming it in the table changes which controller
            // it gets. The string_view makes this a comparison of text; two char pointers would be
            // compared by address.
            if (std::string_view(c.name) == "the package manager's controller")
                return std::make_unique<platform::PackageManagerUpdates>();
            auto fake = std::make_unique<FakeUpdates>(c.starts);
            made = fake.get();
            return fake;
        });
        updater.start(c.info, c.debug);
        updater.start(c.info, c.debug);  // once per process
        // Only a started controller is handed out; after a failed start this is null, as it is
        // when updates are off.
        EXPECT_EQ(updater.controller() != nullptr, c.running) << c.name;
        EXPECT_EQ(updater.offReason().has_value(), c.off) << c.name;
        EXPECT_TRUE(log.contains(c.line)) << c.name;
        const auto item = updater.makeMenuItem();
        EXPECT_EQ(item.title, "Check for Updates\u2026");
        // The item is offered in every state; when nothing runs it is disabled and its tooltip
        // says why.
        EXPECT_EQ(item.enabled, c.running) << c.name;
        EXPECT_EQ(item.tooltip, c.running ? "" : "Updates are off in this build.") << c.name;
        // Called in each case, also where there is no controller to ask.
        updater.checkForUpdates();
        if (c.running) {
            // Exactly 1: neither starting the updater nor making the menu item may begin a check.
            EXPECT_EQ(made->checks, 1);
        }
    }
}

// The item goes right behind About, or to the front of a menu that has no About. Its action is
// what marks it in the checks here, not its title.
TEST(Updater, TheMenuItemGoesInOnceAfterAbout) {
    OrvUpdater updater([] { return std::make_unique<platform::PackageManagerUpdates>(); });
    // This info has no feed, so updates are off; the item is installed all the same.
    updater.start(release, false);
    OrvMenuItem about;
    about.title = "About Orvale";
    about.action = OrvMenuItem::Action::about;
    OrvMenuItem quit;
    quit.title = "Quit Orvale";
    quit.action = OrvMenuItem::Action::quit;
    std::vector<OrvMenuItem> menu = {about, quit};
    updater.installMenuItem(&menu);
    updater.installMenuItem(&menu);
    // Three and not four: the second call found the item already there.
    ASSERT_EQ(menu.size(), 3u);
    EXPECT_EQ(menu[1].action, OrvMenuItem::Action::checkForUpdates);
    std::vector<OrvMenuItem> noAbout = {quit};
    updater.installMenuItem(&noAbout);
    EXPECT_EQ(noAbout.front().action, OrvMenuItem::Action::checkForUpdates);
    updater.installMenuItem(nullptr);  // the panel application has no application menu
}

// One updater is told of several launches in turn, and each step depends on the build the step
// before left in `defaults`.
TEST(Updater, TheLaunchedBuildAndWhereLocalStateLies) {
    platform::LogCapture log;
    platform::testing::TestFolder folder;
    // Kept in the test's own folder, so the record starts empty and the user's real defaults
    // aren't touched.
    platform::SharedDefaults defaults(folder.path() / "shared-defaults.json");
    OrvUpdater updater([] { return std::make_unique<platform::PackageManagerUpdates>(); });
    const auto bundle = folder.path() / "bin";
    std::filesystem::create_directories(bundle);
    // None of the three lies under `bin`, so all are counted as outside.
    const std::vector<std::filesystem::path> outside = {folder.path() / "container", folder.path() / "data", "/tmp"};

    // First launch: recorded, no change line.
    updater.noteLaunchedBuild(release, bundle, outside, defaults);
    EXPECT_EQ(defaults.stringValue("orv.launchedBuild"), "41");
    EXPECT_FALSE(log.contains("launched build changed"));
    EXPECT_TRUE(log.contains("local state outside the app bundle: 3 root(s) checked"));

    // The same build again writes nothing.
    int writes = 0;
    // Reading the value back couldn't show a needless write, as it would be "41" either way; the
    // observer can.
    auto token = defaults.observe([&](const std::string&) { ++writes; });
    updater.noteLaunchedBuild(release, bundle, outside, defaults);
    EXPECT_EQ(writes, 0);

    // Another build is logged and recorded; a record without a build reads "unknown".
    updater.noteLaunchedBuild({{"version", "0.3.0"}, {"build", "42"}}, bundle, outside, defaults);
    // The old build is named twice: once for the change and once for the extension that may still
    // run from it.
    EXPECT_TRUE(log.contains("launched build changed 41 → 42; an extension still running may be from 41 until it restarts"));
    updater.noteLaunchedBuild({{"version", "0.3.0"}}, bundle, outside, defaults);
    // The missing build replaces the "42" recorded just before; the old value isn't kept.
    EXPECT_EQ(defaults.stringValue("orv.launchedBuild"), "unknown");

    // A value of another type under the key is no record: it is replaced, with no change line.
    log.clear();
    defaults.set("orv.launchedBuild", 42);
    updater.noteLaunchedBuild(release, bundle, outside, defaults);
    EXPECT_EQ(defaults.stringValue("orv.launchedBuild"), "41");
    // The log was cleared before this step, since the line about 41 and 42 from above would still
    // match.
    EXPECT_FALSE(log.contains("launched build changed"));

    // State inside the application's folder is named.
    updater.noteLaunchedBuild(release, bundle, {bundle / "state", folder.path() / "data"}, defaults);
    // Logged as an error and with the full path of the root concerned, so the reader knows which
    // folder an update would remove.
    EXPECT_TRUE(log.contains(platform::LogLevel::error,
                             "local state INSIDE the app bundle; an update would delete it: " + (bundle / "state").string()));
}

// ---- the passkey ceremony ----

// The sheet as the window would show it: records what it is asked, and the cancel it was given.
class RecordingSheet final : public OrvPasskeySheet {
public:
    // The cancel function is kept and not called, so a test can press the button later, at a
    // moment of its choosing.
    void present(std::function<void()> cancel) override {
        ++presented;
        cancelButton = std::move(cancel);
    }
    void dismiss() override { ++dismissed; }
    int presented = 0, dismissed = 0;
    std::function<void()> cancelButton;
};

class PasskeyCeremony : public ::testing::Test {
protected:
    // The challenge is a fixed run of 32 equal bytes, so a test can check that exactly these bytes
    // arrive at the key. No credential is named, so the request should leave the choice open.
    OrvPasskey::Challenge challenge() const {
        OrvPasskey::Challenge c;
        c.id = "challenge-1";
        c.challenge = std::string(32, '\x07');
        c.relyingParty = OrvPasskey::relyingParty();
        c.userVerification = OrvPasskey::UserVerification::required;
        return c;
    }

    std::shared_ptr<TestMainThread> main = std::make_shared<TestMainThread>();
    testsupport::SoftwarePasskey key;
    std::shared_ptr<testsupport::SoftwarePasskeys> keys = std::make_shared<testsupport::SoftwarePasskeys>(key);
    std::shared_ptr<platform::SerialQueue> keyQueue = std::make_shared<platform::SerialQueue>("passkeys");
    std::shared_ptr<RecordingSheet> sheet = std::make_shared<RecordingSheet>();
    // Takes the four members declared above it, and members are initialised in the order of
    // declaration, so it must stay below them.
    OrvPasskeySignIn ceremony{sheet, keys, main, keyQueue};
    std::vector<OrvPasskeySignIn::Outcome> outcomes;
    // Appends and doesn't overwrite, so a finish that is called twice shows up as two outcomes.
    OrvPasskeySignIn::Finish record = [this](const OrvPasskeySignIn::Outcome& o) { outcomes.push_back(o); };
};

TEST_F(PasskeyCeremony, OneAssertionComesBackOnTheMainThread) {
    ceremony.begin(challenge(), record);
    // The sheet is up as soon as `begin()` returns, before the main thread has run anything.
    EXPECT_EQ(sheet->presented, 1);
    // The key answers on its own queue, and the outcome arrives only when the main thread runs
    // what was posted to it.
    ASSERT_TRUE(main->runUntil([&] { return !outcomes.empty(); }));
    ASSERT_TRUE(std::holds_alternative<OrvPasskey::Assertion>(outcomes[0]));
    EXPECT_EQ(std::get<OrvPasskey::Assertion>(outcomes[0]).attachment, OrvPasskey::Attachment::platform);
    const auto requests = keys->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].challenge, std::string(32, '\x07'));
    EXPECT_TRUE(requests[0].allowedCredentialIDs.empty());
    EXPECT_EQ(requests[0].userVerification, platform::Passkeys::UserVerification::required);
    // By the time the outcome is known the sheet has been taken down, once, and the ceremony is
    // free for another `begin()`.
    EXPECT_EQ(sheet->dismissed, 1);
    EXPECT_FALSE(ceremony.running());

    // Two completions of one ceremony: only the first is delivered.
    ceremony.begin(challenge(), record);
    // Called on the test thread, ahead of the key's own answer. The outcome is delivered within
    // the call, so the count below is 2 without running the main thread.
    ceremony.complete(OrvPasskeySignIn::Failed{"first"});
    ceremony.complete(OrvPasskeySignIn::Failed{"second"});
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[1], OrvPasskeySignIn::Outcome(OrvPasskeySignIn::Failed{"first"}));
    // The empty task returns only after the work queued before it on this serial queue, so an
    // answer from the key has been posted by then. Running the main thread first could miss it.
    keyQueue->sync([] {});
    main->runPending();  // the key's own answer for it goes nowhere
    EXPECT_EQ(outcomes.size(), 2u);
}

// The key serves one request at a time here, so a second ceremony has to withdraw the first
// request before its own can wait at the key.
TEST_F(PasskeyCeremony, ASecondBeginGivesTheKeyUpAndTheFirstFinishIsNeverCalled) {
    // From here on requests stay waiting at the key until `release()`, which gives the test time
    // to act in between.
    keys->hold();
    bool firstCalled = false;
    ceremony.begin(challenge(), [&](const auto&) { firstCalled = true; });
    // The first request must have reached the key; otherwise the second `begin()` would have
    // nothing there to cancel.
    ASSERT_TRUE(main->runUntil([&] { return keys->waiting() == 1; }));
    ceremony.begin(challenge(), record);
    // The first request was cancelled, so the key is free for the second.
    ASSERT_TRUE(main->runUntil([&] { return keys->requests().size() == 2 && keys->waiting() == 1; }));
    // Two requests were made and one waits, so the other was withdrawn, by exactly one cancel.
    EXPECT_EQ(keys->cancels(), 1);
    keys->release();
    ASSERT_TRUE(main->runUntil([&] { return !outcomes.empty(); }));
    EXPECT_TRUE(std::holds_alternative<OrvPasskey::Assertion>(outcomes[0]));
    // Checked after the second outcome has come, so that a late call of the first finish would
    // have had its chance.
    EXPECT_FALSE(firstCalled);
}

// The two ways to cancel differ: `cancel()` from the program ends the ceremony without calling the
// finish, while the sheet's button ends it with a `Cancelled` outcome.
TEST_F(PasskeyCeremony, NothingComesAfterCancelAndTheSheetsCancelIsCancelled) {
    platform::LogCapture log;
    keys->hold();
    ceremony.begin(challenge(), record);
    ASSERT_TRUE(main->runUntil([&] { return keys->waiting() == 1; }));
    ceremony.cancel();
    ASSERT_TRUE(main->runUntil([&] { return keys->waiting() == 0; }));
    // The key's queue is emptied first and the main thread run after it, so an outcome that was
    // wrongly sent would be in the list before it is checked.
    keyQueue->sync([] {});
    main->runPending();
    EXPECT_TRUE(outcomes.empty());
    EXPECT_EQ(keys->cancels(), 1);

    // The user cancels the sheet while the key waits: cancelled, nothing logged.
    ceremony.begin(challenge(), record);
    // The hold set above is still in force, so this request waits at the key as well.
    ASSERT_TRUE(main->runUntil([&] { return keys->waiting() == 1; }));
    // Calls the function the ceremony gave to `present()`, just as the button in the window would.
    sheet->cancelButton();
    ASSERT_TRUE(main->runUntil([&] { return !outcomes.empty(); }));
    EXPECT_EQ(outcomes[0], OrvPasskeySignIn::Outcome(OrvPasskeySignIn::Cancelled{}));
    EXPECT_FALSE(log.contains("passkey sheet error"));
}

// Each kind of failure maps to its own outcome: a cancel has no message, a missing key gets a
// fixed text, and any other failure passes on the key's own words.
TEST(PasskeyOutcome, AuthenticatorFailuresAsTheUserReadsThem) {
    platform::LogCapture log;
    auto& logger = platform::Log::logger("passkey");
    using Error = platform::Passkeys::Error;
    EXPECT_EQ(OrvPasskeySignIn::outcomeOf(Error(Error::Kind::cancelled, "not touched"), logger),
              OrvPasskeySignIn::Outcome(OrvPasskeySignIn::Cancelled{}));
    // The text of the error, "no key", isn't what the user sees; it is replaced by the fixed
    // message.
    EXPECT_EQ(OrvPasskeySignIn::outcomeOf(Error(Error::Kind::noDevice, "no key"), logger),
              OrvPasskeySignIn::Outcome(OrvPasskeySignIn::Failed{OrvPasskey::noPasskeyMessage()}));
    // Here the error's text is appended to a fixed opening, since it is the only thing that tells
    // the user what went wrong.
    EXPECT_EQ(OrvPasskeySignIn::outcomeOf(Error(Error::Kind::other, "the key refused: PIN blocked"), logger),
              OrvPasskeySignIn::Outcome(OrvPasskeySignIn::Failed{"Passkey sign-in failed: the key refused: PIN blocked"}));
    // Two lines for three calls: the missing key and the other failure are logged, the cancel
    // isn't, as it is the user's choice and no error.
    EXPECT_EQ(log.count("passkey sheet error"), 2u);
}

}  // namespace
