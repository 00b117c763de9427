// The application's delegate: owns, for the life of the process, the drive engine running in the
// process (StandaloneServer), the account connection to it, the 500 ms throttle of item changes,
// the observation of domains and accounts, and the launch, reopen and termination steps that the
// application's other parts plug into (AppSeams).
//
// Threads: everything here runs on the GUI thread, except what it hands to its worker pool (the
// local API, the domain registry); results come back through the UI executor. The engine's item
// changes arrive on the engine's threads and are only posted to the GUI thread. Time is the
// executor's clock.
#pragma once

#include "Common/AccountService.h"
#include "app/shell/AccountConnection.h"
#include "app/shell/AppSeams.h"
#include "app/shell/DomainEntry.h"
#include "platform/DomainManager.h"
#include "platform/NotificationCenter.h"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class AlertPresenter;
class DeveloperWindow;
class Notifier;
namespace platform {
class FileManager;
}
class StandaloneServer;
class StandInTrayIcon;
class Throttle;
class ThrottleScheduler;
class UiExecutor;
namespace platform {
class DistributedListener;
class Logger;
class SharedDefaults;
class WebAuthenticationSession;
class WorkerPool;
}  // namespace platform

class AppDelegate : public QObject {
    Q_OBJECT

public:
    static constexpr const char* bundleIdentifier = "io.orvale.drive";
    static constexpr std::chrono::milliseconds notifyDelay{500};
    static constexpr std::chrono::seconds observationRetryDelay{3};

    struct Options {
        // The application-group container (required).
        std::filesystem::path container;
        // The local API's port: Common's default when none, 0 for any free port.
        std::optional<std::uint16_t> port;
        // Time of the executor, the throttle and every delay; the system's when none.
        std::shared_ptr<platform::MonotonicClock> clock;
        // The GUI thread's executor; Qt's on `clock` when none.
        std::shared_ptr<UiExecutor> executor;
        // Alerts; message boxes when none.
        std::shared_ptr<AlertPresenter> alerts;
        // The throttle's context; a thread of its own when none.
        std::shared_ptr<ThrottleScheduler> throttleScheduler;
        // The domain registry; the container's when none (tests script its failures).
        std::shared_ptr<platform::DomainManager> domainManager;
        // Where the engine posts and the delegate listens; the process's shared center when none.
        platform::NotificationCenter* notificationCenter = nullptr;
        // The file manager; the session's when none.
        std::shared_ptr<platform::FileManager> fileManager;
        // Ends the application; quits Qt's event loop when none.
        std::function<void()> terminate;
    };

    // The start-up steps: logger, defaults, the port bound first, the engine made and run (a
    // failure is presented, and start-up goes on), the account connection, the throttle, the
    // item-change observer and the first look at domains and accounts.
    explicit AppDelegate(Options options);
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // The seams of the other parts; set them before applicationDidFinishLaunching.
    AppSeams& seams() { return seams_; }

    // The launch steps, in order; `done` (tests) runs once the last one has.
    void applicationDidFinishLaunching(std::function<void()> done = {});
    // A second launch asked for the application: when no window is visible, refresh the status
    // and show the welcome window or the settings.
    void applicationShouldHandleReopen(bool hasVisibleWindows, std::function<void()> done = {});
    // Logs the two "🌃" lines and stops the engine. Once.
    void applicationWillTerminate();

    // The engine; null when its run failed.
    StandaloneServer* builtinServer() const { return serverRunning_ ? server_.get() : nullptr; }
    // The local API's port; none when the engine does not serve.
    std::optional<std::uint16_t> port() const;
    const std::shared_ptr<AccountConnection>& accountConnection() const { return accountConnection_; }
    platform::WorkerPool& workerPool() { return *pool_; }
    UiExecutor& executor() { return *executor_; }
    const std::shared_ptr<UiExecutor>& sharedExecutor() const { return executor_; }
    AlertPresenter& alerts() { return *alerts_; }
    platform::SharedDefaults& defaults() { return *defaults_; }
    platform::DomainManager& domainManager() { return *domainManager_; }
    // The same, shared with the parts that keep them.
    const std::shared_ptr<platform::DomainManager>& sharedDomainManager() const { return domainManager_; }
    const std::shared_ptr<platform::SharedDefaults>& sharedDefaults() const { return defaults_; }
    platform::NotificationCenter& notificationCenter() { return *center_; }
    const std::filesystem::path& container() const { return options_.container; }
    // The folders holding local state: the container, then $XDG_DATA_HOME.
    std::vector<std::filesystem::path> localStateStores() const;

    // Shows `error` as the start-up failure presentation does, queued on the GUI thread; ends the
    // process after the alert for the cases that say so. Any thread.
    void presentStartupError(std::exception_ptr error);

    // The engine's item-changed notification: the object's decimal identifier is queued for the
    // notifier and the throttle is signalled; anything else is ignored. Any thread.
    void itemsChanged(const std::optional<std::string>& object);
    // A signed decimal 64-bit number: an optional "+" or "-", then digits only, no overflow.
    static std::optional<std::int64_t> parseItemIdentifier(const std::optional<std::string>& text);

    std::int64_t itemCount() const { return itemCount_; }
    const std::vector<platform::Domain>& knownDomains() const { return knownDomains_; }
    const std::vector<AccountService::Account>& knownAccounts() const { return knownAccounts_; }
    // The item identifiers changed since the last flush.
    const std::set<std::int64_t>& pendingItems() const { return pendingItems_; }

    // ---- The domain table --------------------------------------------------------------
    const std::vector<DomainEntry>& domainEntries() const { return domainEntries_; }
    // Rebuilds the rows from knownDomains and knownAccounts; starts the removal of domains that
    // have no account here (one at a time per identifier).
    void reloadDomainEntries();
    // The row of `domain`, or none for an orphan (whose removal it starts).
    std::optional<DomainEntry> domainEntry(const platform::Domain& domain);
    // The port a domain identifier names: a suffix "@<1-65535>".
    static std::optional<std::uint16_t> portNamedBy(const std::string& identifier);
    // The name proposed for a new domain: the first candidate no row has.
    std::string nextDomainName() const;
    // The candidate at `index`: 21 symbols, then " - <n>" from index 22 on (n = (index-1)/21).
    static std::string domainName(std::size_t index);
    // The file-provider error of an unreachable server.
    static constexpr int serverUnreachableError = -1004;

    // Removes `domain` keeping its unsynced edits; `done` gets the folder where they were kept
    // (none when nothing was) or the error.
    void removeDomainPreservingEdits(const platform::Domain& domain,
                                     std::function<void(CallOutcome<std::optional<std::filesystem::path>>)> done);
    // "Some changes hadn't synced yet", with "Show in File Manager" selecting `folders`.
    void showUnsyncedEditsAlert(std::vector<std::filesystem::path> folders, std::function<void()> done = {});
    Notifier& notifier() { return *notifier_; }
    platform::FileManager& fileManager() { return *fileManager_; }

    // The version line of the log: "<version> (<build>)".
    static std::string appVersionString();

    // The developer window with the domain table (made on first use), and it in front.
    DeveloperWindow& developerWindow();
    void showDeveloperWindow();
    // The shell's tray icon while no status item replaced it; null otherwise.
    StandInTrayIcon* standInTrayIcon() const { return standInIcon_.get(); }

    // The browser sign-in's session: an "orvaledrive:" address handed to the application ends it.
    platform::WebAuthenticationSession& webAuthenticationSession() { return *webAuthentication_; }
    const std::shared_ptr<platform::WebAuthenticationSession>& sharedWebAuthenticationSession() const {
        return webAuthentication_;
    }
    // An "orvaledrive:" address the application was opened with.
    void openURL(const std::string& url);

    // The settings window (the settings part's seam).
    void showSettings();
    // The account drive's reconcile (its part's seam); `done` on the GUI thread.
    void reconcileAccountDrive(bool userInitiated, std::function<void()> done);

Q_SIGNALS:
    void itemCountChanged(qint64 count);
    // The rows of the domain table were rebuilt.
    void domainEntriesChanged();
    // knownDomains and knownAccounts were read again.
    void domainsAndAccountsChanged();
    // A flush of item changes ran (tests): the identifiers it took.
    void itemChangesFlushed(int count);
    // The engine stopped (applicationWillTerminate).
    void engineStopped();

private:
    struct Observation;

    void startEngine();
    void observeDomainChanges();
    void subscribe(Observation& observation);
    void fetchDomainsAndAccounts(Observation& observation);
    void handleObservationError(const std::exception_ptr& error);
    void scheduleObservationRetry();
    void flushItemChanges();
    void updateItemCount(std::function<void()> done);
    void terminate();
    void runLaunchStep(std::size_t step, std::function<void()> done);

    Options options_;
    platform::Logger& logger_;
    AppSeams seams_;
    std::shared_ptr<UiExecutor> executor_;
    std::shared_ptr<AlertPresenter> alerts_;
    std::unique_ptr<platform::WorkerPool> pool_;
    platform::NotificationCenter* center_ = nullptr;
    std::shared_ptr<platform::SharedDefaults> defaults_;
    std::shared_ptr<platform::DomainManager> domainManager_;
    std::shared_ptr<StandaloneServer> server_;
    bool serverRunning_ = false;
    bool containerUsable_ = true;
    std::shared_ptr<AccountConnection> accountConnection_;
    std::unique_ptr<Throttle> notifyThrottle_;
    platform::ObserverToken itemsObserver_;
    std::unique_ptr<platform::DistributedListener> otherProcesses_;
    std::vector<std::unique_ptr<Observation>> observations_;
    bool retryScheduled_ = false;
    std::set<std::int64_t> pendingItems_;
    std::unique_ptr<Notifier> notifier_;
    std::shared_ptr<platform::FileManager> fileManager_;
    std::vector<DomainEntry> domainEntries_;
    std::set<std::string> removingOrphans_;
    std::int64_t itemCount_ = 0;
    std::vector<platform::Domain> knownDomains_;
    std::vector<AccountService::Account> knownAccounts_;
    bool terminated_ = false;
    std::unique_ptr<StandInTrayIcon> standInIcon_;
    std::unique_ptr<DeveloperWindow> developerWindow_;
    std::shared_ptr<platform::WebAuthenticationSession> webAuthentication_;
    // Reset when the delegate goes: work posted to the GUI thread checks it first.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
