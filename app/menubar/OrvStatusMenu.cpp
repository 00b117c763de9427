/*
 * Turns one snapshot of the drive state into menu rows, without touching any menu widget or
 * running any action. The rows are appended top to bottom, and conditions on the account,
 * headline, transfer, pending count and pause state decide which appear. A pause row carries its
 * length as a tag, the index into the shared list of lengths, and the tag lookup here turns it
 * back into a length. Nothing is kept between calls, so a row is only as fresh as the state passed
 * in.
 */
#include "app/menubar/OrvStatusMenu.h"

#include "app/menubar/OrvUpdater.h"

namespace {

using Action = OrvMenuItem::Action;
using Case = OrvDriveState::Headline::Case;

OrvMenuItem item(std::string title, Action action, bool enabled = true) {
    OrvMenuItem made;
    made.title = std::move(title);
    made.action = action;
    made.enabled = enabled;
    return made;
}

// An informational row: disabled and without an action, so it can be read but not chosen.
OrvMenuItem line(std::string title, int indent = 0) {
    auto made = item(std::move(title), Action::none, false);
    made.indent = indent;
    return made;
}

}  // namespace

std::string_view OrvStatusMenu::pauseTitle(OrvDriveStatus::PauseLength length) {
    using Length = OrvDriveStatus::PauseLength;
    switch (length) {
        case Length::fifteenMinutes: return "For 15 Minutes";
        case Length::thirtyMinutes: return "For 30 Minutes";
        case Length::oneHour: return "For 1 Hour";
        case Length::twoHours: return "For 2 Hours";
        case Length::untilTomorrow: return "Until Tomorrow";
        // Leaves the switch for the title below it, which therefore also answers a value that
        // matches no case.
        case Length::untilResumed: break;
    }
    return "Until I Resume";
}

// The inverse of the tagging in items(): both index the same list, so reordering it keeps titles
// and tags in step. Tag 0 gives the first length; -1, or a tag equal to the list's size, gives
// none.
std::optional<OrvDriveStatus::PauseLength> OrvStatusMenu::pauseForMenuTag(int tag) {
    const auto& lengths = OrvUploadSettings::allPauseLengths;
    if (tag < 0 || static_cast<std::size_t>(tag) >= lengths.size()) return std::nullopt;
    return lengths[static_cast<std::size_t>(tag)];
}

std::string OrvStatusMenu::tooltip(const OrvDriveState& state) {
    if (!state.badgeText()) return "Orvlink";
    return "Orvlink, " + state.title();
}

std::vector<OrvMenuItem> OrvStatusMenu::items(const OrvDriveState& state, const OrvUpdater& updater,
                                              std::string_view websiteHost) {
    std::vector<OrvMenuItem> rows;
    auto name = line("Orvlink");
    name.bold = true;
    rows.push_back(name);
    if (state.email) {
        auto account = line(*state.email);
        account.secondary = true;
        rows.push_back(account);
    }
    const auto headline = state.headline();
    auto title = line(state.title(headline));
    title.symbol = std::string(OrvDriveState::symbolName(headline));
    rows.push_back(title);
    if (state.transfer) {
        if (const auto detail = state.transfer->menuDetail()) {
            rows.push_back(line(*detail, 1));
            // Progress is measured against the snapshot's own time, and is left out when there is
            // no detail line for it to follow.
            if (const auto progress = state.transfer->progressDetail(state.now)) rows.push_back(line(*progress, 1));
        }
    }
    if (headline.kind == Case::notSetUp || headline.kind == Case::signedOut) {
        rows.push_back(item("Sign In\u2026", Action::showWelcome));
    } else if (headline.kind == Case::turnOn) {
        rows.push_back(item("Turn On Orvale", Action::turnOn));
    }
    if (state.pendingCount >= 1)
        rows.push_back(item("Changes Need Attention (" + std::to_string(state.pendingCount) + ")\u2026",
                            Action::showAttention));
    if (state.email && state.domainEnabled) {
        // Only the presence of an end time counts here; it is not compared with the current time.
        if (state.uploadsPausedUntil) {
            rows.push_back(item("Resume Uploads", Action::resumeUploads));
        } else {
            auto pause = line("Pause Uploads");
            // line() made the row disabled; as the parent of the submenu it has to be enabled for
            // the lengths to be reachable, though it has no action of its own.
            pause.enabled = true;
            for (std::size_t i = 0; i < OrvUploadSettings::allPauseLengths.size(); ++i) {
                auto length = item(std::string(pauseTitle(OrvUploadSettings::allPauseLengths[i])), Action::pauseUploads);
                length.tag = static_cast<int>(i);
                pause.submenu.push_back(std::move(length));
            }
            rows.push_back(std::move(pause));
        }
    }
    rows.push_back(OrvMenuItem::separator());
    // Without a root folder the row stays in its place but is disabled.
    rows.push_back(item("Open Orvale in the File Manager", Action::openDrive, state.rootURL.has_value()));
    for (const auto& folder : state.spaceFolders) {
        // The title is just the last part of the path, while the row's url keeps the whole path,
        // so two spaces with the same folder name still open different folders.
        auto space = item(folder.filename().string(), Action::openSpace);
        space.symbol = "folder";
        space.indent = 1;
        space.url = folder;
        rows.push_back(std::move(space));
    }
    rows.push_back(OrvMenuItem::separator());
    rows.push_back(item("Open " + std::string(websiteHost), Action::openWebsite));
    auto settings = item("Settings\u2026", Action::showSettings);
    settings.keyEquivalent = ",";
    rows.push_back(settings);
    rows.push_back(updater.makeMenuItem());
    rows.push_back(item("Report a Problem\u2026", Action::showReportProblem));
    rows.push_back(OrvMenuItem::separator());
    auto quit = item("Quit Orvale", Action::quit);
    quit.keyEquivalent = "q";
    rows.push_back(quit);
    return rows;
}
