// The shell's tray icon on an X display with the test desktop's tray watcher.
#include "app/shell/AppDelegate.h"

#include "app/shell/StandInTrayIcon.h"
#include "tests/app/support/AppTestSupport.h"
#include "tests/app/support/DesktopProbe.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using apptest::waitFor;

// The delegate is declared last and so destroyed first, while the folder and the counter that its
// terminate callback writes to still exist.
class TrayTest : public ::testing::Test {
protected:
    // Only builds the delegate. Each test calls applicationDidFinishLaunching itself, so it can
    // first decide whether a tray watcher is present.
    void start() {
        AppDelegate::Options options;
        options.container = folder.path() / "container";
        options.port = 0;
        options.clock = std::make_shared<platform::ManualClock>();
        // Counts the request where a real exit would end the test program.
        options.terminate = [this] { ++terminations; };
        delegate = std::make_unique<AppDelegate>(std::move(options));
    }

    apptest::TemporaryFolder folder;
    apptest::DesktopProbe desktop;
    int terminations = 0;
    std::unique_ptr<AppDelegate> delegate;
};

TEST_F(TrayTest, TheStandInIconRegistersWithItsToolTipAndMenu) {
    ASSERT_TRUE(desktop.available());
    start();
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(waitFor([&] { return !desktop.registeredItems().empty(); }));
    EXPECT_EQ(desktop.itemToolTip(desktop.registeredItems().front()), "Orvlink");
    auto* icon = delegate->standInTrayIcon();
    ASSERT_NE(icon, nullptr);
    std::vector<std::string> labels;
    // Separators carry no label, so they are left out of the comparison.
    for (auto* action : icon->menu().actions())
        if (!action->isSeparator()) labels.push_back(action->text().toStdString());
    EXPECT_EQ(labels, (std::vector<std::string>{"Developer Window…", "Quit Orvale"}));

    // The user's clicks in the tray's menu, as the desktop's tray host sends them.
    const auto item = desktop.registeredItems().front();
    ASSERT_TRUE(desktop.clickMenuItem(item, "Developer Window…"));
    // The click is answered over D-Bus, and the window may appear only after more events have run,
    // hence the wait.
    ASSERT_TRUE(waitFor([&] { return apptest::visibleWindow("developerWindow") != nullptr; }));
    EXPECT_TRUE(QTest::qWaitForWindowExposed(apptest::visibleWindow("developerWindow")));
    EXPECT_EQ(terminations, 0);
    // A label that is not in the menu yields false, which shows that the true results around it
    // mean a real match.
    EXPECT_FALSE(desktop.clickMenuItem(item, "No Such Entry"));
    ASSERT_TRUE(desktop.clickMenuItem(item, "Quit Orvale"));
    EXPECT_TRUE(waitFor([&] { return terminations == 1; }));
}

// The watcher is released before launch, so the delegate starts with nowhere to register. The icon
// must stay null until the watcher is claimed, and then appear without a relaunch.
TEST_F(TrayTest, AWatcherThatComesLateStillGetsTheIcon) {
    ASSERT_TRUE(desktop.releaseWatcher());
    start();
    delegate->applicationDidFinishLaunching();
    // Lets work queued by the launch run first; otherwise the null below could merely mean that
    // nothing had happened yet.
    QCoreApplication::processEvents();
    EXPECT_EQ(delegate->standInTrayIcon(), nullptr);
    ASSERT_TRUE(desktop.claimWatcher());
    ASSERT_TRUE(waitFor([&] { return !desktop.registeredItems().empty(); }));
    ASSERT_NE(delegate->standInTrayIcon(), nullptr);
    EXPECT_EQ(desktop.itemToolTip(desktop.registeredItems().front()), "Orvlink");
}

}  // namespace
