// The account drive: keeps the registry of domains in step with the signed-in account. One pass
// (reconcileAccountDrive) retries the removals that did not finish, removes the domain of a
// previously signed-in account and the per-space domains of the older layout without losing
// edits that were not synchronised, records the account and its shown spaces in the shared
// defaults, sets up the account's record on the local server, its secret and its domain, and
// tells the domain's consumers that earlier errors are resolved.
//
// Threads: the object lives on the UI executor's thread, where reconcileAccountDrive and
// installEngineObservers are called and alerts and posts happen. A pass runs its blocking steps
// (the service, the local API, the domain registry, the defaults) on the worker pool, one step
// after the other. One pass runs at a time: a call while one runs asks for one more pass after it
// and is answered when that one ends.
#pragma once

#include "Server/mounts/OrvDomainRemoval.h"
#include "app/drive/AccountConnection.h"
#include "app/drive/UiExecutor.h"
#include "platform/NotificationCenter.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class OrvAuth;
class OrvOptionalNotices;
class OrvRefusalNotifier;
namespace platform {
class DomainManager;
class Logger;
class SharedDefaults;
class WorkerPool;
struct Domain;
}  // namespace platform

namespace accountdrive {

// One space as the service lists it for the signed-in user.
struct ListedSpace {
    std::string id;
    std::string name;
    bool archived = false;
    friend bool operator==(const ListedSpace&, const ListedSpace&) = default;
};

// Who is signed in and what they may read, as a pass asks (blocking, off the UI thread).
struct SessionReader {
    // The drive's configuration file is there and decodes.
    std::function<bool()> isConfigured;
    // The signed-in user's id as the session holds it; none while nobody is signed in.
    std::function<std::optional<std::string>()> signedInUser;
    // The signed-in user's spaces; throws when they cannot be read.
    std::function<std::vector<ListedSpace>()> listSpaces;
};

// The reader over a session client, which must outlive it.
SessionReader sessionReader(OrvAuth& auth);

// The two alerts of the account drive; each returns at once and answers later.
class AccountDriveAlerts {
public:
    virtual ~AccountDriveAlerts() = default;
    // A domain that should have gone may still be mounted. "Try Again" runs `tryAgain`.
    virtual void showRemovalFailedAlert(std::function<void()> tryAgain) = 0;
    // A removed domain's edits that had not reached the service were kept in `folders`.
    virtual void showUnsyncedEditsAlert(std::vector<std::filesystem::path> folders) = 0;
};

class AccountDrive : public std::enable_shared_from_this<AccountDrive> {
public:
    static constexpr const char* displayName = "Orvale";
    static constexpr const char* removalFailedMessage = "Orvale couldn't remove a previous drive";
    static constexpr const char* removalFailedInformation =
        "It stays in your file manager for now, and nothing in it is lost. Orvale tries again each time it opens "
        "or you sign in.";
    static constexpr const char* tryAgainButton = "Try Again";

    struct Ports {
        UiExecutor* ui = nullptr;
        platform::WorkerPool* workers = nullptr;
        // The application-group container: secrets, snapshots and the test-space configuration.
        std::filesystem::path container;
        std::shared_ptr<platform::SharedDefaults> defaults;
        std::shared_ptr<platform::DomainManager> domains;
        std::shared_ptr<AccountConnection> accounts;
        SessionReader session;
        AccountDriveAlerts* alerts = nullptr;
        // Where the end of a pass is posted, and the engine's notifications are observed.
        platform::NotificationCenter* center = nullptr;
        // Every live tree builder takes up the shown spaces just written (blocking).
        std::function<void()> spacesDidChange;
        // Removes a domain keeping its unsynchronised edits (blocking); the folder that holds
        // them, when something was kept. Throws when the domain could not be removed.
        std::function<std::optional<std::filesystem::path>(const platform::Domain&)> removeDomainPreservingEdits;
        // Given in the application, where the engine runs in the process: the pass then observes
        // the engine's notifications (installEngineObservers) and the notices show them.
        std::shared_ptr<OrvRefusalNotifier> notifier;
        std::shared_ptr<OrvOptionalNotices> optionalNotices;
    };

    // What one pass did, for a caller that reports it.
    struct PassReport {
        enum class Path {
            session,       // the signed-in account was mounted
            noSession,     // nobody signed in: the drive stayed as it was (or the test space was set up)
            listingFailed, // the spaces could not be read: nothing changed
            userChanged,   // another user signed in while the spaces were read: nothing changed
            unusableUser,  // the session's user id is no UUID: nothing changed
        };
        Path path = Path::noSession;
        std::optional<std::string> user;
        std::vector<ListedSpace> shown;
        std::size_t listed = 0;
        std::size_t switchedOff = 0;
        bool domainReady = false;
        // Identifiers whose removal ended still mounted in this pass.
        std::vector<std::string> failures;
        std::vector<std::filesystem::path> preservedFolders;
        bool previousAccountStillMounted = false;
        bool removalAlertShown = false;
        // Why the pass changed nothing (listing failed, user changed, unusable user), or why the
        // domain could not be set up.
        std::string problem;
    };
    using PassDone = std::function<void(const PassReport&)>;

    static std::shared_ptr<AccountDrive> make(Ports ports);
    ~AccountDrive();
    AccountDrive(const AccountDrive&) = delete;
    AccountDrive& operator=(const AccountDrive&) = delete;

    // UI thread. Starts a pass; while one runs, asks for one more after it (user-initiated when
    // any caller asked for it). `done` runs on the UI thread once the pass that covers this call
    // has ended. `userInitiated` only decides whether failures already pending raise the alert.
    void reconcileAccountDrive(bool userInitiated, PassDone done = {});

    // UI thread. Observes the engine's notifications once per object (later calls do nothing):
    // session changes, switched spaces and revoked memberships start passes, a service that
    // answers again and parked writes that may proceed are signalled to the domains, refusals
    // and unchecked deletions become notices; then the optional notices start. Does nothing
    // without a notifier.
    void installEngineObservers();

    // The steps of a pass, blocking (worker threads).

    // Removes the pending domains that are not in use again (dropping those that are); the
    // identifiers whose removal ended still mounted.
    std::vector<std::string> retryPendingRemovals(const std::vector<std::string>& inUse);
    // Removes one earlier domain with its server account, secret and snapshot; a domain that may
    // still be mounted keeps all three and waits in the pending list.
    OrvDomainRemoval::Outcome removePreviousDomain(const std::string& identifier);
    // Makes the domain usable: its account on the local server, its secret, the domain itself.
    // True when the domain was added (or was there already); else `problem` says why.
    bool setUpAccountDomain(const std::string& identifier, const std::string& name, std::string* problem = nullptr);

    // The settings' ignore list changed: items held back as excluded may be tried again. Returns
    // at once; the signals go out on the worker pool.
    void signalExcludedFromSyncResolved();

    // The "account" log category, shared by the pass, the set-up, the removals and the observers.
    static platform::Logger& logger();

private:
    explicit AccountDrive(Ports ports);

    void startPass(bool userInitiated, std::vector<PassDone> waiting);
    void passEnded(const PassReport& report, std::vector<PassDone> waiting);
    PassReport runPass(bool userInitiated);
    void runSessionPath(PassReport& report, const std::string& user, const std::optional<std::string>& stored);
    void runNoSessionPath(PassReport& report, const std::optional<std::string>& stored);
    void postDidChange();
    void showRemovalAlertIfDue(PassReport& report, bool userInitiated, const std::vector<std::string>& pendingAtStart);
    std::optional<std::string> signedInUser() const;
    std::optional<std::string> storedAccount() const;
    // Starts a pass from an engine notification (the object may be gone by then).
    std::function<void(const platform::Notification&)> passStarter(std::function<void(const platform::Notification&)> first = {});

    Ports ports_;
    // UI thread only.
    bool running_ = false;
    bool again_ = false;
    bool againUserInitiated_ = false;
    std::vector<PassDone> waitingForNext_;
    bool observing_ = false;
    std::vector<platform::ObserverToken> observers_;
};

}  // namespace accountdrive
