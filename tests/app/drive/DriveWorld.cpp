/*
 * Builds a whole account drive in one temporary folder: a real local server and registry, with the
 * scripted doubles placed between them and the drive. A test sets scripts, calls start() to run a
 * pass on the UI queue, and gets its report from await(). It then checks the results through the
 * readers for accounts, domains, secrets, defaults and posted notifications. The server, the drive
 * and the test share the same registry and defaults, so a change by one is seen by the others.
 */
#include "tests/app/drive/DriveWorld.h"

#include "Server/backends/AccountBackend.h"
#include "Server/backends/StandaloneServer.h"
#include "Server/mounts/OrvDomainRemoval.h"
#include "Server/mounts/OrvMounts.h"
#include "platform/AtomicFile.h"

#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>

using namespace std::chrono_literals;
using accountdrive::AccountDrive;

namespace drivetest {

AccountService::ListAccountReturn ScriptedAccounts::listAccounts() {
    // Throws before the server is asked, so the accounts stay untouched and listing works again
    // once the flag is cleared.
    if (failLists) throw std::runtime_error("couldn't connect to host");
    return real_->listAccounts();
}

AccountService::CreateAccountReturn ScriptedAccounts::createAccount(const AccountService::CreateAccountParameter& parameter) {
    // Counts attempts, including those the server then rejects with an exception.
    ++creates;
    return real_->createAccount(parameter);
}

void ScriptedAccounts::removeAccount(const AccountService::RemoveAccountParameter& parameter) {
    if (failRemoves) throw std::runtime_error("the database is locked");
    real_->removeAccount(parameter);
}

namespace {

// The engine's own notifications go here, not to the pass's center: the tests count what the pass
// posts. It lives as long as the process, as an engine's throttle may post after the engine went.
platform::NotificationCenter& engineCenter() {
    static auto* center = new platform::NotificationCenter(std::nullopt);
    return *center;
}

}  // namespace

// Both initializers use folder, and defaults keeps the address of center, so those two members
// must be declared ahead of them.
World::World()
    : defaults(std::make_shared<platform::SharedDefaults>(platform::SharedDefaults::inContainer(folder.path(), &center))),
      registry(std::make_shared<ScriptedDomainManager>(folder.path())) {
    StandaloneServer::Options options;
    options.container = folder.path();
    // Port 0 lets the system pick a free one, so the connection below can only be made after
    // run(), with the number from server->port().
    options.port = 0;
    options.defaults = defaults;
    options.domainManager = registry;
    options.notificationCenter = &engineCenter();
    server = StandaloneServer::make(std::move(options));
    server->run();
    accounts = std::make_shared<ScriptedAccounts>(
        std::make_shared<accountdrive::LocalAccountConnection>("127.0.0.1", server->port(), folder.path()));
    // Observed before the drive is made, so notifications posted during its creation are recorded
    // too.
    for (const char* name : {platform::DomainManager::didChange, AccountBackend::accountsDidChange})
        tokens_.push_back(center.addObserver(name, std::nullopt, [this](const platform::Notification& n) {
            std::lock_guard lock(mutex_);
            posted_.push_back(n.name);
        }));
    drive = AccountDrive::make(ports());
}

World::~World() {
    // Tear-down order matters: queued UI work runs first, the workers go while the drive still
    // exists, the drive is released on the UI queue where its passes run, and the server it talks
    // to goes last.
    queue.sync([] {});
    workers.reset();
    queue.sync([this] { drive.reset(); });
    server.reset();
}

AccountDrive::Ports World::ports() {
    AccountDrive::Ports ports;
    // The drive gets plain pointers to members of this World, so it must not outlive it.
    ports.ui = &ui;
    ports.workers = workers.get();
    ports.container = folder.path();
    ports.defaults = defaults;
    ports.domains = registry;
    ports.accounts = accounts;
    ports.session = session.reader();
    ports.alerts = &alerts;
    ports.center = &center;
    ports.spacesDidChange = [this] { ++spacesChanged; };
    // Captures its own shared pointer to the registry, not this, so the function keeps the
    // registry alive by itself.
    ports.removeDomainPreservingEdits = [registry = registry](const platform::Domain& d) {
        return registry->removePreservingEdits(d);
    };
    return ports;
}

std::future<AccountDrive::PassReport> World::start(bool userInitiated) {
    // A promise can only be moved; sharing it lets the callbacks that hold it be copied. The pass
    // must report once, as a second set_value() throws.
    auto promise = std::make_shared<std::promise<AccountDrive::PassReport>>();
    auto future = promise->get_future();
    queue.async([this, userInitiated, promise] {
        drive->reconcileAccountDrive(userInitiated, [promise](const auto& report) { promise->set_value(report); });
    });
    return future;
}

AccountDrive::PassReport World::await(std::future<AccountDrive::PassReport> future) {
    // Call this off the UI queue: the pass starts there, so waiting on that queue would keep it
    // from ever running.
    EXPECT_EQ(future.wait_for(120s), std::future_status::ready);
    auto report = future.get();
    queue.sync([] {});  // what the pass posted (alerts) has run
    return report;
}

// Leaves what an earlier run would have: account, domain, secret and two state files. The account
// goes through ScriptedAccounts, so creates rises by one and a test should compare against the
// value after this call.
void World::earlierDomain(const std::string& id) {
    AccountService::CreateAccountParameter create;
    create.displayName = "Earlier";
    create.identifier = id;
    create.callerManagesDomain = true;
    const auto account = accounts->createAccount(create).account;
    registry->addAndWait({id, "Earlier", true, {}});
    // The secret comes from the server's answer, so it matches the account just created.
    platform::SecretFile::write(platform::SecretFile::pathFor(folder.path(), id), account.secret);
    platform::AtomicFile::write(snapshot(id), "{}");
    platform::AtomicFile::write(rankFloor(id), "{}");
}

std::filesystem::path World::snapshot(const std::string& id) const {
    // The identifier is lowercased, so "AB-1" and "ab-1" both give orv-snapshot-ab-1.json.
    return folder.path() / ("orv-snapshot-" + lower(id) + ".json");
}

std::filesystem::path World::rankFloor(const std::string& id) const {
    return folder.path() / ("orv-rank-floor-" + lower(id) + ".json");
}

std::optional<std::string> World::secret(const std::string& id) const {
    return platform::SecretFile::read(platform::SecretFile::pathFor(folder.path(), id));
}

std::vector<std::string> World::accountIds() {
    std::vector<std::string> ids;
    // Goes through the scripted listing, so it throws while failLists is set.
    for (const auto& account : accounts->listAccounts().accounts) ids.push_back(account.identifier);
    return ids;
}

std::vector<std::string> World::domainIds() {
    std::vector<std::string> ids;
    // The qualified name skips the scripted override, so a test can read the real registry even
    // while failListings(true) is in force.
    for (const auto& domain : registry->platform::DomainManager::domains()) ids.push_back(domain.identifier);
    return ids;
}

std::vector<std::string> World::posts() {
    std::lock_guard lock(mutex_);
    return posted_;
}

// A missing key gives JSON null, which differs from the empty array that spaces({}) builds.
nlohmann::json World::shown() { return defaults->jsonValue(OrvMounts::spacesKey).value_or(nullptr); }

std::vector<std::string> World::pending() { return OrvDomainRemoval::pending(*defaults); }

nlohmann::json spaces(std::initializer_list<std::pair<const char*, const char*>> list) {
    nlohmann::json out = nlohmann::json::array();
    // One pair {"a", "Home"} becomes {"id": "a", "name": "Home"}; order and duplicates are kept.
    for (const auto& [id, name] : list) out.push_back({{"id", id}, {"name", name}});
    return out;
}

std::string upper(std::string text) {
    // The cast to unsigned char is needed because toupper() is undefined for negative values,
    // which a plain char can hold.
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace drivetest
