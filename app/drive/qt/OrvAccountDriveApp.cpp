/*
 * Adapters wrap the delegate's executor, alerts and engine port and the panel's status in the
 * interfaces the account drive asks for, and install wires them together. It makes the refusal
 * notifier first, because the optional notices, the preferences and the drive all take it, and the
 * notices before the preferences, which report switch changes to them. The models get raw pointers
 * to adapters held in Parts, while the closures left with Qt and with the delegate hold weak
 * pointers and do nothing harmful once their model is gone. The process-wide pointer is set last.
 */
#include "app/drive/qt/OrvAccountDriveApp.h"

#include "Extension/DomainConnection.h"
#include "Server/journal/OrvUUID.h"
#include "Server/mounts/OrvFacadeScope.h"
#include "Server/mounts/OrvMounts.h"
#include "Server/mounts/OrvTransferReport.h"
#include "Server/session/OrvAuth.h"
#include "app/drive/AccountConnection.h"
#include "app/drive/OrvNotificationPreferences.h"
#include "app/drive/OrvOptionalNotices.h"
#include "app/drive/OrvRefusalNotifier.h"
#include "app/drive/qt/FreedesktopNotificationCenter.h"
#include "app/menubar/OrvDriveStatus.h"
#include "app/settings/OrvSettingsWindowController.h"
#include "app/shell/AccountConnection.h"
#include "app/shell/AlertPresenter.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/UiExecutor.h"
#include "platform/DomainManager.h"
#include "platform/Log.h"
#include "platform/SharedDefaults.h"

#include <QGuiApplication>

#include <stdexcept>

namespace {

// Not an owner: install sets it and the destructor of the same object clears it. There is no lock,
// so it is for the GUI thread.
OrvAccountDriveApp* installed = nullptr;

// The GUI thread's executor as the account drive reaches it: delayed work can be cancelled.
class ShellExecutor final : public accountdrive::UiExecutor {
public:
    explicit ShellExecutor(std::shared_ptr<::UiExecutor> ui) : ui_(std::move(ui)) {}
    void post(std::function<void()> work) override { ui_->post(std::move(work)); }
    // Cancelling sets a shared flag and leaves the posted lambda queued, so at its time the lambda
    // still runs, finds the flag set and skips the work. Whatever the work captured therefore
    // lives on until the lambda itself is released.
    accountdrive::DelayedWork postAfter(platform::Duration delay, std::function<void()> work) override {
        // Set and read on the GUI thread only.
        auto cancelled = std::make_shared<bool>(false);
        ui_->postAfter(delay, [cancelled, work = std::move(work)] {
            if (!*cancelled) work();
        });
        return accountdrive::DelayedWork([cancelled] { *cancelled = true; });
    }
    platform::MonoTime now() const override { return ui_->clock()->now(); }

private:
    std::shared_ptr<::UiExecutor> ui_;
};

// The engine's account routes, blocking; while the engine does not serve, every call fails.
class EngineAccounts final : public accountdrive::AccountConnection {
public:
    // The port is read once, here. Without one real_ stays empty and the later calls throw from
    // real().
    explicit EngineAccounts(AppDelegate& delegate) {
        const auto port = delegate.port();
        if (!port) return;
        // Both the host check and the making of the connection may throw. The failure is logged
        // and the object stays usable in its failing state, so install goes on.
        try {
            const auto host = ::AccountConnection::loopbackHost(delegate.defaults().stringValue("hostname"));
            real_ = std::make_unique<accountdrive::LocalAccountConnection>(host, *port, delegate.container());
        } catch (const std::exception& e) {
            accountdrive::AccountDrive::logger().error("the account drive cannot reach the engine: %s", e.what());
        }
    }
    AccountService::ListAccountReturn listAccounts() override { return real().listAccounts(); }
    AccountService::CreateAccountReturn createAccount(const AccountService::CreateAccountParameter& parameter) override {
        return real().createAccount(parameter);
    }
    void removeAccount(const AccountService::RemoveAccountParameter& parameter) override { real().removeAccount(parameter); }

private:
    // Turns a missing connection into an exception, so callers handle an engine that is not
    // running like any other failed call instead of reading through a null pointer.
    accountdrive::AccountConnection& real() {
        if (!real_) throw std::runtime_error("the drive engine is not running");
        return *real_;
    }
    std::unique_ptr<accountdrive::LocalAccountConnection> real_;
};

// The account drive's two alerts as the application shows them.
class DelegateAlerts final : public accountdrive::AccountDriveAlerts {
public:
    explicit DelegateAlerts(AppDelegate& delegate) : delegate_(delegate) {}
    void showRemovalFailedAlert(std::function<void()> tryAgain) override {
        AlertSpec alert;
        alert.message = accountdrive::AccountDrive::removalFailedMessage;
        alert.informativeText = accountdrive::AccountDrive::removalFailedInformation;
        // The order matters: the completion below gets the index of the button, and 0 must stay
        // the try-again one.
        alert.buttons = {accountdrive::AccountDrive::tryAgainButton, "OK"};
        alert.style = AlertSpec::Style::warning;
        delegate_.alerts().present(alert, [tryAgain = std::move(tryAgain)](int button) {
            if (button == 0) tryAgain();
        });
    }
    void showUnsyncedEditsAlert(std::vector<std::filesystem::path> folders) override {
        delegate_.showUnsyncedEditsAlert(std::move(folders));
    }

private:
    AppDelegate& delegate_;
};

// The drive status as the optional notices read it. The status is the panel's model, made from
// the application's environment on first use; until the application set that environment the
// notices read nothing and follow no change.
class StatusInput final : public accountdrive::DriveStatusInput {
public:
    explicit StatusInput(std::function<OrvDriveStatus&()> status) : status_(std::move(status)) {}

    // Without a status the default reading goes out. With one, the unfinished transfers are the
    // sum of three stages: 2 waiting, 1 sending and 3 awaiting confirmation give 6. When the
    // status has no transfer, that field keeps its default.
    Reading reading() const override {
        Reading reading;
        auto* status = resolve();
        if (!status) return reading;
        reading.pendingCount = status->pendingCount();
        reading.uploads = status->uploads();
        if (const auto& transfer = status->transfer())
            reading.transferUnfinished = transfer->waiting + transfer->sending + transfer->awaitingConfirmation;
        return reading;
    }
    void refresh(bool foldersWanted, std::function<void()> done) override {
        auto* status = resolve();
        // The completion still runs, at once and within this call, so a caller that continues from
        // it is not left waiting.
        if (!status) {
            if (done) done();
            return;
        }
        status->refresh(foldersWanted, std::move(done));
    }
    // The subscription lasts as long as the returned pointer or a copy of it. Null means nothing
    // was subscribed, and a status that turns up later does not change that: the caller has to
    // call observe again.
    std::shared_ptr<void> observe(std::function<void()> observer) override {
        auto* status = resolve();
        if (!status) return nullptr;
        return std::make_shared<OrvObservable::Subscription>(status->changes().subscribe(std::move(observer)));
    }

private:
    // Asks for the status until it is obtained once, then keeps the address, so the object behind
    // it must outlive this adapter. A logic_error counts as "not yet": the result is null, the
    // next call tries again, and the log gets one line however often that happens. Other
    // exceptions pass through to the caller.
    OrvDriveStatus* resolve() const {
        if (resolved_) return status_ptr_;
        try {
            status_ptr_ = &status_();
            resolved_ = true;
        } catch (const std::logic_error& e) {
            if (!std::exchange(warned_, true))
                platform::Log::logger("notices").error("the optional notices follow no drive status yet: %s", e.what());
        }
        return status_ptr_;
    }

    std::function<OrvDriveStatus&()> status_;
    // GUI thread only.
    mutable bool resolved_ = false;
    // Starts false and is exchanged for true at the first failure, which is the one that gets
    // logged.
    mutable bool warned_ = false;
    mutable OrvDriveStatus* status_ptr_ = nullptr;
};

}  // namespace

// Owns the adapters that the models reach through raw pointers. The class declares parts_ as its
// first member, so it is destroyed after the members holding those models; moving it down would
// leave them with dangling pointers during destruction.
struct OrvAccountDriveApp::Parts {
    std::unique_ptr<ShellExecutor> ui;
    std::unique_ptr<DelegateAlerts> alerts;
    std::unique_ptr<StatusInput> status;
};

std::unique_ptr<OrvAccountDriveApp> OrvAccountDriveApp::install(AppDelegate& delegate, Options options) {
    std::unique_ptr<OrvAccountDriveApp> app(new OrvAccountDriveApp());
    app->parts_ = std::make_unique<Parts>();
    auto& parts = *app->parts_;
    parts.ui = std::make_unique<ShellExecutor>(delegate.sharedExecutor());
    parts.alerts = std::make_unique<DelegateAlerts>(delegate);
    // The function is stored, not called: the status is first asked for when a notice reads,
    // refreshes or observes it, so install may run before the environment is set.
    parts.status = std::make_unique<StatusInput>(options.status ? options.status : [] () -> OrvDriveStatus& {
        return OrvDriveStatus::shared();
    });

    app->center_ = options.notificationCenter ? options.notificationCenter
                                              : std::make_shared<FreedesktopNotificationCenter>();
    auto showSettings = options.showSettings ? options.showSettings
                                             : [](OrvSettingsTab tab) { OrvSettingsWindowController::show(tab); };

    OrvRefusalNotifier::Ports notifierPorts;
    notifierPorts.center = app->center_;
    notifierPorts.clock = platform::systemWallClock();
    notifierPorts.ui = parts.ui.get();
    // A click on a notice passes a tab by name. The one name known here opens the settings, and
    // any other is ignored.
    notifierPorts.showSettings = [showSettings](const std::string& tab) {
        if (tab == OrvRefusalNotifier::finderChangesTab) showSettings(OrvSettingsTab::finderChanges);
    };
    app->notifier_ = OrvRefusalNotifier::make(std::move(notifierPorts));

    // An aliasing pointer with an empty owner: it points at the delegate's defaults but neither
    // counts nor deletes them. The delegate must outlive its users, and a weak_ptr made from it
    // would be expired from the start.
    auto defaults = std::shared_ptr<platform::SharedDefaults>(std::shared_ptr<void>(), &delegate.defaults());
    OrvOptionalNotices::Ports noticePorts;
    noticePorts.ui = parts.ui.get();
    noticePorts.workers = &delegate.workerPool();
    noticePorts.defaults = defaults;
    // This is the delegate's own center. The desktop's notification service is app->center_, which
    // the notifier and the preferences get.
    noticePorts.center = &delegate.notificationCenter();
    noticePorts.status = parts.status.get();
    noticePorts.notifier = app->notifier_;
    noticePorts.wallClock = platform::systemWallClock();
    // The scope is looked up at each call, not captured when the ports are made.
    noticePorts.confirmedUploads = [](platform::WallTime since) {
        return OrvTransferReport::confirmedUploads(OrvFacadeScope::current(), since);
    };
    noticePorts.projects = [](std::string_view space) { return OrvMounts::projects(space); };
    // One source is made here and kept in the closure, so successive identifiers come from the
    // same source.
    noticePorts.newIdentifier = [uuids = OrvUUIDSource::system()] { return uuids->next().text(); };
    app->optionalNotices_ = OrvOptionalNotices::make(std::move(noticePorts));

    OrvNotificationPreferences::Ports preferencePorts;
    preferencePorts.ui = parts.ui.get();
    preferencePorts.defaults = defaults;
    preferencePorts.center = app->center_;
    preferencePorts.notifier = app->notifier_;
    // Held weakly, so a switch changed after the notices are gone has no effect here and the
    // preferences do not keep the notices alive.
    preferencePorts.preferenceChanged = [notices = std::weak_ptr<OrvOptionalNotices>(app->optionalNotices_)](
                                            OrvNotificationKind kind) {
        if (auto shown = notices.lock()) shown->preferenceChanged(kind);
    };
    app->preferences_ = OrvNotificationPreferences::make(std::move(preferencePorts));
    // Whether notices may be shown is read again each time the application turns active.
    app->activation_ = std::make_unique<QObject>();
    // The cast gives null when there is no application object or it has no GUI. Then nothing is
    // connected, and activation triggers no refresh. The QObject serves as the connection's
    // context: destroying it disconnects the lambda.
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        QObject::connect(gui, &QGuiApplication::applicationStateChanged, app->activation_.get(),
                         [preferences = std::weak_ptr<OrvNotificationPreferences>(app->preferences_)](Qt::ApplicationState state) {
                             if (state != Qt::ApplicationActive) return;
                             if (auto model = preferences.lock()) model->refreshAuthorization();
                         });
    }

    accountdrive::AccountDrive::Ports ports;
    ports.ui = parts.ui.get();
    ports.workers = &delegate.workerPool();
    ports.container = delegate.container();
    ports.defaults = defaults;
    // Not owned either, as with the defaults above: the empty owner leaves the domain manager's
    // lifetime to the delegate.
    ports.domains = std::shared_ptr<platform::DomainManager>(std::shared_ptr<void>(), &delegate.domainManager());
    ports.accounts = std::make_shared<EngineAccounts>(delegate);
    ports.session = options.session ? *options.session : accountdrive::sessionReader(OrvAuth::shared());
    ports.alerts = parts.alerts.get();
    ports.center = &delegate.notificationCenter();
    ports.spacesDidChange = [] { OrvMounts::spacesDidChange(); };
    // Waits for the removal to finish, so it blocks the thread that calls it. A returned path says
    // where unsynced edits were kept and is also logged; an empty result means no such place was
    // reported, and nothing is logged.
    ports.removeDomainPreservingEdits = [&delegate](const platform::Domain& domain) {
        auto kept = delegate.domainManager().removeAndWait(domain, platform::DomainRemovalMode::preserveDirtyUserData);
        if (kept)
            accountdrive::AccountDrive::logger().error("removed domain %s (%s); unsynced edits kept at %s", domain.displayName,
                                                       domain.identifier, kept->string());
        return kept;
    };
    ports.notifier = app->notifier_;
    ports.optionalNotices = app->optionalNotices_;
    app->drive_ = accountdrive::AccountDrive::make(std::move(ports));

    // The seam stays with the delegate after this object is gone, hence the weak pointer. With no
    // drive left, done is called at once so that the caller can go on. Otherwise it is called when
    // the pass completes, and the pass's report is dropped.
    delegate.seams().reconcileAccountDrive = [drive = std::weak_ptr<accountdrive::AccountDrive>(app->drive_)](
                                                 bool userInitiated, AppSeams::Done done) {
        auto running = drive.lock();
        if (!running) {
            if (done) done();
            return;
        }
        running->reconcileAccountDrive(userInitiated, [done](const accountdrive::AccountDrive::PassReport&) {
            if (done) done();
        });
    };
    // Set once everything is wired, so current() does not return a half-made object, even if a
    // step above throws.
    installed = app.get();
    return app;
}

OrvAccountDriveApp* OrvAccountDriveApp::current() { return installed; }

OrvAccountDriveApp::~OrvAccountDriveApp() {
    // The comparison matters when a second install has replaced the pointer: destroying the older
    // object must leave the newer one installed.
    if (installed == this) installed = nullptr;
    // Disconnects the activation handler before the members it works with are destroyed.
    activation_.reset();
}
