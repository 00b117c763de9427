/*
 * Holds the update controller, if one could be started, and builds the menu item that reflects it.
 * Starting evaluates the build record and ends with a running controller, a stored reason for
 * being off, or neither after a failure; the item, the availability test and the check itself all
 * read that outcome. Recording the launched build is independent of it and uses the caller's
 * defaults store.
 */
#include "app/menubar/OrvUpdater.h"

#include "Common/OrvLocalStateLocation.h"

#include "platform/Log.h"
#include "platform/SharedDefaults.h"
#include "platform/SoftwareUpdate.h"

#include <algorithm>
#include <stdexcept>

OrvUpdater& OrvUpdater::shared() {
    // Built on first use and kept until the process ends. The factory is only stored here; no
    // controller exists until start() calls it.
    static OrvUpdater instance([] { return std::make_unique<platform::PackageManagerUpdates>(); });
    return instance;
}

OrvUpdater::OrvUpdater(MakeController makeController)
    : makeController_(std::move(makeController)), logger_(platform::Log::logger("updates")) {}

OrvUpdater::~OrvUpdater() = default;

void OrvUpdater::start(const Info& buildRecord, bool debugBuild) {
    // A second call changes nothing once a controller or a reason is set. After a failed start
    // neither is, so another call tries again.
    if (controller_ || offReason_) return;
    const auto configuration = OrvUpdateConfiguration::evaluate(buildRecord, debugBuild);
    if (const auto* off = std::get_if<OrvUpdateConfiguration::Off>(&configuration)) {
        offReason_ = *off;
        logger_.log("auto-update off: %{public}s", OrvUpdateConfiguration::text(*off));
        return;
    }
    auto controller = makeController_();
    try {
        // A factory that returns null is sent through the same handler as a controller that fails
        // to start.
        if (!controller) throw std::runtime_error("no update framework");
        controller->startUpdater();
    } catch (const std::exception& e) {
        logger_.error("auto-update failed to start: %{public}s", e.what());
        return;
    }
    controller->resetStoredFeedURL();
    const auto& feed = std::get<OrvUpdateConfiguration>(configuration).feedURL;
    auto host = feed.substr(feed.find("://") + 3);
    // Cuts port, path, query and fragment, so that only the host is logged: "host:8443/feed"
    // becomes "host". With none of these characters the text is kept whole.
    host = host.substr(0, host.find_first_of("/:?#"));
    logger_.log("auto-update on: feed host %{public}s, automatic checks %{public}s", host.empty() ? "?" : host,
                controller->automaticallyChecksForUpdates() ? "on" : "off");
    // Stored only after the start succeeded; on the failure path the local pointer destroys the
    // controller, and the menu item stays disabled.
    controller_ = std::move(controller);
}

void OrvUpdater::installMenuItem(std::vector<OrvMenuItem>* applicationMenu) const {
    if (!applicationMenu) return;
    auto& items = *applicationMenu;
    // An item is recognised by its action, not its title, which makes repeated calls harmless.
    if (std::any_of(items.begin(), items.end(),
                    [](const OrvMenuItem& item) { return item.action == OrvMenuItem::Action::checkForUpdates; }))
        return;
    auto about = std::find_if(items.begin(), items.end(),
                              [](const OrvMenuItem& item) { return item.action == OrvMenuItem::Action::about; });
    // When About is the last entry, the position after it is the end of the list, which is still
    // valid for inserting.
    items.insert(about == items.end() ? items.begin() : about + 1, makeMenuItem());
}

bool OrvUpdater::canCheckForUpdates() const { return controller_ && controller_->canCheckForUpdates(); }

OrvMenuItem OrvUpdater::makeMenuItem() const {
    OrvMenuItem item;
    item.title = menuTitle;
    item.action = OrvMenuItem::Action::checkForUpdates;
    // Read once, when the item is made; an item already handed out does not follow later changes.
    item.enabled = canCheckForUpdates();
    // Depends on the missing controller, so it also appears before start() and after a failed one.
    // An item disabled because a running controller cannot check just now gets no such tooltip.
    if (!controller_) item.tooltip = offTooltip;
    return item;
}

void OrvUpdater::checkForUpdates() {
    if (controller_) controller_->checkForUpdates();
}

void OrvUpdater::noteLaunchedBuild(const Info& buildRecord, const std::filesystem::path& bundle,
                                   const std::vector<std::filesystem::path>& localStateRoots,
                                   platform::SharedDefaults& defaults) const {
    const auto it = buildRecord.find("build");
    // A missing and an empty build entry both count as "unknown", so the comparison below always
    // has a value.
    const std::string launched = it == buildRecord.end() || it->second.empty() ? "unknown" : it->second;
    // Another type under the key reads as no record, and is replaced.
    const auto stored = defaults.stringValue(launchedBuildKey);
    if (stored && *stored != launched)
        logger_.log("launched build changed %{public}s → %{public}s; an extension still running may be from "
                    "%{public}s until it restarts",
                    *stored, launched, *stored);
    // The first launch writes without logging a change, a repeat of the same build writes nothing,
    // and going from "41" to "42" does both. If writing fails, the error is logged and the folder
    // check below still runs.
    if (!stored || *stored != launched) {
        try {
            defaults.set(launchedBuildKey, launched);
        } catch (const std::exception& e) {
            logger_.error("❌ the launched build could not be recorded: %{public}s", e.what());
        }
    }
    const auto inside = OrvLocalStateLocation::insideBundle(bundle, localStateRoots);
    if (!inside.empty()) {
        std::string paths;
        for (const auto& root : inside) paths += (paths.empty() ? "" : ", ") + root.string();
        logger_.error("local state INSIDE the app bundle; an update would delete it: %{public}s", paths);
    } else {
        logger_.info("local state outside the app bundle: %ld root(s) checked", static_cast<long>(localStateRoots.size()));
    }
}
