// Every notice of the application passes through here: the engine's refused changes (three
// shown one by one within a burst, the rest counted in one summary) and deletions made without
// their usage check, and the optional notices' generic poster. The gate checks that notices are
// allowed before anything is posted and logs why a notice was not shown. As the notification
// center's delegate it routes a clicked needs-attention notice to the settings' Drive Changes.
//
// notifyRefusal and notifyUncheckedDeletes may be called from any thread; completions arrive on
// the center's threads. The burst state is the only shared state, guarded by groupLock_.
#pragma once

#include "Server/changes/OrvRefusal.h"
#include "app/drive/UiExecutor.h"
#include "app/drive/UserNotificationCenter.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform {
class Logger;
class WallClock;
}  // namespace platform

class OrvRefusalNotifier : public accountdrive::UserNotificationCenter::Delegate,
                           public std::enable_shared_from_this<OrvRefusalNotifier> {
public:
    using Center = accountdrive::UserNotificationCenter;

    // Posted (no object) when the user switched a space on or off; a pass follows.
    static constexpr const char* mountPreferencesDidChangeNotification = "io.orvale.drive.mountPreferencesDidChange";
    // Posted by the engine when the service answers again (the tree builder's name).
    static constexpr const char* backendAvailableNotification = "io.orvale.drive.backendAvailable";
    // The user-info key naming the settings tab a click opens, and the one tab acted on.
    static constexpr const char* openKey = "orv.open";
    static constexpr const char* finderChangesTab = "finderChanges";

    struct Ports {
        std::shared_ptr<Center> center;
        std::shared_ptr<platform::WallClock> clock;
        accountdrive::UiExecutor* ui = nullptr;
        // Opens the settings window at the named tab (UI thread).
        std::function<void(const std::string& tab)> showSettings;
    };

    static std::shared_ptr<OrvRefusalNotifier> make(Ports ports);

    // Makes this the center's delegate.
    void becomeDelegate();
    Center& center() { return *ports_.center; }

    void notifyRefusal(const OrvRefusal& refusal);
    void notifyUncheckedDeletes(const OrvUncheckedDeletes& deletes);

    // The delivery gate: runs `post` with the center when `settings` allow notices, after asking
    // the user when they were never asked; else logs why the notice labelled `label` is not shown.
    void whenAllowed(const Center::Settings& settings, Center& center, const std::string& label,
                     std::function<void(Center&)> post);
    // Posts a notice at once; `tab` is the settings tab a click opens.
    void postNotice(Center& center, const std::string& title, const std::string& body, const std::string& thread,
                    const std::optional<std::string>& tab, const std::string& identifier, const std::string& label);

    void didReceive(const Center::Response& response, std::function<void()> completion) override;

    // The "refusal" log category: every notice that was not shown or failed is logged here.
    static platform::Logger& logger();

private:
    explicit OrvRefusalNotifier(Ports ports) : ports_(std::move(ports)) {}
    // Asks the center's settings, then runs `post` through the gate.
    void deliver(const std::string& label, std::function<void(Center&)> post);

    Ports ports_;
    std::mutex groupLock_;
    OrvRefusalGroup group_;  // guarded by groupLock_
};
