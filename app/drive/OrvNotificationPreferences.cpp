/*
 * Keeps the switches of the optional notices in memory and in the shared defaults, and tracks
 * whether the desktop allows notices. Permission readings arrive by callback; applySettings posts
 * them to the UI executor, where the fields are written and the observers told. Setting a switch
 * stores it, updates the copy in memory, tells the observers and then the preferenceChanged port;
 * turning one on also requests permission and starts a timed watch with a limit. Callbacks that
 * return to the model hold weak references, so pending work does not keep it alive.
 */
#include "app/drive/OrvNotificationPreferences.h"

#include "app/drive/OrvRefusalNotifier.h"
#include "platform/ChildProcess.h"
#include "platform/Log.h"
#include "platform/SharedDefaults.h"

#include <cstdlib>

namespace orvnotificationkind {

// These texts also end the stored keys: changing one makes an existing switch read as missing and
// fall back to its default.
std::string_view rawValue(OrvNotificationKind kind) {
    switch (kind) {
        case OrvNotificationKind::uploadsFinished: return "uploadsFinished";
        case OrvNotificationKind::teammateFiles: return "teammateFiles";
        case OrvNotificationKind::needsAttention: return "needsAttention";
    }
    return "";
}

std::optional<OrvNotificationKind> named(std::string_view text) {
    for (auto kind : allCases)
        if (rawValue(kind) == text) return kind;
    return std::nullopt;
}

bool defaultOn(OrvNotificationKind kind) { return kind != OrvNotificationKind::teammateFiles; }

}  // namespace orvnotificationkind

using Center = accountdrive::UserNotificationCenter;

const std::vector<std::vector<std::string>>& OrvNotificationPreferences::settingsPrograms() {
    static const std::vector<std::vector<std::string>> programs{
        {"gnome-control-center", "notifications"}, {"systemsettings", "kcm_notifications"}, {"xfce4-notifyd-config"}};
    return programs;
}

std::string OrvNotificationPreferences::key(OrvNotificationKind kind) {
    return std::string(keyPrefix) + std::string(orvnotificationkind::rawValue(kind));
}

// A stored false is kept; the default steps in for a missing value, so an unset teammateFiles
// reads false and an unset needsAttention true.
bool OrvNotificationPreferences::enabled(const platform::SharedDefaults& defaults, OrvNotificationKind kind) {
    return defaults.boolValue(key(kind)).value_or(orvnotificationkind::defaultOn(kind));
}

// The first reading is requested here and not in the constructor because weak_from_this is empty
// until a shared_ptr owns the object.
std::shared_ptr<OrvNotificationPreferences> OrvNotificationPreferences::make(Ports ports) {
    std::shared_ptr<OrvNotificationPreferences> preferences(new OrvNotificationPreferences(std::move(ports)));
    preferences->refreshAuthorization();
    return preferences;
}

OrvNotificationPreferences::OrvNotificationPreferences(Ports ports) : ports_(std::move(ports)) {
    for (auto kind : orvnotificationkind::allCases) on_[kind] = enabled(*ports_.defaults, kind);
}

bool OrvNotificationPreferences::isOn(OrvNotificationKind kind) const {
    auto found = on_.find(kind);
    return found != on_.end() ? found->second : orvnotificationkind::defaultOn(kind);
}

// The list holds a weak reference, so the returned handle is the sole owner and dropping it ends
// the observation.
std::shared_ptr<void> OrvNotificationPreferences::observe(std::function<void()> observer) {
    auto kept = std::make_shared<std::function<void()>>(std::move(observer));
    observers_.push_back(kept);
    return kept;
}

void OrvNotificationPreferences::changed() {
    std::erase_if(observers_, [](const auto& observer) { return observer.expired(); });
    // Loops over a copy because an observer may call observe and alter the list. The lock keeps a
    // function alive while it runs, even if it drops its own handle.
    for (const auto& weak : std::vector(observers_))
        if (auto observer = weak.lock()) (*observer)();
}

void OrvNotificationPreferences::set(OrvNotificationKind kind, bool on) {
    try {
        ports_.defaults->set(key(kind), on);
    } catch (const std::exception& e) {
        platform::Log::logger("notices").error("could not store the %s switch: %s",
                                               std::string(orvnotificationkind::rawValue(kind)), e.what());
    }
    on_[kind] = on;
    changed();
    // Comes after the store, so that a listener reading the defaults finds the new value.
    if (ports_.preferenceChanged) ports_.preferenceChanged(kind);
    if (!on) return;
    // Captured apart from the model, so the request can finish after the model is gone. The action
    // is empty because asking is the whole purpose.
    auto notifier = ports_.notifier;
    ports_.center->getNotificationSettings([notifier](Center::Settings settings) {
        notifier->whenAllowed(settings, notifier->center(), "permission request", [](Center&) {});
    });
    startWatching();
}

void OrvNotificationPreferences::refreshAuthorization() {
    std::weak_ptr<OrvNotificationPreferences> weak = weak_from_this();
    ports_.center->getNotificationSettings([weak](Center::Settings settings) {
        if (auto self = weak.lock()) self->applySettings(settings);
    });
}

// A denied status with alert style none leaves bannersOff false; the flag needs the permission as
// well.
void OrvNotificationPreferences::applySettings(const Center::Settings& settings) {
    const bool bannersOff =
        settings.authorizationStatus == Status::authorized && settings.alertStyle == Center::AlertStyle::none;
    std::weak_ptr<OrvNotificationPreferences> weak = weak_from_this();
    ports_.ui->post([weak, status = settings.authorizationStatus, bannersOff] {
        auto self = weak.lock();
        if (!self) return;
        self->authorization_ = status;
        self->bannersOff_ = bannersOff;
        self->changed();
    });
}

// Follows the permission after a switch was turned on until the user decided, reading it every
// 2 s at most 30 times; each attempt looks at the reading that has arrived so far.
void OrvNotificationPreferences::startWatching() {
    // Turning on a second switch restarts the count instead of running two watches.
    watching_.cancel();
    std::weak_ptr<OrvNotificationPreferences> weak = weak_from_this();
    watching_ = ports_.ui->postAfter(watchInterval, [weak] {
        if (auto self = weak.lock()) self->watchAttempt(0);
    });
}

void OrvNotificationPreferences::watchAttempt(int attempt) {
    watching_ = {};
    refreshAuthorization();
    // The reading just requested may not be here yet, so a decision can be noticed one attempt
    // later.
    if (authorization_ && *authorization_ != Status::notDetermined) return;
    // Attempts run from 0 to 29, the first after 2 s and the last after about 60 s.
    if (attempt + 1 >= watchAttempts) return;
    std::weak_ptr<OrvNotificationPreferences> weak = weak_from_this();
    watching_ = ports_.ui->postAfter(watchInterval, [weak, attempt] {
        if (auto self = weak.lock()) self->watchAttempt(attempt + 1);
    });
}

void OrvNotificationPreferences::openNotificationSettings(std::optional<std::string> path) {
    if (!path) {
        const char* environment = std::getenv("PATH");
        path = environment ? environment : "";
    }
    for (const auto& program : settingsPrograms()) {
        const auto found = platform::findProgram(program.front(), *path);
        if (!found) continue;
        auto arguments = program;
        arguments.front() = found->string();
        std::string failure;
        // A program that is found but does not start is logged, and the next one is tried.
        if (platform::startProcess(arguments, nullptr, &failure)) return;
        platform::Log::logger("notices").error("could not start %s: %s", arguments.front(), failure);
    }
    platform::Log::logger("notices").error("The desktop's notification settings could not be opened");
}
