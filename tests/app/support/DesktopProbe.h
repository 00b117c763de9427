// The tests' side of orvale-test-desktop (see TestDesktop.cpp): what the desktop recorded, and
// the user's acts on it, over the private session bus that with-desktop-session made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace apptest {

struct RecordedNotification {
    std::uint32_t id = 0;
    std::string app;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;  // key, label, key, label, ...
};

class DesktopProbe {
public:
    // How a call waits for the desktop's answer: running this thread's events, for a process
    // whose tray item the desktop calls back meanwhile (its properties, its activation), or simply
    // blocked, for one the desktop never calls (a benchmark watching other processes).
    enum class Wait { runningEvents, blocked };
    explicit DesktopProbe(Wait wait = Wait::runningEvents) : wait_(wait) {}

    // The tray items registered with the watcher (their bus names), in order.
    std::vector<std::string> registeredItems() const;
    // Per registration: the item's bus name and CLOCK_MONOTONIC nanoseconds when it registered.
    std::vector<std::pair<std::string, std::int64_t>> registrations() const;
    std::string itemToolTip(const std::string& item) const;
    bool activateItem(const std::string& item) const;
    // Clicks the entry labelled `label` in the item's menu; false when the item has none.
    bool clickMenuItem(const std::string& item, const std::string& label) const;
    // The item's menu as the host reads it after AboutToShow: "<depth>\t<label>\t<on|off>\t<item|separator>".
    std::vector<std::string> menuLayout(const std::string& item) const;
    // "<width> <height> <opaque pixels> <badge-red pixels>" of the item's largest icon pixmap.
    std::string itemIconPixmap(const std::string& item) const;
    bool contextMenuItem(const std::string& item) const;
    std::vector<RecordedNotification> notifications() const;
    void invokeAction(std::uint32_t id, const std::string& key) const;
    void closeNotification(std::uint32_t id, std::uint32_t reason) const;
    // "ShowItems <uri> ...", "ShowFolders <uri> ..." per call, in order.
    std::vector<std::string> fileManagerCalls() const;
    bool claimWatcher() const;
    bool releaseWatcher() const;
    void reset() const;
    // Whether the desktop answers on this process's session bus.
    bool available() const;

private:
    Wait wait_;
};

}  // namespace apptest
