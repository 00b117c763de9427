// The status item's menu as rows, rebuilt from the drive status at every change, its tooltip and
// the titles of the pause lengths. The status item turns the rows into a QMenu and runs the
// actions they name.
#pragma once

#include "app/menubar/OrvDriveStatus.h"
#include "app/menubar/OrvMenuItem.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class OrvUpdater;

struct OrvStatusMenu {
    // "For 15 Minutes" … "Until I Resume", in the order of the lengths.
    static std::string_view pauseTitle(OrvDriveStatus::PauseLength length);
    // The length a "Pause Uploads" item's tag names; none for a tag outside the list.
    static std::optional<OrvDriveStatus::PauseLength> pauseForMenuTag(int tag);
    // "Orvlink", and ", " with the headline's title while the badge shows.
    static std::string tooltip(const OrvDriveState& state);
    // The rows in order: the name and the account, the headline, the transfer lines, the one
    // action the headline calls for, the attention item, the pause control, the drive and its
    // spaces, the website, settings, updates, a problem report and quitting.
    static std::vector<OrvMenuItem> items(const OrvDriveState& state, const OrvUpdater& updater,
                                          std::string_view websiteHost);
};
