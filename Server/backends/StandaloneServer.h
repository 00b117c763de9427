// The engine's start-up object: opens the item database, makes the account backend and the local
// API dispatcher, keeps one domain backend per account row, and announces changed items.
//
// Make it with `make` and keep the pointer for the life of the process; the database listeners
// and the throttle hold it weakly and do nothing once it is gone.
//
// Only one engine may serve a container: `run` takes the exclusive instance lock
// "<container>/engine.lock" before it opens the database and holds it while the server lives; a
// second engine's `run` fails like a taken port does.
//
// Concurrency: `queue_` ("notify queue") guards `itemsToNotify_` and runs every account-list
// update, the first one (made by `run`) included, so updates never overlap. The throttle runs its
// action on its own context and reaches the queue only to take the pending set. The dispatcher's
// table is changed only through its own lock.
#pragma once

#include "Common/AccountService.h"
#include "Common/Entry.h"
#include "Common/Throttle.h"
#include "Server/api/DispatchBackend.h"
#include "Server/backends/BackendEnvironment.h"
#include "platform/Clock.h"
#include "platform/FileLock.h"
#include "platform/SerialQueue.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

class AccountBackend;
namespace platform {
class BrowserOpener;
}  // namespace platform
namespace itemstore {
class ItemDatabase;
}  // namespace itemstore
namespace api {
class BackendDispatch;
class LocalListener;
}  // namespace api
namespace platform {
class DomainManager;
class Logger;
class NotificationCenter;
class SharedDefaults;
}  // namespace platform

class StandaloneServer : public std::enable_shared_from_this<StandaloneServer> {
public:
    using ItemIdentifier = DomainService::ItemIdentifier;

    // Posted (distributed) once per changed item, with the item's decimal identifier as object.
    static constexpr const char* itemsChanged = "io.orvale.drive.ItemsChanged";
    static constexpr const char* databaseFileName = "files.db";
    static constexpr const char* instanceLockName = "engine";
    static constexpr std::chrono::milliseconds notifyDelay{500};

    // Another engine serves the container already.
    class InstanceLockError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    struct Options {
        // The database file; "files.db" in the container when absent.
        std::optional<std::filesystem::path> databaseURL;
        // The application-group container; the process's container when absent.
        std::optional<std::filesystem::path> container;
        // The local API port; the default port when absent, 0 for any free port.
        std::optional<std::uint16_t> port;
        // A socket already listening for the local API, taken instead of binding `port`.
        std::shared_ptr<api::LocalListener> listener;
        // The shared-container defaults; the container's when absent.
        std::shared_ptr<platform::SharedDefaults> defaults;
        // Where notifications go; the process's shared center when absent.
        platform::NotificationCenter* notificationCenter = nullptr;
        // The File Provider domain registry; the container's when absent.
        std::shared_ptr<platform::DomainManager> domainManager;
        std::shared_ptr<platform::WallClock> wallClock;
        std::shared_ptr<platform::MonotonicClock> monotonicClock;
        // The throttle's context; a thread of its own when absent.
        std::shared_ptr<ThrottleScheduler> throttleScheduler;
        std::shared_ptr<platform::BrowserOpener> browserOpener;
        // Routes beside the account and domain ones that answer only the local client key: the
        // application's facade when the process runs one (orvale-server does); none by default.
        std::vector<api::KeyedBackend> keyedBackends;
    };

    static std::shared_ptr<StandaloneServer> make(Options options);
    static std::shared_ptr<StandaloneServer> make();
    ~StandaloneServer();
    StandaloneServer(const StandaloneServer&) = delete;
    StandaloneServer& operator=(const StandaloneServer&) = delete;

    // Binds the local API's port first (a taken port fails before anything is written), takes the
    // instance lock, opens the database, makes the account backend and the dispatcher, gives every
    // account its backend, starts the throttle. Throws on the first failure.
    void run();
    // The dispatcher's port; only after a successful run().
    std::uint16_t port() const;
    // The database file (after run() when no location was given).
    std::filesystem::path databaseURL() const;

    // Makes the domain backends follow `accounts`: every account gets a fresh backend (the tree
    // builder of the one it replaces is stopped first); backends of other domains are removed.
    void updateBackends(const std::vector<AccountService::Account>& accounts);

    // The database's listeners (public for tests).
    void itemChanged(ItemIdentifier item);
    void accountsChanged(const std::vector<AccountService::Account>& accounts);

    api::BackendDispatch* dispatch() const { return dispatch_.get(); }
    const std::shared_ptr<itemstore::ItemDatabase>& itemDB() const { return itemDB_; }
    platform::SerialQueue& queue() { return *queue_; }

private:
    explicit StandaloneServer(Options options);
    void announceChanges();

    platform::Logger& logger_;
    Options options_;
    std::optional<std::filesystem::path> databaseURL_;
    std::optional<platform::FileLock> instanceLock_;
    BackendEnvironment environment_;  // set by run() before the first update
    std::shared_ptr<itemstore::ItemDatabase> itemDB_;
    std::unique_ptr<platform::SerialQueue> queue_;
    std::set<ItemIdentifier> itemsToNotify_;  // guarded by queue_
    std::shared_ptr<api::BackendDispatch> dispatch_;
    std::unique_ptr<Throttle> notifyThrottle_;  // destroyed first
};
