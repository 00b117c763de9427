// What the panel's menu, popover and welcome window do beyond themselves: open the drive's folder,
// a space's folder or a changed file in the file manager, switch the account's domain on, open
// the service's website, and bring the application's windows forward.
//
// Only paths inside the account domain's root are handed to the file manager: the root itself, a
// space folder the drive status listed, or a file the facade placed there. A path that leaves the
// root (by "..", or through a link on its way) is refused and logged, never opened.
//
// Main thread; the blocking calls (file manager, browser, domain registry, facade) run on the
// worker pool.
#pragma once

#include "app/menubar/OrvMainThread.h"
#include "app/settings/OrvSettingsTab.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class OrvDriveStatus;
namespace platform {
class Logger;
}

class OrvPanelCommands {
public:
    using Path = std::filesystem::path;

    // The platform's side; an empty member does nothing.
    struct Platform {
        // Main thread.
        std::function<void()> showWelcome;
        std::function<void(std::optional<OrvSettingsTab>)> showSettings;
        std::function<void()> showReportProblem;
        std::function<void()> checkForUpdates;
        std::function<void()> quit;
        std::function<void(std::function<void()> done)> reconcileAccountDrive;
        // Blocking, on the worker pool; they may throw.
        std::function<bool(const std::vector<Path>&)> showFolders;
        std::function<bool(const std::vector<Path>&)> showItems;
        std::function<void(const std::string& url)> openWebAddress;
        std::function<std::optional<Path>(std::string_view attachment)> finderURL;
        // Switches the account's domain on in the registry.
        std::function<void()> enableAccountDomain;
    };

    // `status` outlives the commands.
    OrvPanelCommands(OrvDriveStatus& status, std::shared_ptr<OrvMainThread> mainThread, platform::WorkerPool& workers,
                     Platform platform, std::string website);
    ~OrvPanelCommands();
    OrvPanelCommands(const OrvPanelCommands&) = delete;
    OrvPanelCommands& operator=(const OrvPanelCommands&) = delete;

    // The drive's root folder, as the drive status holds it now; nothing without one.
    void openDrive();
    // A space folder, when the drive status lists it now and it lies in the root.
    void openSpace(const Path& folder);
    // The file of an attachment, selected in its folder: `found` runs first (the popover closes)
    // when the facade knows where it is; nothing happens otherwise.
    void reveal(const std::string& attachment, std::function<void()> found);
    // "Turn On Orvale": the account's domain on, then a refresh of the status.
    void turnOn();
    // "Try Again": the account drive's pass, then a refresh of the status.
    void tryAgain();
    void openWebsite();
    void showWelcome();
    void showSettings(std::optional<OrvSettingsTab> tab = std::nullopt);
    void showReportProblem();
    void checkForUpdates();
    void quit();

    const std::string& website() const { return website_; }

    // Whether `path` lies inside `root` (or is it, when `allowRoot`) without leaving it: no ".."
    // past it, and no link on the way from the root to it (each step read with lstat). Both
    // must exist; the root itself must be a real folder.
    static bool insideRoot(const Path& root, const Path& path, bool allowRoot = false);

private:
    struct Life {
        OrvPanelCommands* commands;
    };
    template <class Work>
    void inBackground(Work work);

    OrvDriveStatus& status_;
    std::shared_ptr<OrvMainThread> mainThread_;
    platform::WorkerPool& workers_;
    Platform platform_;
    std::string website_;
    platform::Logger& logger_;
    std::shared_ptr<Life> life_;
};
