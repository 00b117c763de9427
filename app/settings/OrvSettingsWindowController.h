// The settings window, as the panel and the shell open it: at a tab, or at the tab it shows.
#pragma once

#include "app/settings/OrvSettingsTab.h"

#include <optional>

class OrvSettingsWindowController {
public:
    // Brings the settings window forward (main thread); with a tab, at that tab.
    static void show(std::optional<OrvSettingsTab> tab = std::nullopt);
};
