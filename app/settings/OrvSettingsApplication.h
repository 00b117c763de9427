// The settings window, the report-a-problem window and their models as the application sets them
// up at launch: over the panel's environment, the shared account model and drive status, the
// notification switches and the account drive. After install() the two entry points open them.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class OrvNotificationPreferences;

struct OrvSettingsApplication {
    struct Ports {
        std::shared_ptr<OrvNotificationPreferences> notices;
        // Tells the account's domain that names taken off the ignore list may upload.
        std::function<void()> signalExcludedFromSyncResolved;
        // Where "orvale-drive.log" lies.
        std::filesystem::path logFolder;
        std::string version;
        std::string build;
    };

    // Once, on the main thread, after OrvMenuBarEnvironment::set.
    static void install(Ports ports);
};
