// The account drive in the application: the pass runs behind the shell's reconcileAccountDrive
// seam (launch, the removal alert's "Try Again", the welcome window), over the engine running in
// the process, its domain registry and shared defaults, the process's session and the delegate's
// alerts. The first pass installs the engine's observers, so refused changes, unchecked deletions
// and the optional notices reach the desktop's notification service; a click on a notice that
// names the settings' Drive Changes opens it.
//
// Everything here lives on the GUI thread; install it before applicationDidFinishLaunching.
#pragma once

#include "app/drive/AccountDrive.h"
#include "app/drive/UserNotificationCenter.h"
#include "app/settings/OrvSettingsTab.h"

#include <functional>
#include <memory>

class AppDelegate;
class OrvDriveStatus;
class OrvNotificationPreferences;
class OrvOptionalNotices;
class OrvRefusalNotifier;
class QObject;

class OrvAccountDriveApp {
public:
    struct Options {
        // The desktop's notification service; org.freedesktop.Notifications on the session bus
        // when none.
        std::shared_ptr<accountdrive::UserNotificationCenter> notificationCenter;
        // The drive status the optional notices follow; the process's (OrvDriveStatus::shared)
        // when none.
        std::function<OrvDriveStatus&()> status;
        // Opens the settings window at a tab; OrvSettingsWindowController::show when none.
        std::function<void(OrvSettingsTab)> showSettings;
        // Who is signed in and their spaces; the process's session (OrvAuth::shared) when none.
        std::optional<accountdrive::SessionReader> session;
    };

    // Makes the account drive and the notices and sets the delegate's reconcileAccountDrive seam.
    // The delegate must outlive the returned object.
    static std::unique_ptr<OrvAccountDriveApp> install(AppDelegate& delegate, Options options = {});
    // The installed one of the process (the settings reach the switches and the ignore-list
    // signal through it); null before install and after it went.
    static OrvAccountDriveApp* current();

    ~OrvAccountDriveApp();
    OrvAccountDriveApp(const OrvAccountDriveApp&) = delete;
    OrvAccountDriveApp& operator=(const OrvAccountDriveApp&) = delete;

    accountdrive::AccountDrive& drive() { return *drive_; }
    OrvRefusalNotifier& notifier() { return *notifier_; }
    // The notification switches' model (the settings' Notifications tab shares it).
    const std::shared_ptr<OrvNotificationPreferences>& preferences() const { return preferences_; }
    OrvOptionalNotices& optionalNotices() { return *optionalNotices_; }
    accountdrive::UserNotificationCenter& notificationCenter() { return *center_; }

private:
    struct Parts;
    OrvAccountDriveApp() = default;

    std::unique_ptr<Parts> parts_;
    std::shared_ptr<accountdrive::UserNotificationCenter> center_;
    std::shared_ptr<OrvRefusalNotifier> notifier_;
    std::shared_ptr<OrvOptionalNotices> optionalNotices_;
    std::shared_ptr<OrvNotificationPreferences> preferences_;
    std::shared_ptr<accountdrive::AccountDrive> drive_;
    std::unique_ptr<QObject> activation_;
};
