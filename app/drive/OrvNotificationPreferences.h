// The three optional notice kinds and their switches. Each switch is a Bool in the shared
// defaults under "orv.notify." + the kind's name (missing: the kind's default), so it survives a
// restart and the optional notices read it directly. The model keeps the switches and whether
// the desktop shows the application's notices for the settings view, asks for permission when a
// switch is turned on and opens the desktop's notification settings.
//
// The model lives on the UI executor's thread; `enabled` may be read from any thread.
#pragma once

#include "app/drive/UiExecutor.h"
#include "app/drive/UserNotificationCenter.h"

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class OrvRefusalNotifier;
namespace platform {
class SharedDefaults;
}

enum class OrvNotificationKind { uploadsFinished, teammateFiles, needsAttention };

namespace orvnotificationkind {
inline constexpr std::array<OrvNotificationKind, 3> allCases{
    OrvNotificationKind::uploadsFinished, OrvNotificationKind::teammateFiles, OrvNotificationKind::needsAttention};
// "uploadsFinished", "teammateFiles", "needsAttention".
std::string_view rawValue(OrvNotificationKind kind);
// The kind of a raw value; none for any other text.
std::optional<OrvNotificationKind> named(std::string_view rawValue);
// Uploads finished and needs attention are on until switched off; teammates' files off.
bool defaultOn(OrvNotificationKind kind);
}  // namespace orvnotificationkind

class OrvNotificationPreferences : public std::enable_shared_from_this<OrvNotificationPreferences> {
public:
    using Center = accountdrive::UserNotificationCenter;
    using Status = Center::AuthorizationStatus;

    static constexpr std::string_view keyPrefix = "orv.notify.";
    // How often and how many times a switch turned on reads the permission again.
    static constexpr std::chrono::seconds watchInterval{2};
    static constexpr int watchAttempts = 30;

    // The programs that open the desktop's notification settings, the first found on PATH runs.
    static const std::vector<std::vector<std::string>>& settingsPrograms();

    struct Ports {
        accountdrive::UiExecutor* ui = nullptr;
        std::shared_ptr<platform::SharedDefaults> defaults;
        std::shared_ptr<Center> center;
        std::shared_ptr<OrvRefusalNotifier> notifier;
        // Told after a switch was stored (the optional notices).
        std::function<void(OrvNotificationKind)> preferenceChanged;
    };

    // Reads the switches and asks the center whether notices are allowed.
    static std::shared_ptr<OrvNotificationPreferences> make(Ports ports);

    // "orv.notify." + the kind's raw value.
    static std::string key(OrvNotificationKind kind);
    // The stored switch, or the kind's default when none (or no Bool) is stored. Any thread.
    static bool enabled(const platform::SharedDefaults& defaults, OrvNotificationKind kind);

    // ---- the model (UI thread) ----
    const std::map<OrvNotificationKind, bool>& on() const { return on_; }
    // None until the first reading arrived.
    const std::optional<Status>& authorization() const { return authorization_; }
    // Allowed, but shown without banners.
    bool bannersOff() const { return bannersOff_; }
    bool isOn(OrvNotificationKind kind) const;
    // Stores the switch, tells the optional notices; turned on, asks for permission when never
    // asked (a denial is logged) and follows the answer for up to a minute.
    void set(OrvNotificationKind kind, bool on);
    // Runs `observer` after each change of on, authorization or bannersOff; kept while the
    // returned handle lives.
    std::shared_ptr<void> observe(std::function<void()> observer);

    // Reads whether notices are allowed again (the application became active).
    void refreshAuthorization();
    // The center's settings as they arrived (any thread): stored on the UI thread.
    void applySettings(const Center::Settings& settings);

    // Starts the first of settingsPrograms found on `path` (PATH when none); logs when none is.
    static void openNotificationSettings(std::optional<std::string> path = std::nullopt);

private:
    explicit OrvNotificationPreferences(Ports ports);
    void startWatching();
    void watchAttempt(int attempt);
    void changed();

    Ports ports_;
    std::map<OrvNotificationKind, bool> on_;
    std::optional<Status> authorization_;
    bool bannersOff_ = false;
    // The next attempt of the running watch.
    accountdrive::DelayedWork watching_;
    std::vector<std::weak_ptr<std::function<void()>>> observers_;
};
