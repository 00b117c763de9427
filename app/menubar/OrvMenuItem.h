// One item of a menu as the models describe it; the status item turns them into a QMenu. Titles
// are shown as typed (no mnemonics, no markup).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct OrvMenuItem {
    enum class Kind { item, separator };
    // What choosing the item does.
    enum class Action {
        none,
        showWelcome,
        turnOn,
        showAttention,
        pauseUploads,   // tag: the position of the pause length
        resumeUploads,
        openDrive,
        openSpace,      // url: the space folder
        openWebsite,
        showSettings,
        checkForUpdates,
        showReportProblem,
        quit,
        about,
    };

    Kind kind = Kind::item;
    std::string title;
    bool enabled = true;
    // Shown smaller and grey under the item before it (the signed-in account).
    bool secondary = false;
    bool bold = false;
    int indent = 0;
    std::string symbol;       // a bundled symbol's name, "" for none
    std::string keyEquivalent;  // "," or "q" with the control key
    std::string tooltip;
    Action action = Action::none;
    int tag = -1;
    std::optional<std::filesystem::path> url;
    std::vector<OrvMenuItem> submenu;

    static OrvMenuItem separator() {
        OrvMenuItem item;
        item.kind = Kind::separator;
        item.enabled = false;
        return item;
    }
    friend bool operator==(const OrvMenuItem&, const OrvMenuItem&) = default;
};
