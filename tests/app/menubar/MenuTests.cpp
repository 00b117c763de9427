// The status item's menu rows and the popover's rules, from the drive state.
#include "app/menubar/OrvMenuBarRules.h"
#include "app/menubar/OrvStatusMenu.h"
#include "app/menubar/OrvUpdater.h"

#include "tests/app/menubar/MenuBarTesting.h"

#include "platform/SoftwareUpdate.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace std::chrono_literals;
using Action = OrvMenuItem::Action;
using Rules = OrvMenuBarRules;
using menubartest::signedIn;

// A fixed instant, but these tests hold no fixed time zone. Texts that contain a local time are
// therefore compared with what the state itself returns, not with literals.
const auto now = OrvDriveState::Time(1'700'000'000s);

// One updater serves all the menu tests and is started again with the same values on each call. It
// has to outlive the call, since a reference is returned. Its package manager backend is what
// makes the update row disabled.
OrvUpdater& updatesOff() {
    static OrvUpdater updater([] { return std::make_unique<platform::PackageManagerUpdates>(); });
    updater.start({{"version", "0.2"}, {"build", "7"}}, false);
    return updater;
}

// Separators become "---", so one comparison of lists checks wording, order and grouping together.
std::vector<std::string> titles(const std::vector<OrvMenuItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.kind == OrvMenuItem::Kind::separator ? "---" : item.title);
    return out;
}

// Looks at the top level only, not inside submenus, and returns the first match or null. The
// pointer goes into the given vector, so that vector must be a named one that outlives it.
const OrvMenuItem* find(const std::vector<OrvMenuItem>& items, Action action) {
    auto it = std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.action == action; });
    return it == items.end() ? nullptr : &*it;
}

const OrvMenuItem* titled(const std::vector<OrvMenuItem>& items, std::string_view title) {
    auto it = std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.title == title; });
    return it == items.end() ? nullptr : &*it;
}

TEST(StatusMenu, TheWholeMenuOfAReadyDrive) {
    auto state = signedIn(now);
    // The drive's row can be chosen only when there is a root folder; the tests without one find
    // it disabled.
    state.rootURL = "/drive";
    state.spaceFolders = {"/drive/Band & Crew", "/drive/Space 2"};
    const auto items = OrvStatusMenu::items(state, updatesOff(), "orvale.test");
    // Also fixes the positions used by the checks below: 1 is the account, 2 the headline, 3 the
    // pause and 6 the first space.
    EXPECT_EQ(titles(items),
              (std::vector<std::string>{"Orvlink", "ada@example.com", "Ready in the file manager", "Pause Uploads", "---",
                                        "Open Orvale in the File Manager", "Band & Crew", "Space 2", "---",
                                        "Open orvale.test", "Settings\u2026", "Check for Updates\u2026",
                                        "Report a Problem\u2026", "---", "Quit Orvale"}));
    // The account is its own line, disabled; the headline carries its symbol.
    EXPECT_FALSE(items[1].enabled);
    EXPECT_TRUE(items[1].secondary);
    EXPECT_EQ(items[2].symbol, "checkmark.circle");
    // A space item opens the folder it carries, its name shown as typed.
    EXPECT_EQ(items[6].url, std::filesystem::path("/drive/Band & Crew"));
    EXPECT_EQ(items[6].indent, 1);
    EXPECT_EQ(items[6].symbol, "folder");
    // The pause lengths, tagged by position.
    const auto& pause = items[3].submenu;
    // Stops the test on a wrong size, since the loop below indexes six entries.
    ASSERT_EQ(pause.size(), 6u);
    EXPECT_EQ(titles(pause), (std::vector<std::string>{"For 15 Minutes", "For 30 Minutes", "For 1 Hour", "For 2 Hours",
                                                       "Until Tomorrow", "Until I Resume"}));
    // The tag is all that a chosen length hands back, and pauseForMenuTag turns it into a length,
    // so tags must follow the order shown.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(pause[static_cast<std::size_t>(i)].tag, i);
    // Updates come from the package manager: the item says so and cannot be chosen.
    const auto* updates = find(items, Action::checkForUpdates);
    ASSERT_TRUE(updates);
    EXPECT_FALSE(updates->enabled);
    EXPECT_EQ(updates->tooltip, "Updates are off in this build.");
    EXPECT_EQ(find(items, Action::showSettings)->keyEquivalent, ",");
    EXPECT_EQ(find(items, Action::quit)->keyEquivalent, "q");
    EXPECT_EQ(OrvStatusMenu::tooltip(state), "Orvlink");
}

TEST(StatusMenu, RowsFollowTheHeadline) {
    struct Case {
        const char* name;
        std::function<void(OrvDriveState&)> set;
        // The one action the headline calls for, out of welcome and turn-on. Empty means that
        // neither row may appear.
        std::optional<Action> rowFive;
        // Here the pause row stays while the domain is switched off, unlike the popover's pause
        // control, which is hidden then.
        bool pauseControl;
        // Whether the second row is the account line. Without an e-mail there is none, and the row
        // in that place is not a secondary one.
        bool header2;
    } cases[] = {
        {"not set up", [](auto& s) { s.configured = false; }, Action::showWelcome, true, true},
        {"signed out", [](auto& s) { s.email.reset(); }, Action::showWelcome, false, false},
        {"no domain yet", [](auto& s) { s.domainEnabled.reset(); }, std::nullopt, false, true},
        {"switched off", [](auto& s) { s.domainEnabled = false; }, Action::turnOn, true, true},
        {"changes need attention", [](auto& s) { s.pendingCount = 3; }, std::nullopt, true, true},
    };
    for (const auto& c : cases) {
        auto state = signedIn(now);
        c.set(state);
        const auto items = OrvStatusMenu::items(state, updatesOff(), "orvale.test");
        // Comparing the two truths checks absence as well as presence: an empty rowFive equals no
        // action, so both rows must then be missing.
        EXPECT_EQ(find(items, Action::showWelcome) != nullptr, c.rowFive == Action::showWelcome) << c.name;
        EXPECT_EQ(find(items, Action::turnOn) != nullptr, c.rowFive == Action::turnOn) << c.name;
        EXPECT_EQ(titled(items, "Pause Uploads") != nullptr, c.pauseControl) << c.name;
        EXPECT_EQ(items[1].secondary, c.header2) << c.name;
        EXPECT_FALSE(find(items, Action::openDrive)->enabled) << c.name;  // no root folder
    }
    auto state = signedIn(now);
    state.pendingCount = 12;
    const auto items = OrvStatusMenu::items(state, updatesOff(), "orvale.test");
    // The menu and the tooltip give the full count, 12, where the badge would stop at "9+".
    EXPECT_EQ(find(items, Action::showAttention)->title, "Changes Need Attention (12)\u2026");
    EXPECT_EQ(OrvStatusMenu::tooltip(state), "Orvlink, 12 changes need attention");

    // Paused: only "Resume Uploads".
    state.pendingCount = 0;
    state.uploadsPausedUntil = now + 1h;
    const auto paused = OrvStatusMenu::items(state, updatesOff(), "orvale.test");
    EXPECT_TRUE(find(paused, Action::resumeUploads));
    EXPECT_FALSE(titled(paused, "Pause Uploads"));
}

TEST(StatusMenu, TransferLinesOnlyWithTheSummarysDetail) {
    auto state = signedIn(now);
    state.transfer = OrvTransferSummary{};  // nothing unfinished: no detail, so no lines at all
    // Finished files, a current file and a start time are not enough: with nothing waiting or
    // sending there is no detail, and the pause row keeps position 3.
    state.transfer->confirmed = 3;
    state.transfer->currentFile = "a.wav";
    state.transfer->startedAt = now - 1h;
    auto items = OrvStatusMenu::items(state, updatesOff(), "orvale.test");
    EXPECT_EQ(items[3].title, "Pause Uploads");

    // Two files under way bring the detail, and the two transfer lines take positions 3 and 4,
    // directly under the headline.
    state.transfer->sending = 2;
    items = OrvStatusMenu::items(state, updatesOff(), "orvale.test");
    ASSERT_TRUE(state.transfer->menuDetail());
    EXPECT_EQ(items[3].title, *state.transfer->menuDetail());
    EXPECT_EQ(items[3].indent, 1);
    EXPECT_FALSE(items[3].enabled);
    // The progress text depends on the time passed in, so it must be the same now that the state
    // carries.
    ASSERT_TRUE(state.transfer->progressDetail(now));
    EXPECT_EQ(items[4].title, *state.transfer->progressDetail(now));
}

TEST(StatusMenu, PauseTagsOutsideTheListDoNothing) {
    EXPECT_EQ(OrvStatusMenu::pauseForMenuTag(3), OrvUploadSettings::PauseLength::twoHours);
    EXPECT_EQ(OrvStatusMenu::pauseForMenuTag(5), OrvUploadSettings::PauseLength::untilResumed);
    // Six lengths have tags 0 to 5, so 6 is the first one past the end. The negative tag is
    // checked too, because an upper bound alone would let it through.
    EXPECT_EQ(OrvStatusMenu::pauseForMenuTag(6), std::nullopt);
    EXPECT_EQ(OrvStatusMenu::pauseForMenuTag(-1), std::nullopt);
}

TEST(Popover, PagesAndTheirSidebar) {
    EXPECT_EQ(Rules::destination("Spaces"), Rules::Destination::spaces);
    // Page names match by exact case, so a lower-case name finds no page.
    EXPECT_EQ(Rules::destination("activity"), std::nullopt);
    EXPECT_EQ(Rules::accessibilityLabel(Rules::Destination::transfers, 0), "Transfers");
    EXPECT_FALSE(Rules::attentionBadge(Rules::Destination::transfers, 0));
    EXPECT_EQ(Rules::accessibilityLabel(Rules::Destination::transfers, 1), "Transfers, changes need attention");
    EXPECT_TRUE(Rules::attentionBadge(Rules::Destination::transfers, 1));
    // Pending changes mark the transfers page only; the same count leaves the spaces page without
    // a badge.
    EXPECT_FALSE(Rules::attentionBadge(Rules::Destination::spaces, 1));

    auto state = signedIn(now);
    state.email.reset();
    EXPECT_EQ(Rules::accountLine(state), "Not signed in");
    EXPECT_EQ(Rules::spacesMessage(state), "Your spaces show here once Orvale is on in the file manager.");
    // The account stays signed out from here on, so the message follows the root folder first and
    // then the list of folders, not the e-mail.
    state.rootURL = "/drive";
    EXPECT_EQ(Rules::spacesMessage(state), "No spaces in the file manager. Choose them in Settings \u2192 Spaces.");
    state.spaceFolders = {"/drive/A"};
    EXPECT_EQ(Rules::spacesMessage(state), std::nullopt);
    // Zero gives no line at all, rather than "Downloading 0 files".
    EXPECT_EQ(Rules::downloadingLine(0), std::nullopt);
    EXPECT_EQ(Rules::downloadingLine(1), "Downloading 1 file");
    EXPECT_EQ(Rules::downloadingLine(3), "Downloading 3 files");
}

TEST(Popover, ActionRowAndStatusStripFollowTheHeadline) {
    auto state = signedIn(now);
    EXPECT_TRUE(Rules::actionRow(state).empty());  // ready: no row at all
    EXPECT_EQ(Rules::iconTint(state.headline()), Rules::Tint::green);

    state.email.reset();
    // The row isn't limited to the headline's own action: while signed out, pending changes still
    // add their button, after the one for signing in.
    state.pendingCount = 2;
    EXPECT_EQ(titles(Rules::actionRow(state)), (std::vector<std::string>{"Sign In\u2026", "Review Changes\u2026"}));
    state.email = "ada@example.com";
    state.domainEnabled = false;
    EXPECT_EQ(titles(Rules::actionRow(state)), (std::vector<std::string>{"Turn On Orvale", "Review Changes\u2026"}));
    EXPECT_EQ(Rules::actionRow(state)[0].action, Action::turnOn);

    // The strip's second line: the pause text unless the pause is the headline, else the
    // summary's detail.
    state.domainEnabled = true;
    // Pending changes are still 2 from above, so attention, pause and transfer now all hold. The
    // steps below take them away one at a time.
    state.transfer = OrvTransferSummary{};
    state.transfer->sending = 1;
    state.uploadsPausedUntil = now + 1h;
    EXPECT_EQ(state.headline().kind, OrvDriveState::Headline::Case::needsAttention);
    EXPECT_EQ(Rules::stripSecondLine(state), state.pauseStatusText());
    state.pendingCount = 0;
    EXPECT_EQ(state.headline().kind, OrvDriveState::Headline::Case::paused);
    // Empty although a file is sending: the pause is already the title, and the transfer's detail
    // does not step in until the pause is gone.
    EXPECT_EQ(Rules::stripSecondLine(state), std::nullopt);
    EXPECT_EQ(Rules::iconTint(state.headline()), Rules::Tint::secondary);
    state.uploadsPausedUntil.reset();
    EXPECT_EQ(Rules::stripSecondLine(state), state.transfer->menuDetail());
    state.transfer.reset();
    EXPECT_EQ(Rules::stripSecondLine(state), std::nullopt);
}

TEST(Popover, ThePauseControl) {
    auto state = signedIn(now);
    EXPECT_TRUE(Rules::pauseControlShown(state));
    EXPECT_EQ(Rules::pauseFaceTitle(state), "Pause uploads");
    EXPECT_EQ(Rules::pauseFaceSymbol(state), "pause.circle");
    auto menu = Rules::pauseMenu(state);
    EXPECT_EQ(menu.front().title, "For 15 Minutes");
    EXPECT_EQ(menu.back().title, "Downloads remain available");
    // Without a pause the lengths come first, and the menu closes with a separator and the note on
    // downloads.
    EXPECT_EQ(menu[menu.size() - 2].kind, OrvMenuItem::Kind::separator);

    state.uploadsPausedUntil = now + 2h;
    EXPECT_EQ(Rules::pauseFaceTitle(state), "Resume");
    EXPECT_EQ(Rules::pauseFaceSymbol(state), "play.circle");
    EXPECT_EQ(Rules::pauseAccessibilityLabel(state), "Resume or change upload pause");
    menu = Rules::pauseMenu(state);
    // A pause puts three rows in front: its text, the resume action and a separator. Each length
    // moves down by three, so tag 3 is found at index 6 while the tag itself stays the same.
    EXPECT_EQ(menu[0].title, *state.pauseStatusText());
    EXPECT_EQ(menu[1].title, "Resume Uploads Now");
    EXPECT_EQ(menu[2].kind, OrvMenuItem::Kind::separator);
    EXPECT_EQ(menu[3].title, "For 15 Minutes");
    EXPECT_EQ(menu[6].tag, 3);  // "For 2 Hours", as the status menu's fourth length

    // The two-hour pause is still set, so a running pause doesn't keep the control visible once
    // the domain is off or unknown.
    state.domainEnabled = false;
    EXPECT_FALSE(Rules::pauseControlShown(state));
    state.domainEnabled.reset();
    EXPECT_FALSE(Rules::pauseControlShown(state));
    // The domain is on again, which leaves the missing e-mail as the only reason to hide the
    // control.
    state.domainEnabled = true;
    state.email.reset();
    EXPECT_FALSE(Rules::pauseControlShown(state));
}

}  // namespace
