#include "app/settings/OrvReportProblemWindowController.h"

#include "platform/Log.h"

// The problem report is not built yet: asking for it is only noted.
void OrvReportProblemWindowController::show() {
    platform::Log::logger("settings").debug("problem report asked for; not available yet");
}
