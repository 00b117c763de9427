// What the settings window reaches of the application: the two shared models, the notices'
// switches, the login item, the upload settings, the list of names never uploaded, the update and
// report entry points, and the seams a test replaces (the save panel, opening an address). The
// application fills it once; the window controller makes its one window from it.
#pragma once

#include "Common/OrvIgnoreList.h"

#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

class OrvAccountModel;
class OrvLocalStorageModel;
class OrvUploadSettings;
class QWidget;
namespace platform {
class LoginItem;
}

struct OrvSettingsEnvironment {
    OrvAccountModel* account = nullptr;
    OrvLocalStorageModel* storage = nullptr;

    // The optional notices' switches (uploads finished, teammates' files, changes needing
    // attention, by position) and what the desktop allows.
    struct Notices {
        enum class Permission { unknown, notDetermined, denied, allowed };
        std::function<bool(int kind)> isOn;
        std::function<void(int kind, bool on)> set;
        std::function<Permission()> permission;
        std::function<bool()> bannersOff;
        // Runs its argument after each change; kept while the handle lives.
        std::function<std::shared_ptr<void>(std::function<void()>)> observe;
        // Reads the permission again (the page appears).
        std::function<void()> readPermission;
        std::function<void()> openSettings;
    };
    Notices notices;

    std::shared_ptr<platform::LoginItem> loginItem;
    std::shared_ptr<OrvUploadSettings> uploadSettings;
    OrvIgnoreList::Store ignoreList;
    // Tells the drive that names taken off the list may upload now.
    std::function<void()> signalExcludedFromSyncResolved;

    // The kept-downloaded spaces (lower-cased ids) and their switch (OrvMounts).
    std::function<std::set<std::string>()> keptDownloadedSpaces;
    std::function<void(bool keep, const std::string& space)> setKeepsDownloaded;

    // Whether this build has the service's configuration.
    std::function<bool()> isConfigured;
    // The application's sign-in form over the account model, its sheets anchored on the window
    // that holds `page`; and the view shown instead when the build has no configuration.
    std::function<QWidget*(QWidget* page)> signInForm;
    std::function<QWidget*()> notConfiguredView;
    // "https://host" of the service's website; "" when none.
    std::string website;
    // "Version <version> (<build>)".
    std::string versionLine;
    // Updates: off in this build, or the check when it can run now.
    bool updatesOff = true;
    std::function<bool()> canCheckForUpdates;
    std::function<void()> checkForUpdates;
    std::function<void()> showReportProblem;

    // Opens a web address in the browser.
    std::function<void(const std::string& url)> openUrl;
    // The save panel over `parent`: the chosen file, or none when cancelled (main thread).
    using SavePanel = std::function<void(QWidget* parent, const QString& proposedName, const QString& message,
                                         std::function<void(std::optional<std::filesystem::path>)>)>;
    SavePanel savePanel;
    // A window-modal file dialog over `parent`.
    static SavePanel fileDialog();

    // The service's web domain for the texts that name the website.
    std::string webDomain() const;
};
