// Whether this build updates itself, and the "Check for Updates…" items. At launch the build
// record is checked (OrvUpdateConfiguration): updates are off, with the reason kept, or the update
// framework's controller is started, which can fail. The Linux build's record names no feed, so
// updates are off and come from the system's package manager. At launch it also records which
// build was launched and warns when local state lies inside the application's folder, which an
// update would replace.
//
// Main thread only.
#pragma once

#include "app/menubar/OrvMenuItem.h"

#include "Common/OrvUpdateConfiguration.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace platform {
class Logger;
class SharedDefaults;
class SoftwareUpdateController;
}  // namespace platform

class OrvUpdater {
public:
    using Info = OrvUpdateConfiguration::Info;
    using MakeController = std::function<std::unique_ptr<platform::SoftwareUpdateController>()>;

    static constexpr const char* launchedBuildKey = "orv.launchedBuild";
    static constexpr const char* menuTitle = "Check for Updates\u2026";
    static constexpr const char* offTooltip = "Updates are off in this build.";

    // The process's updater, over the package manager's controller.
    static OrvUpdater& shared();
    explicit OrvUpdater(MakeController makeController);
    ~OrvUpdater();

    // Once per process: the configuration of `buildRecord`, and the controller started when it
    // allows updates.
    void start(const Info& buildRecord, bool debugBuild);
    // Puts "Check for Updates…" after the About item of the application menu (at its top without
    // one), once. Without an application menu (the panel application has none) nothing happens.
    void installMenuItem(std::vector<OrvMenuItem>* applicationMenu) const;
    // A new "Check for Updates…" item: enabled while a check can start now; with updates off it
    // says so in its tooltip.
    OrvMenuItem makeMenuItem() const;
    // Whether a check can start now; the check itself (nothing while updates are off).
    bool canCheckForUpdates() const;
    void checkForUpdates();

    // Records the launched build under "orv.launchedBuild" (logging a change) and logs whether any
    // of `localStateRoots` lies inside `bundle`.
    void noteLaunchedBuild(const Info& buildRecord, const std::filesystem::path& bundle,
                           const std::vector<std::filesystem::path>& localStateRoots,
                           platform::SharedDefaults& defaults) const;

    // Set while updates run; the reason while they are off; neither when the start failed.
    platform::SoftwareUpdateController* controller() const { return controller_.get(); }
    const std::optional<OrvUpdateConfiguration::Off>& offReason() const { return offReason_; }

private:
    MakeController makeController_;
    platform::Logger& logger_;
    std::unique_ptr<platform::SoftwareUpdateController> controller_;
    std::optional<OrvUpdateConfiguration::Off> offReason_;
};
