// What the popover shows, decided from the drive status: its three pages and their sidebar, the
// Spaces page's message, the Transfers page's lines and buttons, and the status strip. The popover
// widget (OrvMenuBarView) draws these; they are kept apart so the rules read and test as plain
// code.
#pragma once

#include "app/menubar/OrvDriveStatus.h"
#include "app/menubar/OrvMenuItem.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct OrvMenuBarRules {
    enum class Destination { activity, spaces, transfers };
    static constexpr std::array<Destination, 3> allDestinations = {Destination::activity, Destination::spaces,
                                                                   Destination::transfers};
    // "Activity", "Spaces", "Transfers": the page's title and its sidebar button's tooltip.
    static std::string_view rawValue(Destination destination);
    // The page of exactly one of those texts (letter case counts); none for any other.
    static std::optional<Destination> destination(std::string_view rawValue);
    static std::string_view sidebarSymbol(Destination destination);
    // The sidebar button's accessible name: the raw value, and for Transfers while changes need
    // attention "Transfers, changes need attention".
    static std::string accessibilityLabel(Destination destination, std::int64_t pendingCount);
    // The orange dot: on Transfers only, while changes need attention.
    static bool attentionBadge(Destination destination, std::int64_t pendingCount);

    // The header's account line: the e-mail, or "Not signed in".
    static std::string accountLine(const OrvDriveState& state);
    // The Spaces page's message, none while it lists folders.
    static std::optional<std::string> spacesMessage(const OrvDriveState& state);

    // The Transfers page: "Downloading 1 file", "Downloading 3 files", none without downloads.
    static std::optional<std::string> downloadingLine(std::int64_t downloads);
    static constexpr const char* pauseNote =
        "Downloads remain available when you open files. An upload part already in progress finishes before pausing.";
    // Its action row: "Sign In…" or "Turn On Orvale" as the headline asks, then "Review Changes…"
    // while changes need attention. Empty: no row.
    static std::vector<OrvMenuItem> actionRow(const OrvDriveState& state);

    // The status strip's second line: the pause text (none while the headline is the pause
    // itself), else the transfer summary's detail.
    static std::optional<std::string> stripSecondLine(const OrvDriveState& state);
    enum class Tint { orange, accent, secondary, green };
    static Tint iconTint(const OrvDriveState::Headline& headline);

    // The pause control: shown while a user is signed in and the domain is on.
    static bool pauseControlShown(const OrvDriveState& state);
    // Its face ("Pause uploads" or "Resume"), symbol and accessible name.
    static std::string_view pauseFaceTitle(const OrvDriveState& state);
    static std::string_view pauseFaceSymbol(const OrvDriveState& state);
    static std::string_view pauseAccessibilityLabel(const OrvDriveState& state);
    static constexpr const char* pauseTooltip =
        "Pause uploads for a set time, change the duration, or resume now. Downloads remain available.";
    // Its menu: while paused the pause text, "Resume Uploads Now" and a separator; then the six
    // lengths (tag: their position); a separator and "Downloads remain available".
    static std::vector<OrvMenuItem> pauseMenu(const OrvDriveState& state);
};
