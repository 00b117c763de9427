/*
 * Builds the panel's objects from what the AppDelegate owns and connects them to its launch seams.
 * plugInto() first publishes the environment, then makes the commands, and after them the welcome
 * window and the status item, which both keep a plain pointer to the commands. The three objects
 * sit in one process-wide holder, which the accessors and the seam closures read at the moment
 * they are called. Nothing is shown while plugInto() runs; that happens when the delegate later
 * calls the seams.
 */
#include "app/menubar/OrvMenuBarApp.h"

#include "app/menubar/OrvAccountModel.h"
#include "app/menubar/OrvDriveStatus.h"
#include "app/menubar/OrvMenuBarEnvironment.h"
#include "app/menubar/OrvPanelCommands.h"
#include "app/menubar/OrvRecentActivity.h"
#include "app/menubar/OrvSignInForm.h"
#include "app/menubar/OrvStatusItem.h"
#include "app/menubar/OrvUpdater.h"
#include "app/menubar/OrvWelcomeWindow.h"
#include "app/settings/OrvReportProblemWindowController.h"
#include "app/settings/OrvSettingsWindowController.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/BuildInfo.h"
#include "app/shell/UiExecutor.h"

#include "Extension/SharedUploadSettings.h"
#include "Server/mounts/OrvMounts.h"
#include "Server/session/OrvAuth.h"

#include "platform/BrowserOpener.h"
#include "platform/FileManager.h"
#include "platform/Log.h"
#include "platform/Passkeys.h"

#include <QCoreApplication>

#include <unistd.h>

namespace orvmenubar {
namespace {

// Forwards to the executor and adds no cancelling of its own. OrvMainThread::after() wraps the
// work in a flag check, so cancelled work stays queued until its delay has passed and then does
// nothing.
class ExecutorMainThread final : public OrvMainThread {
public:
    explicit ExecutorMainThread(std::shared_ptr<UiExecutor> executor) : executor_(std::move(executor)) {}
    void post(std::function<void()> work) override { executor_->post(std::move(work)); }

protected:
    void schedule(Duration delay, std::function<void()> work) override {
        executor_->postAfter(std::chrono::duration_cast<platform::Duration>(delay), std::move(work));
    }

private:
    // Shared, so the executor lives as long as anything still holds this main thread.
    std::shared_ptr<UiExecutor> executor_;
};

// The welcome window and the status item point into commands without owning it, so replacing
// commands alone would leave both with a dangling pointer.
struct Parts {
    std::unique_ptr<OrvPanelCommands> commands;
    std::unique_ptr<OrvWelcomeWindow> welcome;
    std::unique_ptr<OrvStatusItem> statusItem;
};

// For the life of the process: the application ends without running static destructors.
Parts& parts() {
    static auto* made = new Parts;
    return *made;
}

// The folder the program lies in: "the application's bundle" an update would replace.
std::filesystem::path programFolder() {
    // The link leads to the running binary, so /opt/app/bin/program gives /opt/app/bin. If it
    // can't be read, the error code keeps the call from throwing and the result is an empty path.
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : program.parent_path();
}

}  // namespace

std::shared_ptr<OrvMainThread> mainThreadOver(std::shared_ptr<UiExecutor> executor) {
    return std::make_shared<ExecutorMainThread>(std::move(executor));
}

OrvStatusItem* statusItem() { return parts().statusItem.get(); }
OrvWelcomeWindow* welcomeWindow() { return parts().welcome.get(); }
OrvPanelCommands* commands() { return parts().commands.get(); }

void plugInto(AppDelegate& delegate) {
    OrvMenuBarEnvironment environment;
    environment.mainThread = mainThreadOver(delegate.sharedExecutor());
    environment.workers = &delegate.workerPool();
    environment.wallClock = platform::systemWallClock();
    environment.notificationCenter = &delegate.notificationCenter();
    environment.domainManager = delegate.sharedDomainManager();
    environment.defaults = delegate.sharedDefaults();
    environment.uploadSettings = std::make_shared<OrvUploadSettings>(sharedUploadSettings(delegate.sharedDefaults()));
    environment.container = delegate.container();
    // The configuration is asked on each call, so an origin that appears or changes later is seen
    // by later callers of website().
    environment.websiteOrigin = []() -> std::optional<std::string> {
        auto config = OrvAuth::shared().config();
        if (!config) return std::nullopt;
        return config->appOrigin;
    };
    environment.webAuthentication = delegate.sharedWebAuthenticationSession();
    environment.passkeys = std::make_shared<platform::SecurityKeyPasskeys>(orvGuiPinPrompt());
    // Has to come before the first shared() call below: the shared models are made from this
    // environment, and current() throws until it is set.
    OrvMenuBarEnvironment::set(environment);

    auto& p = parts();
    auto& status = OrvDriveStatus::shared();
    OrvPanelCommands::Platform platform;
    platform.showWelcome = [] {
        // The window is looked up when the command runs, because it is made only after the
        // commands that receive this closure.
        if (auto* welcome = welcomeWindow()) welcome->showWindow();
    };
    platform.showSettings = [](std::optional<OrvSettingsTab> tab) { OrvSettingsWindowController::show(tab); };
    platform.showReportProblem = [] { OrvReportProblemWindowController::show(); };
    platform.checkForUpdates = [] { OrvUpdater::shared().checkForUpdates(); };
    platform.quit = [] { QCoreApplication::quit(); };
    // The delegate is captured by reference here and in startUpdater, so it must outlive every
    // call of these closures.
    platform.reconcileAccountDrive = [&delegate](std::function<void()> done) {
        delegate.reconcileAccountDrive(false, std::move(done));
    };
    // Built with the aliasing constructor from an empty owner: the pointer is usable but owns
    // nothing, and the delegate's file manager is never deleted through it.
    auto files = std::shared_ptr<platform::FileManager>(std::shared_ptr<void>(), &delegate.fileManager());
    platform.showFolders = [files](const std::vector<std::filesystem::path>& folders) { return files->showFolders(folders); };
    platform.showItems = [files](const std::vector<std::filesystem::path>& items) { return files->showItems(items); };
    platform.openWebAddress = [](const std::string& address) {
        // The check comes first, so an address it rejects throws before a browser is started.
        if (!platform::BrowserOpener::isWebAddress(address)) throw std::runtime_error("not a web address");
        platform::XdgOpenBrowser().open(address, std::chrono::seconds(10));
    };
    platform.finderURL = [](std::string_view attachment) { return OrvMounts::finderURL(attachment); };
    platform.enableAccountDomain = [domains = delegate.sharedDomainManager()] {
        // Each registered domain is examined, and those that don't belong to the account keep
        // their state.
        for (const auto& domain : domains->domains())
            if (OrvMounts::isAccountDomain(domain.identifier)) domains->setEnabled(domain.identifier, true);
    };
    const auto& current = OrvMenuBarEnvironment::current();
    // website() is evaluated here, as helpPage() is for the welcome window below, so both receive
    // the text as the configuration stands now.
    p.commands = std::make_unique<OrvPanelCommands>(status, current.mainThread, delegate.workerPool(),
                                                    std::move(platform), current.website());

    OrvWelcomeWindow::Context welcome;
    welcome.status = &status;
    welcome.model = &OrvAccountModel::shared();
    welcome.commands = p.commands.get();
    welcome.mainThread = current.mainThread;
    welcome.isConfigured = [] { return OrvAuth::shared().isConfigured(); };
    welcome.helpPage = current.helpPage();
    p.welcome = std::make_unique<OrvWelcomeWindow>(std::move(welcome));

    OrvStatusItem::Context item;
    item.status = &status;
    item.recent = &OrvRecentActivity::shared();
    item.updater = &OrvUpdater::shared();
    item.commands = p.commands.get();
    item.mainThread = current.mainThread;
    item.clock = delegate.executor().clock();
    p.statusItem = std::make_unique<OrvStatusItem>(std::move(item));

    auto& seams = delegate.seams();
    // No activation policy exists here: closing windows never quits, and nothing else follows
    // them, so step 4 stays empty.
    seams.startUpdater = [&delegate](const std::vector<std::filesystem::path>& roots) {
        // One record serves both start() and noteLaunchedBuild(), so the two are told the same
        // version and build.
        const OrvUpdater::Info record = {{"version", std::string(buildinfo::version())},
                                         {"build", std::string(buildinfo::build())}};
        auto& updater = OrvUpdater::shared();
        updater.start(record, false);
        updater.installMenuItem(nullptr);
        updater.noteLaunchedBuild(record, programFolder(), roots, delegate.defaults());
    };
    seams.installStatusItem = [] { parts().statusItem->install(); };
    seams.refreshDriveStatus = [](AppSeams::Done done) { OrvDriveStatus::shared().refresh(false, std::move(done)); };
    // The answer is read from the same shared status that refreshDriveStatus updates, so it
    // reflects whatever refresh has finished by then.
    seams.welcomeNeeded = [] { return OrvWelcomeWindow::isNeeded(OrvDriveStatus::shared()); };
    // No null check is needed, because this seam is set only after the window was made.
    seams.showWelcome = [] { parts().welcome->showWindow(); };
    // A showSettings seam that is already set is kept; the other seams here are overwritten.
    if (!seams.showSettings) seams.showSettings = [] { OrvSettingsWindowController::show(); };
}

}  // namespace orvmenubar
