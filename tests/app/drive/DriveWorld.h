// One container for the account drive's tests: a real engine in the process serving the local
// API's account routes on an ephemeral port, a registry of domains on real files that scripts
// failures, real shared defaults, a UI queue, a worker pool, scripted session answers and alerts,
// and an account drive over all of them.
#pragma once

#include "app/drive/AccountConnection.h"
#include "app/drive/AccountDrive.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "platform/SharedDefaults.h"
#include "platform/WorkerPool.h"
#include "tests/app/drive/DriveTestSupport.h"
#include "tests/support/TestFolder.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class StandaloneServer;

namespace drivetest {

// The engine's account routes, with failures on demand.
class ScriptedAccounts final : public accountdrive::AccountConnection {
public:
    explicit ScriptedAccounts(std::shared_ptr<accountdrive::AccountConnection> real) : real_(std::move(real)) {}
    AccountService::ListAccountReturn listAccounts() override;
    AccountService::CreateAccountReturn createAccount(const AccountService::CreateAccountParameter& parameter) override;
    void removeAccount(const AccountService::RemoveAccountParameter& parameter) override;

    std::atomic<bool> failLists{false};
    std::atomic<bool> failRemoves{false};
    std::atomic<int> creates{0};

private:
    std::shared_ptr<accountdrive::AccountConnection> real_;
};

struct World {
    World();
    ~World();

    accountdrive::AccountDrive::Ports ports();
    // Starts a pass on the UI queue; the future is the report of the pass that answers it.
    std::future<accountdrive::AccountDrive::PassReport> start(bool userInitiated = false);
    accountdrive::AccountDrive::PassReport await(std::future<accountdrive::AccountDrive::PassReport> future);
    accountdrive::AccountDrive::PassReport pass(bool userInitiated = false) { return await(start(userInitiated)); }

    // A domain of an earlier account or layout: registered, with its server account, secret and
    // snapshot (and the snapshot's rank floor, which stays).
    void earlierDomain(const std::string& id);
    std::filesystem::path snapshot(const std::string& id) const;
    std::filesystem::path rankFloor(const std::string& id) const;
    std::optional<std::string> secret(const std::string& id) const;
    std::vector<std::string> accountIds();
    std::vector<std::string> domainIds();
    // The notifications that end a pass, as posted.
    std::vector<std::string> posts();
    nlohmann::json shown();
    std::vector<std::string> pending();

    testsupport::TestFolder folder;
    platform::NotificationCenter center{std::nullopt};
    std::shared_ptr<platform::SharedDefaults> defaults;
    std::shared_ptr<ScriptedDomainManager> registry;
    std::shared_ptr<StandaloneServer> server;
    std::shared_ptr<ScriptedAccounts> accounts;
    platform::SerialQueue queue{"ui"};
    accountdrive::QueueExecutor ui{queue};
    std::unique_ptr<platform::WorkerPool> workers = std::make_unique<platform::WorkerPool>(2);
    FakeSession session;
    FakeAlerts alerts;
    std::atomic<int> spacesChanged{0};
    std::shared_ptr<accountdrive::AccountDrive> drive;

private:
    std::mutex mutex_;
    std::vector<std::string> posted_;  // guarded by mutex_
    std::vector<platform::ObserverToken> tokens_;
};

// The "orv.spaces" value of (id, name) pairs.
nlohmann::json spaces(std::initializer_list<std::pair<const char*, const char*>> list);
std::string upper(std::string text);
std::string lower(std::string text);

}  // namespace drivetest
