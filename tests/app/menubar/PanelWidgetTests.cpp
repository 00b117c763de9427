// The panel's widgets offscreen, over a drive status with scripted reads on the test's main
// thread: the status item's menu, badge and clicks, the popover's pages, the sign-in form, the
// welcome window's steps and the commands that open folders only inside the drive's root.
#include "app/menubar/OrvAccountModel.h"
#include "app/menubar/OrvMenuBarView.h"
#include "app/menubar/OrvPanelCommands.h"
#include "app/menubar/OrvPanelWidgets.h"
#include "app/menubar/OrvRecentActivity.h"
#include "app/menubar/OrvSignInForm.h"
#include "app/menubar/OrvStatusItem.h"
#include "app/menubar/OrvUpdater.h"
#include "app/menubar/OrvWelcomeWindow.h"

#include "tests/app/menubar/ScriptedStatus.h"
#include "tests/app/support/AppTestSupport.h"

#include "Server/session/OrvAuth.h"
#include "platform/BrowserOpener.h"
#include "platform/Log.h"
#include "platform/SoftwareUpdate.h"
#include "platform/WebAuthenticationSession.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace std::chrono_literals;
using menubartest::ScriptedStatus;
using Destination = OrvMenuBarRules::Destination;

// The one space the recent activity is told is mounted. The scripted read copies the space it is
// asked for into its entry, so the row belongs to this id.
constexpr const char* spaceA = "5ace0000-0000-4000-8000-00000000000a";

// The titles of a menu's entries as Qt holds them ("---" for a separator).
std::vector<std::string> titles(const QMenu& menu) {
    // QAction::text() keeps the mnemonic escape, so an ampersand meant literally appears here as
    // "&&".
    std::vector<std::string> out;
    for (auto* action : menu.actions()) out.push_back(action->isSeparator() ? "---" : action->text().toStdString());
    return out;
}

// Matches the whole text exactly, escapes included, and looks only at the top level: an entry of a
// submenu needs that submenu passed in. Returns null when there is no match. A change of status
// replaces the menu's actions, so look the entry up again after each one instead of keeping the
// pointer.
QAction* entry(const QMenu& menu, const QString& text) {
    for (auto* action : menu.actions())
        if (action->text() == text) return action;
    return nullptr;
}

// The visible widget named `name` under `parent`, once the widgets a change added are shown.
template <class T = QWidget>
T* child(QWidget& parent, const char* name) {
    QCoreApplication::processEvents();
    // Goes through all the matches because a page that is not current can hold a hidden widget of
    // the same name, and findChild could return that one. isVisibleTo asks about visibility
    // relative to the parent, so the answer does not depend on the parent itself being on screen.
    for (auto* found : parent.findChildren<T*>(name))
        if (found->isVisibleTo(&parent)) return found;
    return nullptr;
}

QString labelText(QWidget& parent, const char* name) {
    auto* label = child<QLabel>(parent, name);
    return label ? label->text() : QString("<none>");
}

// The drive status, the recent activity and the commands of one panel, with what the commands
// asked the platform for recorded.
class Panel : public ::testing::Test {
protected:
    Panel() {
        // The folders must exist on disk, because the commands check the real path before they
        // open one. The ampersand in the first name shows where Qt would take it for a mnemonic.
        std::filesystem::create_directories(world.root / "Band & Crew");
        std::filesystem::create_directories(world.root / "Space 2");
        world.script.folders = {world.root / "Band & Crew", world.root / "Space 2"};
        OrvPanelCommands::Platform platform;
        // Appends under the mutex that openedPaths() takes, so a call from a worker thread cannot
        // race with the test's polling. The prefix, "folder" here and "item" below, lets a test
        // tell which of the two platform calls was made.
        platform.showFolders = [this](const std::vector<std::filesystem::path>& paths) {
            std::lock_guard guard(mutex);
            for (const auto& p : paths) opened.push_back("folder " + p.string());
            return true;
        };
        platform.showItems = [this](const std::vector<std::filesystem::path>& paths) {
            std::lock_guard guard(mutex);
            for (const auto& p : paths) opened.push_back("item " + p.string());
            return true;
        };
        // Answers with the same place whatever item is asked for. A test sets revealAt before it
        // clicks a row; until then the answer is that no place is known.
        platform.finderURL = [this](std::string_view) { return revealAt; };
        platform.showWelcome = [this] { asked.push_back("welcome"); };
        platform.showSettings = [this](std::optional<OrvSettingsTab> tab) {
            asked.push_back(tab == OrvSettingsTab::finderChanges ? "settings finderChanges" : "settings");
        };
        platform.quit = [this] { asked.push_back("quit"); };
        // Stands in for the system switching the drive on: it only edits the scripted domains, and
        // the status learns of it when it next reads them.
        platform.enableAccountDomain = [this] {
            std::lock_guard guard(world.script.mutex);
            for (auto& domain : world.script.domains) domain.enabled = true;
        };
        commands = std::make_unique<OrvPanelCommands>(world.status(), world.main, world.workers, platform,
                                                      "https://orvale.test");
        OrvRecentActivity::Services services;
        // Gives one fixed entry for whatever space is asked, ignoring the other arguments, so a
        // finished read leads to one row per mounted space, here one.
        services.read = [](std::string_view space, std::string_view, int) {
            OrvRecentFileActivity e;
            e.id = "e1";
            e.occurredAt = 1'700'000'000 - 120;
            e.attachmentId = "a0000000-0000-4000-8000-000000000001";
            // The ampersand here and the tag in the actor's name below are characters Qt would
            // take for a mnemonic or for rich text, so a label that does not show plain text fails
            // the row test.
            e.fileName = "take & one.wav";
            e.actorLabel = "Ben <b>";
            e.spaceId = std::string(space);
            return std::vector<OrvRecentFileActivity>{e};
        };
        services.projects = [](std::string_view) { return std::nullopt; };
        // Reads under the script's mutex because the tests change the account under the same mutex
        // while workers may be reading.
        services.accountIdentifier = [this] {
            std::lock_guard guard(world.script.mutex);
            return world.script.account;
        };
        services.mountedSpaces = [] { return OrvRecentActivity::SpaceList{{spaceA, "Studio"}}; };
        recent = std::make_unique<OrvRecentActivity>(
            OrvRecentActivity::Context{world.main, &world.workers, world.main->wallClock}, services, world.status());
    }

    std::vector<std::string> openedPaths() {
        std::lock_guard guard(mutex);
        return opened;
    }
    // Drains the main thread's queued work before each check, so results that workers hand back
    // can land while the test waits. Gives false after 20 seconds, so callers wrap it in an
    // assertion. The condition runs many times and must be cheap and free of side effects.
    bool settle(const std::function<bool()>& done) {
        return apptest::waitFor([&] {
            world.main->runPending();
            return done();
        }, 20s);
    }

    // Declared first, so it is built before the commands and the recent activity and destroyed
    // after them; both are constructed on its status, main thread and workers.
    ScriptedStatus world;
    // Built here but not started: only the status item's tests start it, just before they build
    // the item.
    OrvUpdater updater{[] { return std::make_unique<platform::PackageManagerUpdates>(); }};
    std::unique_ptr<OrvPanelCommands> commands;
    std::unique_ptr<OrvRecentActivity> recent;
    std::mutex mutex;
    std::vector<std::string> opened;  // guarded by mutex
    // Has no lock, unlike the paths above: the callbacks that fill it have to run on the test's
    // own thread.
    std::vector<std::string> asked;
    std::optional<std::filesystem::path> revealAt;
};

// ---- the status item ------------------------------------------------------------------------

class StatusItemTest : public Panel {
protected:
    // Builds and installs the item on first use, so a test can script the status beforehand and
    // have the first menu drawn from it. Later calls return the same item, which is what lets
    // tests watch one menu change.
    OrvStatusItem& item() {
        if (!item_) {
            updater.start({{"build", "7"}}, false);
            OrvStatusItem::Context context{&world.status(), recent.get(), &updater, commands.get(), world.main,
                                           world.main->clock};
            item_ = std::make_unique<OrvStatusItem>(context);
            item_->install();
        }
        return *item_;
    }
    // A member of the derived fixture, so it is destroyed before the status, recent activity,
    // updater and commands it was given as raw pointers.
    std::unique_ptr<OrvStatusItem> item_;
};

TEST_F(StatusItemTest, TheMenuFollowsTheStatusWithTextsAsTyped) {
    world.script.user = OrvDriveStatus::Services::User{"a&b@example.com", "A-1"};
    world.refreshed(true);
    item();
    EXPECT_EQ(titles(item().menu()),
              (std::vector<std::string>{"Orvlink", "a&&b@example.com", "Ready in the file manager", "Pause Uploads",
                                        "---", "Open Orvale in the File Manager", "Band && Crew", "Space 2", "---",
                                        "Open orvale.test", "Settings…", "Check for Updates…", "Report a Problem…",
                                        "---", "Quit Orvale"}));
    // The e-mail is its own disabled entry; updates come from the package manager.
    EXPECT_FALSE(item().menu().actions()[1]->isEnabled());
    EXPECT_FALSE(entry(item().menu(), "Check for Updates…")->isEnabled());

    // Signed out with 2 changes waiting: "Sign In…", the attention entry, no pause control.
    world.script.user.reset();
    // This number must come back in the attention entry's text as "(2)".
    world.script.count = 2;
    world.refreshed(false);
    // Runs what the refresh queued on the main thread, so that the menu is read after it has
    // caught up.
    world.main->runPending();
    const auto signedOut = titles(item().menu());
    // Only the first four entries are compared, as these depend on being signed out; the check
    // below searches the whole list to prove the pause entry is gone and not just moved.
    EXPECT_EQ(std::vector<std::string>(signedOut.begin(), signedOut.begin() + 4),
              (std::vector<std::string>{"Orvlink", "Signed out", "Sign In…", "Changes Need Attention (2)…"}));
    EXPECT_EQ(std::count(signedOut.begin(), signedOut.end(), "Pause Uploads"), 0);
    entry(item().menu(), "Changes Need Attention (2)…")->trigger();
    entry(item().menu(), "Sign In…")->trigger();
    // The attention entry was triggered first, so the order is checked too: it must open settings
    // on the finder changes tab, not on the default one.
    EXPECT_EQ(asked, (std::vector<std::string>{"settings finderChanges", "welcome"}));
}

TEST_F(StatusItemTest, BadgeAndTooltipCountChangesNeedingAttention) {
    struct Case {
        std::int64_t count;
        QString badge;
    };
    // The cases sit on the edges: 0 shows no badge, 9 is the last count shown as itself, and from
    // 10 on the text stays "9+", so 250 looks the same as 10.
    for (const auto& c : {Case{0, ""}, Case{1, "1"}, Case{9, "9"}, Case{10, "9+"}, Case{250, "9+"}}) {
        world.script.count = c.count;
        world.refreshed(false);
        item();
        world.main->runPending();
        EXPECT_EQ(item().badge(), c.badge) << c.count;
        // The tooltip carries the status title only when something needs attention; with nothing
        // waiting it is the bare name.
        EXPECT_EQ(item().tray()->toolTip().toStdString(),
                  c.count == 0 ? "Orvlink" : "Orvlink, " + world.status().title())
            << c.count;
    }
}

TEST_F(StatusItemTest, PauseEntriesPauseAndResumeAndOtherTagsDoNothing) {
    world.refreshed(true);
    auto* pause = entry(item().menu(), "Pause Uploads");
    ASSERT_NE(pause, nullptr);
    ASSERT_NE(pause->menu(), nullptr);
    EXPECT_EQ(titles(*pause->menu()), (std::vector<std::string>{"For 15 Minutes", "For 30 Minutes", "For 1 Hour",
                                                                 "For 2 Hours", "Until Tomorrow", "Until I Resume"}));
    // Six lengths are offered, so 6 and -1 are the nearest tags on either side of the range 0 to
    // 5. No entry in the menu carries them, which is why they are handed to perform() directly.
    for (int tag : {6, -1}) {
        OrvMenuItem stray;
        stray.action = OrvMenuItem::Action::pauseUploads;
        stray.tag = tag;
        item().perform(stray);
        EXPECT_FALSE(world.status().uploadsPausedUntil()) << tag;
    }
    entry(*pause->menu(), "For 15 Minutes")->trigger();
    ASSERT_TRUE(world.status().uploadsPausedUntil());
    // The difference can be compared exactly because nothing advances the scripted clock between
    // the trigger and this line.
    EXPECT_EQ(*world.status().uploadsPausedUntil() - world.status().now(), std::chrono::minutes(15));
    world.main->runPending();
    // The two entries replace each other: with uploads paused the menu offers only the resume
    // entry, so the pause entry found earlier must not be used past this point.
    ASSERT_NE(entry(item().menu(), "Resume Uploads"), nullptr);
    EXPECT_EQ(entry(item().menu(), "Pause Uploads"), nullptr);
    entry(item().menu(), "Resume Uploads")->trigger();
    EXPECT_FALSE(world.status().uploadsPausedUntil());
}

// The host reads the menu again at each change: a refresh that read what is shown changes nothing.
TEST_F(StatusItemTest, ARefreshThatReadNothingNewLeavesTheMenuAsItIs) {
    world.refreshed(true);
    item();
    world.main->runPending();
    // Keeps the action pointers, not the texts. A rebuild that produced the same texts would still
    // make new actions, and the comparison below would catch it.
    const auto before = item().menu().actions();
    world.refreshed(false);
    world.main->runPending();
    EXPECT_EQ(item().menu().actions(), before);
    // The counterpart that gives the check above its meaning: a refresh that does read something
    // new has to replace the actions and move the badge.
    world.script.count = 2;
    world.refreshed(false);
    world.main->runPending();
    EXPECT_NE(item().menu().actions(), before);
    EXPECT_EQ(item().badge(), "2");
}

// Every click goes through the same handler, so the item must work out from the time of the last
// close whether to open. The scripted clock makes that limit exact.
TEST_F(StatusItemTest, AClickTogglesThePopoverAndAClickThatClosedItDoesNotReopenIt) {
    world.refreshed(true);
    item().clicked();
    ASSERT_TRUE(item().popover().isVisible());
    // The popover has a fixed size, whichever page it shows.
    EXPECT_EQ(item().popover().size(), QSize(420, 480));
    // A second click closes it.
    item().clicked();
    EXPECT_FALSE(item().popover().isVisible());
    // The press outside the popup closed it; the Activate that follows within 500 ms leaves it.
    world.main->advance(499ms);
    // At 499 ms after the close the click is swallowed. It does not start the wait again: one more
    // millisecond brings the total to 500, and the next click opens the popover.
    item().clicked();
    EXPECT_FALSE(item().popover().isVisible());
    world.main->advance(1ms);
    item().clicked();
    EXPECT_TRUE(item().popover().isVisible());
    // The page chosen stays for the next opening.
    item().view().select(Destination::spaces);
    item().clicked();
    // Moves past the 500 ms in which a click after a close is ignored; without this the next click
    // would not open the popover.
    world.main->advance(1s);
    item().clicked();
    EXPECT_EQ(item().view().selection(), Destination::spaces);
    item().clicked();
}

// ---- the popover ----------------------------------------------------------------------------

class PopoverTest : public Panel {
protected:
    // Built on first use and shown at once, because a hidden view does not draw what changes and
    // the tests read its labels.
    OrvMenuBarView& view() {
        if (!view_) {
            view_ = std::make_unique<OrvMenuBarView>(world.status(), *recent, updater, *commands, [this] { ++closes; });
            view_->show();
        }
        return *view_;
    }
    std::unique_ptr<OrvMenuBarView> view_;
    // Counts how often the view asked to be closed. The callback does nothing else, so the view
    // stays up and a test can go on using it after a click.
    int closes = 0;
};

// Checks which text wins the strip's second line. A pause takes it from the transfer when changes
// also need attention; a pause alone hides it; otherwise it is the transfer's detail. The buttons
// follow separately: review when something is pending, sign in when signed out, pause only when
// signed in.
TEST_F(PopoverTest, TheStripsSecondLineAndTheTransfersActions) {
    struct Case {
        const char* what;
        std::int64_t pending;
        bool paused;
        bool signedIn;
        QString second;  // "<none>" when hidden
        std::vector<std::string> buttons;
    };
    OrvTransferSummary sending;
    sending.sending = 1;
    sending.currentFile = "mix.wav";
    world.script.transfer = sending;
    const auto detail = QString::fromStdString(*sending.menuDetail());
    world.refreshed(true);
    view().select(Destination::transfers);
    // Read afresh for each case, since the text exists only once uploads are paused. The table
    // therefore holds the word "pause", swapped for the real text before the comparison.
    const auto pausedLine = [&] { return QString::fromStdString(world.status().pauseStatusText().value_or("")); };
    for (const auto& c : std::vector<Case>{
             {"transfer", 0, false, true, detail, {}},
             {"paused and needing attention", 3, true, true, "pause", {"Review Changes…"}},
             {"paused only", 0, true, true, "<none>", {}},
             {"signed out with 2 pending", 2, false, false, detail, {"Sign In…", "Review Changes…"}},
         }) {
        world.script.count = c.pending;
        if (c.signedIn)
            world.script.user = OrvDriveStatus::Services::User{"ada@example.com", "A-1"};
        else
            world.script.user.reset();
        world.refreshed(false);
        // Set either way in every pass, because a pause outlives the case that made it and would
        // change the next one's second line.
        if (c.paused)
            world.status().pauseUploads(OrvUploadSettings::PauseLength::oneHour);
        else
            world.status().resumeUploads();
        const auto expected = c.second == "pause" ? pausedLine() : c.second;
        auto* second = child<QLabel>(view(), "stripSecondLine");
        EXPECT_EQ(second ? second->text() : QString("<none>"), expected) << c.what;
        // Stays empty when there is no action row, which is how the cases without buttons pass.
        std::vector<std::string> buttons;
        if (auto* row = child(view(), "actionRow"))
            for (auto* b : row->findChildren<QPushButton*>()) buttons.push_back(b->text().toStdString());
        EXPECT_EQ(buttons, c.buttons) << c.what;
        EXPECT_EQ(child(view(), "pauseButton") != nullptr, c.signedIn) << c.what;
    }
}

// Off screen the popover draws nothing; it shows what changed meanwhile when it comes back.
TEST_F(PopoverTest, ChangesOffScreenAreDrawnWhenItShows) {
    world.script.user = OrvDriveStatus::Services::User{"ada@example.com", "A-1"};
    world.refreshed(true);
    EXPECT_EQ(labelText(view(), "accountLine"), "ada@example.com");
    view().hide();
    world.script.user = OrvDriveStatus::Services::User{"grace@example.com", "G-2"};
    world.refreshed(false);
    // The status already holds the new user here; the label keeps the earlier one because the view
    // is hidden. If this fails, the view is drawing off screen.
    EXPECT_EQ(view().findChild<QLabel*>("accountLine")->text(), "ada@example.com");
    view().show();
    EXPECT_EQ(labelText(view(), "accountLine"), "grace@example.com");
}

// A row's click first asks the popover to close, then has the folder checked and opened. The rest
// goes around the rows and calls the command directly, to reach folders that a row would not
// offer.
TEST_F(PopoverTest, SpacesOpenOnlyInsideTheRootAndCloseThePopoverFirst) {
    world.refreshed(true);
    view().select(Destination::spaces);
    auto rows = view().findChildren<OrvMenuBarRow*>("spaceRow");
    ASSERT_EQ(rows.size(), 2);
    // The row keeps the single ampersand, where the menu needs it doubled.
    EXPECT_EQ(rows[0]->title(), "Band & Crew");
    QTest::mouseClick(rows[0], Qt::LeftButton);
    // Holds straight after the click, while the opening has to be waited for: closing does not
    // wait for the check of the folder.
    EXPECT_EQ(closes, 1);
    ASSERT_TRUE(settle([&] { return openedPaths().size() == 1; }));
    EXPECT_EQ(openedPaths()[0], "folder " + (world.root / "Band & Crew").string());

    // A folder the status does not list, and a listed one that became a link, are not opened.
    platform::LogCapture log;
    // Refused at once, before the disk is looked at, because the path is not among the status's
    // folders; so the log is checked without waiting.
    commands->openSpace(world.root / ".." / "elsewhere");
    EXPECT_TRUE(log.contains("a space folder the drive does not list: not opened"));
    // The folder is swapped for a link with no refresh after it, so the status still lists it and
    // the first check passes. Only the look at the disk can refuse it, and that answer has to be
    // waited for.
    std::filesystem::remove_all(world.root / "Space 2");
    std::filesystem::create_directory_symlink(world.folder.path(), world.root / "Space 2");
    commands->openSpace(world.root / "Space 2");
    ASSERT_TRUE(settle([&] { return log.contains("a space folder outside the drive's folder: not opened"); }));
    // Still the one folder from the click: neither refusal reached the platform.
    EXPECT_EQ(openedPaths().size(), 1u);

    // The page title follows the selection, and the page keeps its place while hidden.
    EXPECT_EQ(labelText(view(), "pageTitle"), "Spaces");
    view().select(Destination::activity);
    view().select(Destination::spaces);
    EXPECT_EQ(labelText(view(), "pageTitle"), "Spaces");

    // Without a root: the message, and "Open Orvale in the File Manager" off.
    {
        // The workers read the domains under this mutex, so the change is made under it, and the
        // lock is released before the refresh that reads them.
        std::lock_guard guard(world.script.mutex);
        world.script.domains[1].rootFolder = "";
    }
    world.refreshed(true);
    EXPECT_EQ(labelText(view(), "spacesMessage"), "Your spaces show here once Orvale is on in the file manager.");
    EXPECT_FALSE(child<QPushButton>(view(), "openDriveRow")->isEnabled());
}

TEST_F(PopoverTest, ActivityRowsShowTheServicesTextsAsTypedAndRevealInsideTheRoot) {
    world.refreshed(true);
    view();
    recent->refreshIfNeeded();
    // The read runs on the workers, so the rows appear only after its result has come back to the
    // main thread.
    ASSERT_TRUE(settle([&] { return recent->rowsShown(); }));
    auto* row = child<QPushButton>(view(), "recentRow");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(labelText(*row, "recentFileName"), "take & one.wav");
    // Compares only the start: the tag must appear as typed after the actor's name is put in, and
    // what follows the separator is left open.
    EXPECT_TRUE(labelText(*row, "recentSubtitle").startsWith("Ben <b> · "));
    EXPECT_EQ(child<QLabel>(*row, "recentFileName")->textFormat(), Qt::PlainText);

    // A place outside the root is never shown; one inside is, after the popover closes.
    platform::LogCapture log;
    revealAt = world.folder.path() / "outside.wav";
    // The file really exists, so the refusal can come only from where it lies and not from its
    // being missing.
    std::ofstream(*revealAt) << "x";
    QTest::mouseClick(row, Qt::LeftButton);
    ASSERT_TRUE(settle([&] { return log.contains("a changed file outside the drive's folder: not shown"); }));
    EXPECT_TRUE(openedPaths().empty());
    // A refused place leaves the popover open; it closes only when something is going to be shown.
    EXPECT_EQ(closes, 0);
    revealAt = world.root / "Space 2" / "take & one.wav";
    std::ofstream(*revealAt) << "x";
    // Looks the row up again instead of using the earlier pointer, which would not survive a
    // redraw of the rows.
    QTest::mouseClick(child<QPushButton>(view(), "recentRow"), Qt::LeftButton);
    ASSERT_TRUE(settle([&] { return openedPaths().size() == 1; }));
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(openedPaths()[0], "item " + revealAt->string());
}

// Calls the check by itself on a real tree holding a folder, a file, a link to a folder and a link
// to a file, since its answer depends on what is on disk.
TEST(PanelCommands, InsideTheRootMeansNoDotDotAndNoLinkOnTheWay) {
    platform::testing::TestFolder folder;
    const auto root = folder.path() / "root";
    std::filesystem::create_directories(root / "Space" / "deep");
    std::ofstream(root / "Space" / "file.txt") << "x";
    std::filesystem::create_directory_symlink(folder.path(), root / "Link");
    std::filesystem::create_symlink(root / "Space" / "file.txt", root / "Space" / "link.txt");
    struct Case {
        std::filesystem::path path;
        bool allowRoot;
        bool inside;
    };
    // Dots are judged by where they lead: "Space/../Space/deep" stays inside and passes, while
    // "Space/../../elsewhere" climbs out of the root and fails. "Link/root" leads back to the root
    // itself but fails for passing through a link. The root counts only when allowRoot is set, and
    // a missing or relative path is never inside.
    for (const auto& c : std::vector<Case>{{root / "Space" / "file.txt", false, true},
                                           {root / "Space" / "deep", false, true},
                                           {root, false, false},
                                           {root, true, true},
                                           {root / "Space" / ".." / "Space" / "deep", false, true},
                                           {root / "Space" / ".." / ".." / "elsewhere", false, false},
                                           {root / "Link", false, false},
                                           {root / "Link" / "root", false, false},
                                           {root / "Space" / "link.txt", false, false},
                                           {root / "Space" / "missing", false, false},
                                           {"Space/file.txt", false, false}})
        EXPECT_EQ(OrvPanelCommands::insideRoot(root, c.path, c.allowRoot), c.inside) << c.path;
    // A root that is itself a link is no root.
    EXPECT_FALSE(OrvPanelCommands::insideRoot(root / "Link", root / "Link" / "root", false));
}

// ---- the sign-in form and the welcome window ------------------------------------------------

// A browser that opens and never calls back.
class SilentBrowser final : public platform::BrowserOpener {
public:
    // Reports success, so the web session goes on waiting for a callback until it is cancelled,
    // which keeps the model busy long enough to look at the form.
    Outcome open(const std::string&, std::chrono::milliseconds) override { return Outcome::opened; }
};

class Onboarding : public Panel {
protected:
    Onboarding() {
        // The configuration is written before OrvAuth is created on this container. It names a
        // port on the local machine, so a sign-in attempt stays on this machine and ends without
        // signing in.
        std::filesystem::create_directories(container);
        std::ofstream(container / "orvale-drive.json")
            << R"({"supabaseURL":"https://127.0.0.1:1","supabasePublishableKey":"pk-test"})";
        // Starts from the system's options and replaces only the container, which keeps the files
        // inside the test's own folder.
        auto options = OrvAuth::systemOptions();
        options.container = container;
        auth = std::make_unique<OrvAuth>(options);
        // Uses the scripted clock, so the wait for the browser does not run out while a slow test
        // is still looking at it.
        web = std::make_shared<platform::WebAuthenticationSession>(std::make_shared<SilentBrowser>(), world.main->clock);
        OrvAccountModel::Context context;
        context.mainThread = world.main;
        context.workers = &world.workers;
        context.auth = auth.get();
        context.webSession = web;
        context.keyQueue = std::make_shared<platform::SerialQueue>("keys");
        model = std::make_unique<OrvAccountModel>(context);
    }

    // Initialised from the base fixture's folder, which exists by then, and ready before the
    // constructor's body writes into it.
    std::filesystem::path container = world.folder.path() / "container";
    std::unique_ptr<OrvAuth> auth;
    std::shared_ptr<platform::WebAuthenticationSession> web;
    // Declared last, so it goes first: its context holds a raw pointer to auth.
    std::unique_ptr<OrvAccountModel> model;
};

// Runs one model through a form without an owner window and then through the welcome window's
// form. Both show the same state, so each attempt has to be over before the next starts.
TEST_F(Onboarding, BusyTurnsOffTheFiveControlsAndABrowserSignInCanBeCancelled) {
    OrvSignInForm form(*model, [] { return nullptr; });
    form.show();
    auto controls = [&] {
        // Each of the five must be visible: child() returns null for a hidden one, and this does
        // not check for it.
        std::vector<bool> enabled;
        for (const char* name : {"emailField", "passwordField", "signInButton", "googleButton", "passkeyButton"})
            enabled.push_back(child(form, name)->isEnabled());
        return enabled;
    };
    // Empty fields: the model's text, in red, nothing busy.
    QTest::mouseClick(child<QPushButton>(form, "signInButton"), Qt::LeftButton);
    EXPECT_EQ(labelText(form, "statusText"), "Enter your email and password.");
    EXPECT_EQ(controls(), std::vector<bool>(5, true));

    // Typing binds the model; while the attempt runs the five controls are off.
    QTest::keyClicks(child<QLineEdit>(form, "emailField"), "  ada@example.com ");
    QTest::keyClicks(child<QLineEdit>(form, "passwordField"), "wrong");
    // The spaces stay in the model as typed; the field must not trim them while the user is still
    // typing.
    EXPECT_EQ(model->email(), "  ada@example.com ");
    // Return in the password field submits just as the button does. The model is busy before this
    // call returns, so the checks below need no waiting.
    QTest::keyClick(child<QLineEdit>(form, "passwordField"), Qt::Key_Return);
    EXPECT_TRUE(model->busy());
    EXPECT_EQ(controls(), std::vector<bool>(5, false));
    EXPECT_EQ(labelText(form, "statusText"), "Signing in…");
    EXPECT_NE(child(form, "spinner"), nullptr);
    // Cancelling belongs to browser sign-ins; a password attempt shows the spinner and no cancel
    // button.
    EXPECT_EQ(child(form, "cancelBrowserButton"), nullptr);
    ASSERT_TRUE(settle([&] { return !model->busy(); }));
    EXPECT_EQ(controls(), std::vector<bool>(5, true));
    EXPECT_EQ(child(form, "spinner"), nullptr);

    // Google without an owner window does nothing; with one it waits for the browser, "Cancel"
    // ends it as cancelled.
    QTest::mouseClick(child<QPushButton>(form, "googleButton"), Qt::LeftButton);
    EXPECT_FALSE(model->busy());
    OrvWelcomeWindow::Context context{&world.status(), model.get(), commands.get(), world.main, [] { return true; },
                                      "https://orvale.test/help"};
    // The window shows its sign-in step, and with it the form, only while nobody is signed in.
    world.script.user.reset();
    world.refreshed(false);
    OrvWelcomeWindow welcome(context);
    welcome.showWindow();
    auto* welcomeForm = child<OrvSignInForm>(welcome, "signInForm");
    ASSERT_NE(welcomeForm, nullptr);
    QTest::mouseClick(child<QPushButton>(*welcomeForm, "googleButton"), Qt::LeftButton);
    EXPECT_TRUE(model->busy());
    EXPECT_EQ(labelText(*welcomeForm, "statusText"), "Waiting for the browser…");
    auto* cancel = child<QPushButton>(*welcomeForm, "cancelBrowserButton");
    ASSERT_NE(cancel, nullptr);
    QTest::mouseClick(cancel, Qt::LeftButton);
    ASSERT_TRUE(settle([&] { return !model->busy(); }));
    EXPECT_EQ(model->status(), "");
    EXPECT_EQ(child(*welcomeForm, "cancelBrowserButton"), nullptr);

    // A hidden owner: the passkey button does nothing.
    welcome.hide();
    // Uses click() because a hidden window takes no mouse events. The button is found with
    // findChild and is still enabled, so only the check of the owner window stops the attempt.
    welcomeForm->findChild<QPushButton*>("passkeyButton")->click();
    EXPECT_FALSE(model->busy());
}

TEST_F(Onboarding, TheStepFollowsTheHeadlineAndPollsOnlyInTurnOnWhileShown) {
    OrvWelcomeWindow::Context context{&world.status(), model.get(), commands.get(), world.main, [] { return true; },
                                      "https://orvale.test/help"};
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* page;
        int dots;
        bool polls;
    };
    const auto user = OrvDriveStatus::Services::User{"ada@example.com", "A-1"};
    // Makes the domain present or absent by changing which account the script reports: with
    // "nobody" the window finds no domain for the account, with "ADA-1" it finds the second one,
    // whose switch is set here as well.
    auto domains = [&](bool present, bool enabled) {
        std::lock_guard guard(world.script.mutex);
        world.script.domains[1].enabled = enabled;
        world.script.account = present ? std::optional<std::string>("ADA-1") : std::optional<std::string>("nobody");
    };
    OrvWelcomeWindow welcome(context);
    welcome.showWindow();
    // The cases build on each other and must keep their order: the user set in the second stays
    // for the rest, and the last adds a waiting change to the ready state. Both middle steps light
    // two dots and poll, since each waits for a change made outside the window.
    for (const auto& c : std::vector<Case>{
             {"signed out", [&] { world.script.user.reset(); }, "signInStep", 1, false},
             {"no domain yet", [&] { world.script.user = user; domains(false, true); }, "addingStep", 2, true},
             {"switched off", [&] { domains(true, false); }, "turnOnStep", 2, true},
             {"ready", [&] { domains(true, true); }, "readyStep", 3, false},
             {"needs attention", [&] { world.script.count = 1; }, "readyStep", 3, false},
         }) {
        c.arrange();
        world.refreshed(true);
        EXPECT_EQ(welcome.findChild<QStackedWidget*>("stepContent")->currentWidget()->objectName().toStdString(),
                  c.page)
            << c.what;
        int lit = 0;
        // Adds up the dots' "lit" property, so it checks how many are lit, not which ones.
        for (int i = 0; i < 3; ++i) lit += welcome.findChild<QLabel*>(QString("stepDot%1").arg(i))->property("lit").toBool();
        EXPECT_EQ(lit, c.dots) << c.what;
        EXPECT_EQ(welcome.findChild<QWidget*>("stepDots")->accessibleName(), QString("Step %1 of 3").arg(c.dots)) << c.what;
        EXPECT_EQ(welcome.state().polling(), c.polls) << c.what;
        // The window is needed until all three steps are done. Changes needing attention do not
        // bring it back: the last case is still at step 3.
        EXPECT_EQ(OrvWelcomeWindow::isNeeded(world.status()), c.dots < 3) << c.what;
    }

    // Switched off again: "Turn On Orvale" switches the domain on, and the window moves on.
    world.script.count = 0;
    domains(true, false);
    world.refreshed(true);
    ASSERT_EQ(welcome.content(), OrvWelcomeState::Content::turnOn);
    // Hidden, it stops polling; shown again, it starts.
    welcome.hide();
    EXPECT_FALSE(welcome.state().polling());
    welcome.showWindow();
    EXPECT_TRUE(welcome.state().polling());
    // Nothing refreshes the status by hand from here on. The click reaches enableAccountDomain,
    // which edits the script, and the window has to pick that up itself to reach the ready step.
    QTest::mouseClick(child<QPushButton>(welcome, "turnOnButton"), Qt::LeftButton);
    ASSERT_TRUE(settle([&] { return welcome.content() == OrvWelcomeState::Content::ready; }));
    // The drive's folder is checked after the domain reads as on: the button follows it.
    EXPECT_TRUE(settle([&] { return child<QPushButton>(welcome, "openInFileManagerButton")->isEnabled(); }));
    EXPECT_FALSE(welcome.state().polling());
    QTest::mouseClick(child<QPushButton>(welcome, "doneButton"), Qt::LeftButton);
    EXPECT_FALSE(welcome.isVisible());
}

TEST_F(Onboarding, WithoutAConfigurationTheSignInStepSaysSo) {
    OrvWelcomeWindow::Context context{&world.status(), model.get(), commands.get(), world.main, [] { return false; },
                                      "https://orvale.test/help"};
    // Both places that can tell say no: the script's flag and the window's own callback. The
    // container still holds the fixture's configuration, so the step does not come from that file.
    world.script.configured = false;
    world.refreshed(false);
    OrvWelcomeWindow welcome(context);
    welcome.showWindow();
    EXPECT_EQ(welcome.content(), OrvWelcomeState::Content::notConfigured);
    EXPECT_EQ(labelText(welcome, "notConfiguredTitle"), "Orvale isn't set up on this computer yet.");
    EXPECT_EQ(labelText(welcome, "notConfiguredHelp"), "Get help at https://orvale.test/help.");
    // Like the sign-in step, this one does not poll, even though the window is on screen.
    EXPECT_FALSE(welcome.state().polling());
}

}  // namespace
