// What the account and domain backends need from their surroundings: the application-group
// container, the shared-container defaults, clocks, the notification center, the registry of
// File Provider domains and the browser. The standalone server fills it in; tests hand in fakes.
#pragma once

#include "platform/Clock.h"
#include "platform/DomainManager.h"

#include <chrono>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class NotificationCenter;
class SharedDefaults;
}  // namespace platform

namespace platform {
class BrowserOpener;
}  // namespace platform

struct BackendEnvironment {
    // The application-group container; absent when none could be located.
    std::optional<std::filesystem::path> container;
    // The shared-container defaults; none reads as an empty set of defaults.
    std::shared_ptr<platform::SharedDefaults> defaults;
    // Calendar time: lock expiries.
    std::shared_ptr<platform::WallClock> wallClock = platform::systemWallClock();
    // Elapsed time: the backends' queues and timers.
    std::shared_ptr<platform::MonotonicClock> monotonicClock = platform::systemMonotonicClock();
    // Where distributed notifications go; the process's shared center when none is given.
    platform::NotificationCenter* notificationCenter = nullptr;
    // The File Provider domains; account creation and removal that manage domains fail without it.
    std::shared_ptr<platform::DomainManager> domainManager;
    // How long adding or removing a File Provider domain may take.
    std::chrono::milliseconds domainWait = platform::DomainManager::defaultWait;
    // Opens item pages of account domains; xdg-open when none is given.
    std::shared_ptr<platform::BrowserOpener> browserOpener;
    // Returns once every account change made so far is served (its domain backends are in
    // place); nothing to wait for when not given.
    std::function<void()> awaitBackends;

    platform::NotificationCenter& center() const;

    // Shared-defaults reads; absent when there are no defaults or the key holds another type.
    std::optional<std::string> stringDefault(std::string_view key) const;
    std::optional<bool> boolDefault(std::string_view key) const;
    std::optional<std::int64_t> int64Default(std::string_view key) const;
};

// Text helpers shared by the backends.
namespace backendtext {

// The first `count` characters of `text` (all of it when shorter).
std::string prefix(std::string_view text, std::size_t count);

}  // namespace backendtext
