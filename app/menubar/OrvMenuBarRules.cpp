/*
 * Turns the drive state, a page or a count into the titles, symbol names, tints and menu items
 * that the popover shows. The functions hold no state of their own and draw nothing; headline and
 * pause text are asked of OrvDriveState, and the choices are made from its answers. Buttons and
 * menu entries carry an Action, which the caller maps to a command.
 */
#include "app/menubar/OrvMenuBarRules.h"

#include "app/menubar/OrvStatusMenu.h"

namespace {

using Case = OrvDriveState::Headline::Case;
using Action = OrvMenuItem::Action;

OrvMenuItem button(std::string title, Action action) {
    OrvMenuItem item;
    item.title = std::move(title);
    item.action = action;
    return item;
}

}  // namespace

std::string_view OrvMenuBarRules::rawValue(Destination destination) {
    // No default here, so a compiler that checks enum switches can point out a page added without
    // a title.
    switch (destination) {
        case Destination::activity: return "Activity";
        case Destination::spaces: return "Spaces";
        case Destination::transfers: break;
    }
    return "Transfers";
}

std::optional<OrvMenuBarRules::Destination> OrvMenuBarRules::destination(std::string_view text) {
    // Searching through rawValue keeps both directions in step: a page added to allDestinations is
    // found by its title without a second table. An empty text matches no title and gives none.
    for (const auto d : allDestinations)
        if (rawValue(d) == text) return d;
    return std::nullopt;
}

std::string_view OrvMenuBarRules::sidebarSymbol(Destination destination) {
    switch (destination) {
        case Destination::activity: return "clock";
        case Destination::spaces: return "folder";
        case Destination::transfers: break;
    }
    return "arrow.up.arrow.down";
}

bool OrvMenuBarRules::attentionBadge(Destination destination, std::int64_t pendingCount) {
    return destination == Destination::transfers && pendingCount >= 1;
}

std::string OrvMenuBarRules::accessibilityLabel(Destination destination, std::int64_t pendingCount) {
    // The fixed text can name Transfers because attentionBadge is false for the other pages.
    if (attentionBadge(destination, pendingCount)) return "Transfers, changes need attention";
    return std::string(rawValue(destination));
}

std::string OrvMenuBarRules::accountLine(const OrvDriveState& state) {
    return state.email.value_or("Not signed in");
}

std::optional<std::string> OrvMenuBarRules::spacesMessage(const OrvDriveState& state) {
    // The missing root is tested first: with neither a root nor folders, the user is told to turn
    // Orvale on, not to choose spaces.
    if (!state.rootURL) return "Your spaces show here once Orvale is on in the file manager.";
    if (state.spaceFolders.empty()) return "No spaces in the file manager. Choose them in Settings \u2192 Spaces.";
    return std::nullopt;
}

std::optional<std::string> OrvMenuBarRules::downloadingLine(std::int64_t downloads) {
    if (downloads < 1) return std::nullopt;
    if (downloads == 1) return "Downloading 1 file";
    return "Downloading " + std::to_string(downloads) + " files";
}

std::vector<OrvMenuItem> OrvMenuBarRules::actionRow(const OrvDriveState& state) {
    std::vector<OrvMenuItem> row;
    const auto headline = state.headline();
    // Sign In and Turn On exclude each other, while the review button depends on the count alone.
    // Signed out with 2 pending changes gives Sign In, then Review Changes.
    if (headline.kind == Case::notSetUp || headline.kind == Case::signedOut)
        row.push_back(button("Sign In\u2026", Action::showWelcome));
    else if (headline.kind == Case::turnOn)
        row.push_back(button("Turn On Orvale", Action::turnOn));
    if (state.pendingCount >= 1) row.push_back(button("Review Changes\u2026", Action::showAttention));
    return row;
}

std::optional<std::string> OrvMenuBarRules::stripSecondLine(const OrvDriveState& state) {
    if (auto pause = state.pauseStatusText()) {
        // Leaving here with none also holds back the transfer detail, which a paused headline
        // would otherwise let through below.
        if (state.headline().kind == Case::paused) return std::nullopt;
        return pause;
    }
    if (state.transfer) return state.transfer->menuDetail();
    return std::nullopt;
}

OrvMenuBarRules::Tint OrvMenuBarRules::iconTint(const OrvDriveState::Headline& headline) {
    switch (headline.kind) {
        case Case::needsAttention:
        case Case::notSetUp:
        case Case::turnOn: return Tint::orange;
        case Case::transferring: return Tint::accent;
        case Case::paused:
        case Case::signedOut:
        case Case::settingUp: return Tint::secondary;
        case Case::ready: break;
    }
    return Tint::green;
}

bool OrvMenuBarRules::pauseControlShown(const OrvDriveState& state) {
    // Only the presence of an e-mail is tested, not its text.
    return state.email && state.domainEnabled == true;
}

std::string_view OrvMenuBarRules::pauseFaceTitle(const OrvDriveState& state) {
    // The title, symbol and accessible name use this same test, so they change together. It asks
    // whether an end time is set and does not compare it with the clock.
    return state.uploadsPausedUntil ? "Resume" : "Pause uploads";
}

std::string_view OrvMenuBarRules::pauseFaceSymbol(const OrvDriveState& state) {
    return state.uploadsPausedUntil ? "play.circle" : "pause.circle";
}

std::string_view OrvMenuBarRules::pauseAccessibilityLabel(const OrvDriveState& state) {
    return state.uploadsPausedUntil ? "Resume or change upload pause" : "Pause uploads";
}

std::vector<OrvMenuItem> OrvMenuBarRules::pauseMenu(const OrvDriveState& state) {
    std::vector<OrvMenuItem> items;
    if (auto summary = state.pauseStatusText()) {
        auto line = button(*summary, Action::none);
        line.enabled = false;
        items.push_back(line);
        items.push_back(button("Resume Uploads Now", Action::resumeUploads));
        items.push_back(OrvMenuItem::separator());
    }
    for (std::size_t i = 0; i < OrvUploadSettings::allPauseLengths.size(); ++i) {
        auto length = button(std::string(OrvStatusMenu::pauseTitle(OrvUploadSettings::allPauseLengths[i])),
                             Action::pauseUploads);
        // The position is all that identifies the length when the entry is chosen: the third one
        // carries tag 2. The order of allPauseLengths is therefore also the order of the tags.
        length.tag = static_cast<int>(i);
        items.push_back(std::move(length));
    }
    items.push_back(OrvMenuItem::separator());
    auto note = button("Downloads remain available", Action::none);
    note.enabled = false;
    items.push_back(note);
    return items;
}
