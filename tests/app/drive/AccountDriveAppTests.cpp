// The account drive plugged into the application: the AppDelegate with the real engine on a free
// port, the launch's reconcile seam running the pass, the alerts as the application shows them, and
// the notices on the test desktop's notification server (a private session bus), whose clicks
// reach the application.
#include "Server/changes/OrvRefusal.h"
#include "Server/mounts/OrvMounts.h"
#include "app/drive/OrvRefusalNotifier.h"
#include "app/drive/qt/OrvAccountDriveApp.h"
#include "app/shell/AppDelegate.h"
#include "platform/DomainManager.h"
#include "platform/SharedDefaults.h"
#include "tests/app/drive/DriveTestSupport.h"
#include "tests/app/support/AppTestSupport.h"
#include "tests/app/support/DesktopProbe.h"

#include <QAbstractButton>
#include <QMessageBox>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace {

using testing::HasSubstr;

constexpr const char* ada = "aaaaaaaa-0000-4000-8000-00000000000a";
constexpr const char* ben = "bbbbbbbb-0000-4000-8000-00000000000b";
constexpr const char* studio = "5ace0000-0000-4000-8000-000000000001";

class AccountDriveAppTest : public ::testing::Test {
protected:
    AccountDriveAppTest() {
        desktop.reset();
        AppDelegate::Options options;
        options.container = folder.path() / "container";
        options.port = 0;
        delegate = std::make_unique<AppDelegate>(std::move(options));
        session.setSpaces({{studio, "Studio", false}});
        OrvAccountDriveApp::Options drive;
        drive.session = session.reader();
        drive.showSettings = [this](OrvSettingsTab tab) { opened.push_back(tab); };
        app = OrvAccountDriveApp::install(*delegate, drive);
    }
    ~AccountDriveAppTest() override {
        app.reset();
        delegate.reset();
    }

    bool launched() {
        bool done = false;
        delegate->applicationDidFinishLaunching([&] { done = true; });
        return apptest::waitFor([&] { return done; });
    }
    std::optional<apptest::RecordedNotification> notice(const std::string& summary) {
        for (const auto& n : desktop.notifications())
            if (n.summary == summary) return n;
        return std::nullopt;
    }

    apptest::TemporaryFolder folder;
    apptest::DesktopProbe desktop;
    drivetest::FakeSession session;
    std::vector<OrvSettingsTab> opened;
    std::unique_ptr<AppDelegate> delegate;
    std::unique_ptr<OrvAccountDriveApp> app;
};

// Launch runs the pass: Ben's earlier domain goes, its file kept and offered in the application's
// alert, and Ada's domain "Orvale" is set up on the engine.
TEST_F(AccountDriveAppTest, LaunchMountsTheSignedInAccountAndOffersKeptEdits) {
    platform::DomainManager& domains = delegate->domainManager();
    domains.addAndWait({ben, "Orvale", true, {}});
    const auto bensFolder = folder.path() / "container" / "domains" / ben;
    std::filesystem::create_directories(bensFolder);
    std::ofstream(bensFolder / "draft.txt") << "not sent";
    delegate->defaults().set(OrvMounts::accountKey, ben);
    session.signIn(ada);

    ASSERT_TRUE(launched());
    const auto registered = domains.domains();
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].identifier, ada);
    EXPECT_EQ(registered[0].displayName, "Orvale");
    EXPECT_EQ(delegate->defaults().stringValue(OrvMounts::accountKey), ada);

    QWidget* alert = nullptr;
    ASSERT_TRUE(apptest::waitFor([&] { return (alert = apptest::visibleWindow("alert")) != nullptr; }));
    auto* box = qobject_cast<QMessageBox*>(alert);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Some changes hadn't synced yet");
    EXPECT_EQ(box->informativeText(), "Orvale kept them in a folder so nothing is lost.");
    auto* show = apptest::control<QAbstractButton>(alert, "alertButton0");
    ASSERT_NE(show, nullptr);
    EXPECT_EQ(show->text(), "Show in File Manager");
    show->click();
    ASSERT_TRUE(apptest::waitFor([&] { return !desktop.fileManagerCalls().empty(); }));
    EXPECT_THAT(desktop.fileManagerCalls()[0], HasSubstr("preserved/" + std::string(ben)));
}

// The engine's refusal becomes a notice on the desktop; a click on a needs-attention notice opens
// the settings at Drive Changes, a click on any other opens nothing.
TEST_F(AccountDriveAppTest, NoticesReachTheDesktopAndTheirClicksTheApplication) {
    session.signIn(ada);
    ASSERT_TRUE(launched());
    delegate->notificationCenter().post(OrvRefusal::posted, std::nullopt, OrvRefusal{"7:rename", "a.txt"});
    ASSERT_TRUE(apptest::waitFor([&] { return notice("Couldn't rename \u201Ca.txt\u201D").has_value(); }));
    const auto refusal = *notice("Couldn't rename \u201Ca.txt\u201D");
    EXPECT_EQ(refusal.app, "Orvale");
    EXPECT_EQ(refusal.actions, (std::vector<std::string>{"default", "Open"}));

    app->notifier().postNotice(app->notificationCenter(), "1 change needs attention",
                               "Open Orvale Settings \u2192 Drive Changes to see what happened.", "orv.attention",
                               std::string(OrvRefusalNotifier::finderChangesTab), "orv.needsAttention",
                               "needs-attention notice");
    ASSERT_TRUE(apptest::waitFor([&] { return notice("1 change needs attention").has_value(); }));
    desktop.invokeAction(refusal.id, "default");
    desktop.invokeAction(notice("1 change needs attention")->id, "default");
    // The clicks arrive in order: once the second opened the settings, the first was handled.
    ASSERT_TRUE(apptest::waitFor([&] { return !opened.empty(); }));
    EXPECT_EQ(opened, std::vector<OrvSettingsTab>{OrvSettingsTab::finderChanges});
}

}  // namespace
