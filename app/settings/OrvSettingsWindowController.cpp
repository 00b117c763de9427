#include "app/settings/OrvSettingsWindowController.h"

#include "platform/Log.h"

// The settings window is not built yet: asking for it is only noted.
void OrvSettingsWindowController::show(std::optional<OrvSettingsTab> tab) {
    platform::Log::logger("settings").debug("settings asked for (tab %d); not available yet",
                                            tab ? static_cast<int>(*tab) : -1);
}
