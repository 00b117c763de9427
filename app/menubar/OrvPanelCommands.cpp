/*
 * Each command tests the platform function it needs before anything runs. The folder and file
 * commands read the root from the drive status at the call, copy it into their job, and put the
 * path through insideRoot before the file manager gets it. Jobs go out through offMain with a weak
 * handle on life_, and their outcomes are logged or followed up there. Turning the drive on and
 * trying again both end in a refresh of the status, while the window commands forward directly.
 */
#include "app/menubar/OrvPanelCommands.h"

#include "app/menubar/OrvDriveStatus.h"

#include "platform/Log.h"

#include <algorithm>
#include <sys/stat.h>

OrvPanelCommands::OrvPanelCommands(OrvDriveStatus& status, std::shared_ptr<OrvMainThread> mainThread,
                                   platform::WorkerPool& workers, Platform platform, std::string website)
    : status_(status),
      mainThread_(std::move(mainThread)),
      workers_(workers),
      platform_(std::move(platform)),
      website_(std::move(website)),
      logger_(platform::Log::logger("drive-status")),
      life_(std::make_shared<Life>(Life{this})) {}

OrvPanelCommands::~OrvPanelCommands() = default;

// Runs `work` for its effect only. An outcome that is not ok is logged here, but the bool itself
// is never looked at, so work that refuses something logs its own reason before it returns false.
template <class Work>
void OrvPanelCommands::inBackground(Work work) {
    offMain(workers_, mainThread_, std::weak_ptr<Life>(life_), std::move(work), [this](OrvOutcome<bool> outcome) {
        if (!outcome.ok()) logger_.error("❌ %{public}s", outcome.errorText());
    });
}

// Works in two stages: the text of the paths first, then the disk. With root /d/root,
// "/d/root/A/../B" normalises to "B" and goes on to the disk checks, while "/d/other" becomes
// "../other" and is refused without touching the disk.
bool OrvPanelCommands::insideRoot(const Path& root, const Path& path, bool allowRoot) {
    if (!root.is_absolute() || !path.is_absolute()) return false;
    const auto base = root.lexically_normal();
    const auto relative = path.lexically_normal().lexically_relative(base);
    // An empty result means that no relative path exists between the two; the root itself gives
    // ".".
    if (relative.empty()) return false;
    if (relative == ".") {
        if (!allowRoot) return false;
    } else {
        for (const auto& part : relative)
            if (part == "..") return false;
    }
    struct stat info {};
    // lstat does not follow a final link, so a root that is itself a link to a folder fails the
    // folder test.
    if (::lstat(base.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    if (relative == ".") return true;
    auto step = base;
    for (const auto& part : relative) {
        // A trailing slash leaves an empty last part ("A/" splits into "A" and ""), which names no
        // further step.
        if (part.empty() || part == ".") continue;
        step /= part;
        // A missing step refuses the path as a link does, and the last part is tested like those
        // before it.
        if (::lstat(step.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return false;
    }
    return true;
}

void OrvPanelCommands::openDrive() {
    const auto root = status_.rootURL();
    if (!root || !platform_.showFolders) return;
    inBackground([root = *root, show = platform_.showFolders, this] {
        if (!insideRoot(root, root, true)) {
            logger_.error("❌ the drive's folder is no folder: not opened");
            return false;
        }
        return show({root});
    });
}

void OrvPanelCommands::openSpace(const Path& folder) {
    const auto root = status_.rootURL();
    const auto& listed = status_.spaceFolders();
    if (!root || !platform_.showFolders || std::find(listed.begin(), listed.end(), folder) == listed.end()) {
        logger_.error("❌ a space folder the drive does not list: not opened");
        return;
    }
    // The list was checked on the calling thread; the disk is read in the job, because lstat may
    // block.
    inBackground([root = *root, folder, show = platform_.showFolders, this] {
        // Being inside the root is not enough here: a space is a direct child. /d/root/A passes,
        // /d/root/A/B does not.
        if (!insideRoot(root, folder) || folder.lexically_normal().parent_path() != root.lexically_normal()) {
            logger_.error("❌ a space folder outside the drive's folder: not opened");
            return false;
        }
        return show({folder});
    });
}

// Takes two jobs with a main-thread step between them: the first finds and checks the file, then
// `found` runs, and the second shows it. An unknown attachment ends silently, without `found`.
void OrvPanelCommands::reveal(const std::string& attachment, std::function<void()> found) {
    if (!platform_.finderURL || !platform_.showItems) return;
    const auto root = status_.rootURL();
    if (!root) return;
    offMain(
        workers_, mainThread_, std::weak_ptr<Life>(life_),
        [attachment, where = platform_.finderURL, root = *root]() -> std::optional<Path> {
            auto path = where(attachment);
            // Thrown rather than returned, so that a refused path takes the same logged route as a
            // failed lookup and never reaches `found`.
            if (path && !insideRoot(root, *path)) throw std::runtime_error("a changed file outside the drive's folder");
            return path;
        },
        [this, found = std::move(found)](OrvOutcome<std::optional<Path>> path) {
            if (!path.ok()) return logger_.error("❌ %{public}s: not shown", path.errorText());
            if (!path.value()) return;
            if (found) found();
            inBackground([show = platform_.showItems, item = *path.value()] { return show({item}); });
        });
}

void OrvPanelCommands::turnOn() {
    if (!platform_.enableAccountDomain) return;
    offMain(
        workers_, mainThread_, std::weak_ptr<Life>(life_),
        [enable = platform_.enableAccountDomain] {
            enable();
            return true;
        },
        [this](OrvOutcome<bool> outcome) {
            if (!outcome.ok()) logger_.error("❌ could not turn the drive on: %{public}s", outcome.errorText());
            // Refreshes after a failure too, so the status is read again whichever way the switch
            // went.
            status_.refresh(false);
        });
}

void OrvPanelCommands::tryAgain() {
    // The reconcile pass may call this after the commands are gone, so the handle is locked before
    // `this` is used.
    auto refresh = [this, weak = std::weak_ptr<Life>(life_)] {
        if (weak.lock()) status_.refresh(false);
    };
    if (platform_.reconcileAccountDrive) return platform_.reconcileAccountDrive(refresh);
    refresh();
}

void OrvPanelCommands::openWebsite() {
    if (website_.empty() || !platform_.openWebAddress) return;
    // The platform call returns nothing; the true only gives the job the bool that inBackground
    // expects.
    inBackground([open = platform_.openWebAddress, address = website_] {
        open(address);
        return true;
    });
}

// This and the commands below call the platform on the caller's thread, with no job and no outcome
// to log.
void OrvPanelCommands::showWelcome() {
    if (platform_.showWelcome) platform_.showWelcome();
}
void OrvPanelCommands::showSettings(std::optional<OrvSettingsTab> tab) {
    if (platform_.showSettings) platform_.showSettings(tab);
}
void OrvPanelCommands::showReportProblem() {
    if (platform_.showReportProblem) platform_.showReportProblem();
}
void OrvPanelCommands::checkForUpdates() {
    if (platform_.checkForUpdates) platform_.checkForUpdates();
}
void OrvPanelCommands::quit() {
    if (platform_.quit) platform_.quit();
}
