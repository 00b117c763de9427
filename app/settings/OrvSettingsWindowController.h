// The settings window, as the panel, the notices and the shell open it: at a tab, or at the tab
// it shows. One window for the process, made at the first showing from the environment the
// application gave; closing it only hides it.
#pragma once

#include "app/settings/OrvSettingsTab.h"

#include <optional>

struct OrvSettingsEnvironment;
class OrvSettingsWindow;

class OrvSettingsWindowController {
public:
    // What the window reaches; once, before the first showing (main thread).
    static void setEnvironment(OrvSettingsEnvironment environment);
    // Brings the settings window forward (main thread); with a tab, at that tab. Every showing
    // reloads the repair lists. Without an environment it only notes the ask.
    static void show(std::optional<OrvSettingsTab> tab = std::nullopt);
    // The window once made, else none.
    static OrvSettingsWindow* window();
    // Drops the window and the environment (tests).
    static void reset();
};
