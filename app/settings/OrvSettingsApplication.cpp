/*
 * Wires the settings window and the problem report to the running application, mostly as closures
 * that look things up when they are called. install() makes the storage model first, because the
 * environment carries it, then fills the environment and moves it into the settings window's
 * controller. One file dialog function is shared by the environment, the account model and the
 * report. The report's model is set last; the button that opens it only calls the controller on a
 * click, so that order holds.
 */
#include "app/settings/OrvSettingsApplication.h"

#include "app/drive/OrvNotificationPreferences.h"
#include "app/menubar/OrvAccountModel.h"
#include "app/menubar/OrvDriveStatus.h"
#include "app/menubar/OrvMenuBarEnvironment.h"
#include "app/menubar/OrvSignInForm.h"
#include "app/menubar/OrvUpdater.h"
#include "app/settings/OrvLocalStorageModel.h"
#include "app/settings/OrvReportProblemModel.h"
#include "app/settings/OrvReportProblemWindowController.h"
#include "app/settings/OrvSettingsEnvironment.h"
#include "app/settings/OrvSettingsWindow.h"
#include "app/settings/OrvSettingsWindowController.h"

#include "Extension/SharedUploadSettings.h"
#include "Server/mounts/OrvMounts.h"
#include "Server/session/OrvAuth.h"
#include "Server/session/OrvSpikeConfig.h"

#include "platform/BrowserOpener.h"
#include "platform/LoginItem.h"
#include "platform/WorkerPool.h"

#include <QClipboard>
#include <QPointer>
#include <QGuiApplication>
#include <QProcessEnvironment>

namespace {

using Permission = OrvSettingsEnvironment::Notices::Permission;

// An absent status is kept apart from notDetermined: it means nothing has been read yet, and the
// page then says it is checking. Every status other than the two named ones counts as allowed.
Permission permissionOf(const std::optional<OrvNotificationPreferences::Status>& status) {
    using Status = OrvNotificationPreferences::Status;
    if (!status) return Permission::unknown;
    switch (*status) {
        case Status::notDetermined: return Permission::notDetermined;
        case Status::denied: return Permission::denied;
        default: return Permission::allowed;
    }
}

std::map<std::string, std::string> processEnvironment() {
    std::map<std::string, std::string> out;
    const auto environment = QProcessEnvironment::systemEnvironment();
    for (const auto& key : environment.keys()) out[key.toStdString()] = environment.value(key).toStdString();
    return out;
}

}  // namespace

void OrvSettingsApplication::install(Ports ports) {
    const auto& panel = OrvMenuBarEnvironment::current();
    auto& account = OrvAccountModel::shared();

    OrvStorageScan::Drive drive;
    drive.domains = panel.domainManager;
    drive.isAccountDomain = [](const std::string& id) { return OrvMounts::isAccountDomain(id); };
    drive.mountedSpaces = [] { return OrvMounts::mountedSpaces(); };
    // Parented to the application object, which deletes it at the very end. Its stop() is tied to
    // aboutToQuit, so it is called before that deletion.
    auto* storage = new OrvLocalStorageModel(drive, OrvSettingsExecutors::application(),
                                             OrvMounts::keptDownloadedSpaces(), qApp);
    storage->connect(qApp, &QCoreApplication::aboutToQuit, storage, [storage] { storage->stop(); });
    // Another user, or nobody: the totals go, and a freeing stops before its next file.
    if (panel.notificationCenter) {
        // Static, so the token outlives install(); a local one would be gone as soon as this block
        // ends.
        static platform::ObserverToken sessionChanges;
        sessionChanges = panel.notificationCenter->addObserver(
            std::string(OrvAuth::sessionDidChange), std::nullopt,
            [main = panel.mainThread, storage = QPointer<OrvLocalStorageModel>(storage)](const platform::Notification&) {
                // The observer only posts; the model is touched on the main thread. The QPointer
                // is tested there, when the posted call runs, because the model may have been
                // deleted since the notification came.
                main->post([storage] {
                    if (storage) storage->accountChanged();
                });
            });
    }

    OrvSettingsEnvironment environment;
    environment.account = &account;
    environment.storage = storage;
    // Each closure holds its own shared pointer, so the preferences live as long as the
    // environment does. Without them the functions stay empty, and the Notifications page tests
    // for that before it calls one.
    if (auto notices = ports.notices) {
        // Turns the page's row position into a kind. at() throws std::out_of_range for a position
        // outside allCases, and a negative index becomes a huge one and throws too.
        auto kind = [](int index) { return orvnotificationkind::allCases.at(static_cast<std::size_t>(index)); };
        environment.notices.isOn = [notices, kind](int index) { return notices->isOn(kind(index)); };
        environment.notices.set = [notices, kind](int index, bool on) { notices->set(kind(index), on); };
        environment.notices.permission = [notices] { return permissionOf(notices->authorization()); };
        environment.notices.bannersOff = [notices] { return notices->bannersOff(); };
        environment.notices.observe = [notices](std::function<void()> observer) {
            return notices->observe(std::move(observer));
        };
        environment.notices.readPermission = [notices] { notices->refreshAuthorization(); };
        environment.notices.openSettings = [] { OrvNotificationPreferences::openNotificationSettings(); };
    }
    environment.loginItem = platform::AutostartLoginItem::forProcess(processEnvironment());
    environment.uploadSettings = panel.uploadSettings;
    environment.ignoreList = sharedIgnoreList(panel.defaults);
    environment.signalExcludedFromSyncResolved = ports.signalExcludedFromSyncResolved;
    environment.keptDownloadedSpaces = [] { return OrvMounts::keptDownloadedSpaces(); };
    environment.setKeepsDownloaded = [](bool keep, const std::string& space) { OrvMounts::setKeepsDownloaded(keep, space); };
    environment.isConfigured = [] { return OrvAuth::shared().isConfigured(); };
    environment.signInForm = [&account](QWidget* page) -> QWidget* {
        return new OrvSignInForm(account, orvAnchorOfWindowOf(page));
    };
    environment.notConfiguredView = [help = panel.helpPage()]() -> QWidget* { return new OrvNotConfiguredView(help); };
    environment.website = panel.website();
    environment.versionLine = "Version " + ports.version + " (" + ports.build + ")";
    auto& updater = OrvUpdater::shared();
    // Read once, at install, whereas canCheckForUpdates asks the updater again at each call.
    environment.updatesOff = updater.offReason().has_value();
    environment.canCheckForUpdates = [&updater] { return updater.canCheckForUpdates(); };
    environment.showReportProblem = [] { OrvReportProblemWindowController::show(); };
    // Only web addresses go to the browser: a conflict copy's address comes from the service.
    environment.openUrl = [](const std::string& url) {
        if (!platform::BrowserOpener::isWebAddress(url)) return;
        // Run on a worker, so a click on the main thread does not wait for the browser to start.
        platform::WorkerPool::shared().async([url] { platform::XdgOpenBrowser().open(url, std::chrono::seconds(10)); });
    };
    environment.savePanel = OrvSettingsEnvironment::fileDialog();
    // Copied before the environment is moved away below; the account's closure and the report's
    // closure each keep a copy of it.
    auto savePanel = environment.savePanel;
    // The parent window is looked up at each request instead of being captured now, as the
    // settings window may be made later.
    account.setSavePanel([savePanel](const OrvAccountModel::SaveRequest& request, auto answer) {
        savePanel(OrvSettingsWindowController::window(), QString::fromStdString(request.proposedName),
                  QString::fromStdString(request.message), std::move(answer));
    });
    OrvSettingsWindowController::setEnvironment(std::move(environment));

    OrvReportProblemModel::Context report;
    report.executors = OrvSettingsExecutors::application();
    report.logFolder = ports.logFolder;
    report.now = [] { return std::chrono::system_clock::now(); };
    report.version = ports.version;
    report.build = ports.build;
    report.refreshStatus = [](std::function<void()> then) { OrvDriveStatus::shared().refresh(false, std::move(then)); };
    report.status = [] { return OrvDriveStatus::shared().state(); };
    // Called when the report needs it, so it sees the session and configuration of that moment,
    // not those at launch. Signed out, the two tokens and the email are passed as absent, while
    // the configured keys still go in. The email is already optional in the session, so it needs
    // no wrapping.
    report.knownSecrets = [container = panel.container] {
        auto& auth = OrvAuth::shared();
        const auto session = auth.session();
        const auto config = auth.config();
        const auto spike = OrvSpikeConfig::load(container);
        return OrvReportProblemModel::secretsOf(
            {session ? std::optional(session->accessToken) : std::nullopt,
             session ? std::optional(session->refreshToken) : std::nullopt, session ? session->email : std::nullopt,
             config ? std::optional(config->supabasePublishableKey) : std::nullopt,
             spike ? std::optional(spike->apiKey) : std::nullopt},
            container);
    };
    // Success is judged by reading the clipboard back: true only when it holds exactly this text.
    // A missing clipboard gives false, as does one that did not take the text.
    report.copy = [](const std::string& text) {
        auto* clipboard = QGuiApplication::clipboard();
        if (!clipboard) return false;
        clipboard->clear();
        clipboard->setText(QString::fromStdString(text));
        return clipboard->text() == QString::fromStdString(text);
    };
    // Before the report window has been shown its pointer is null, and the file dialog then blocks
    // the whole application instead of one window.
    report.savePanel = [savePanel](const std::string& name, auto answer) {
        savePanel(OrvReportProblemWindowController::window(), QString::fromStdString(name), QString(), std::move(answer));
    };
    // Owned by the application object; the controller keeps only the pointer. Until this call,
    // asking for the report window just logs an error.
    OrvReportProblemWindowController::setModel(new OrvReportProblemModel(std::move(report), qApp));
}
