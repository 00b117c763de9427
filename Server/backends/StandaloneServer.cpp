#include "Server/backends/StandaloneServer.h"

#include "Common/DefaultsKeys.h"
#include "Common/Endpoints.h"
#include "Server/api/BackendDispatch.h"
#include "Server/api/DispatchSettings.h"
#include "Server/api/LocalApiKey.h"
#include "Server/backends/AccountBackend.h"
#include "Server/backends/DomainBackend.h"
#include "Server/backends/SharedDefaultsStoreSettings.h"
#include "Server/store/ItemDatabase.h"
#include "platform/Container.h"
#include "platform/DomainManager.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/SharedDefaults.h"
#include "platform/SpoolFile.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <vector>

using itemstore::ItemDatabase;

StandaloneServer::StandaloneServer(Options options)
    : logger_(platform::Log::logger("server")), options_(std::move(options)), databaseURL_(options_.databaseURL) {
    if (!options_.wallClock) options_.wallClock = platform::systemWallClock();
    if (!options_.monotonicClock) options_.monotonicClock = platform::systemMonotonicClock();
    queue_ = std::make_unique<platform::SerialQueue>("notify queue", options_.monotonicClock);
}

std::shared_ptr<StandaloneServer> StandaloneServer::make(Options options) {
    std::shared_ptr<StandaloneServer> server(new StandaloneServer(std::move(options)));
    std::weak_ptr<StandaloneServer> weak = server;
    server->notifyThrottle_ = std::make_unique<Throttle>(
        notifyDelay,
        [weak] {
            if (auto self = weak.lock()) self->announceChanges();
        },
        server->options_.throttleScheduler);
    return server;
}

std::shared_ptr<StandaloneServer> StandaloneServer::make() { return make(Options{}); }

StandaloneServer::~StandaloneServer() {
    // No announcement after this point; then the local API stops and the backends go.
    notifyThrottle_.reset();
    if (dispatch_) {
        // The keyed routes first: what they wait for (the service, a builder) ends with the rest.
        for (const auto& keyed : options_.keyedBackends) keyed.backend->stop();
        for (auto& [identifier, backend] : dispatch_->backends())
            if (auto domain = std::dynamic_pointer_cast<DomainBackend>(backend)) domain->stop();
        if (dispatch_->stop() > 0) {
            // Calls that outlived the stop's grace still run on their connection threads, inside
            // the dispatcher and the backends: those are kept (never destroyed) for them, and the
            // process is ending anyway.
            static std::mutex keptLock;
            static auto* kept = new std::vector<std::shared_ptr<void>>();
            std::lock_guard guard(keptLock);
            kept->push_back(dispatch_);
            kept->push_back(itemDB_);
            for (const auto& keyed : options_.keyedBackends) kept->push_back(keyed.backend);
        }
    }
}

std::uint16_t StandaloneServer::port() const {
    if (!dispatch_) throw std::logic_error("StandaloneServer::port() before a successful run()");
    return dispatch_->port();
}

std::filesystem::path StandaloneServer::databaseURL() const {
    if (databaseURL_) return *databaseURL_;
    if (options_.container) return *options_.container / databaseFileName;
    return platform::Container::path() / databaseFileName;
}

void StandaloneServer::run() {
    // The port before anything is written: a taken port leaves no database or key behind.
    auto listener = options_.listener ? std::exchange(options_.listener, nullptr)
                                      : std::make_shared<api::LocalListener>(
                                            api::LocalListener::open(options_.port.value_or(defaultPort)));
    // The container, the database location and the instance lock.
    const std::filesystem::path container = options_.container ? *options_.container : platform::Container::path();
    platform::Container::ensureFolder(container);
    if (!databaseURL_) databaseURL_ = container / databaseFileName;
    auto lock = platform::FileLock::tryAcquire(container / instanceLockName, platform::FileLock::Mode::exclusive);
    if (!lock) {
        logger_.error("❌ another engine is serving %s", container);
        throw InstanceLockError("another engine is serving " + container.string());
    }
    instanceLock_ = std::move(lock);
    // Downloads of an engine that was killed may have left their spool files; none is in use now.
    if (auto swept = platform::SpoolFile::sweep(OrvTreeBuilder::downloadFolder(container)))
        logger_.info("🧹 removed %ld download files left by an engine that did not stop", static_cast<long>(swept));

    environment_.container = container;
    environment_.defaults = options_.defaults ? options_.defaults
                                              : std::make_shared<platform::SharedDefaults>(
                                                    platform::SharedDefaults::inContainer(container,
                                                                                          options_.notificationCenter));
    environment_.wallClock = options_.wallClock;
    environment_.monotonicClock = options_.monotonicClock;
    environment_.notificationCenter = options_.notificationCenter;
    environment_.domainManager = options_.domainManager ? options_.domainManager
                                                        : std::make_shared<platform::DomainManager>(
                                                              container, options_.notificationCenter);
    environment_.browserOpener = options_.browserOpener;
    // Account changes are served from the notify queue, in order: waiting for the queue to run
    // what it holds waits for every change made so far.
    environment_.awaitBackends = [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->queue_->sync([] {});
    };

    if (environment_.boolDefault(DefaultsKeys::ignoreAuthentication).value_or(false)) {
#ifdef ORVALE_TEST_HOOKS
        logger_.error("⚠️ ignoreAuthentication is on: plain domains accept requests without their secret");
#else
        logger_.error("⚠️ ignoreAuthentication is set but has no effect in this build");
#endif
    }

    // 1. The item database.
    std::weak_ptr<StandaloneServer> weak = weak_from_this();
    ItemDatabase::Options databaseOptions;
    databaseOptions.settings = std::make_shared<SharedDefaultsStoreSettings>(environment_.defaults);
    databaseOptions.clock = options_.wallClock;
    itemDB_ = std::make_shared<ItemDatabase>(
        *databaseURL_,
        [weak](ItemIdentifier item) {
            if (auto self = weak.lock()) self->itemChanged(item);
        },
        [weak](const std::vector<AccountService::Account>& accounts) {
            if (auto self = weak.lock()) self->accountsChanged(accounts);
        },
        databaseOptions);

    // 2. The account backend.
    auto accountBackend = std::make_shared<AccountBackend>(itemDB_, environment_);

    // 3. The local API.
    api::BackendDispatch::Options dispatchOptions;
    dispatchOptions.localClientKey = api::LocalApiKey::loadOrCreate(container);
    dispatchOptions.settings = std::make_shared<api::SharedDefaultsDispatchSettings>(environment_.defaults);
    dispatchOptions.listener = std::move(listener);
    dispatchOptions.keyedBackends = options_.keyedBackends;
#ifdef ORVALE_TEST_HOOKS
    // Tests lower the server's limits so that reaching them is quick.
    auto& limits = dispatchOptions.limits;
    auto positive = [&](std::string_view key) -> std::optional<std::int64_t> {
        auto value = environment_.int64Default(key);
        if (value && *value > 0) return value;
        return std::nullopt;
    };
    if (auto v = positive(DefaultsKeys::serverMaxConnections)) limits.maxConnections = static_cast<std::size_t>(*v);
    if (auto v = positive(DefaultsKeys::serverHeadTimeout)) limits.headTimeout = std::chrono::milliseconds(*v);
    if (auto v = positive(DefaultsKeys::serverTransferTimeout)) limits.transferTimeout = std::chrono::milliseconds(*v);
    if (auto v = positive(DefaultsKeys::serverWorkerIdleLifetime))
        limits.workerIdleLifetime = std::chrono::milliseconds(*v);
    if (auto v = positive(DefaultsKeys::serverMaxHeadBytes)) limits.maxHeadBytes = static_cast<std::size_t>(*v);
    if (auto v = positive(DefaultsKeys::serverPendingHeadBytes)) limits.pendingHeadBytes = static_cast<std::size_t>(*v);
#endif
    // 4. One backend per account. The dispatcher is made, and the rows are read, on the queue that
    // runs every later update too: an account change that a request makes as soon as the server
    // listens is queued behind this and finds the dispatcher in place.
    queue_->sync([&] {
        dispatch_ = std::make_shared<api::BackendDispatch>(options_.port, accountBackend,
                                                           api::domainBackendType<DomainBackend>, dispatchOptions);
        updateBackends(itemDB_->allAccounts());
    });

    // 5, 6.
    notifyThrottle_->start();
    logger_.info("serving from %s:%hu...", databaseURL_->string(), dispatch_->port());
}

void StandaloneServer::updateBackends(const std::vector<AccountService::Account>& accounts) {
    const auto before = dispatch_->backends();
    std::vector<std::string> identifiers;
    for (const auto& account : accounts) identifiers.push_back(account.identifier);
    auto isKept = [&](const std::string& identifier) {
        return std::find(identifiers.begin(), identifiers.end(), identifier) != identifiers.end();
    };
    auto stopBackend = [](const std::shared_ptr<api::DispatchBackend>& backend) {
        if (auto domain = std::dynamic_pointer_cast<DomainBackend>(backend)) domain->stop();
    };

    for (const auto& [identifier, backend] : before)
        if (!isKept(identifier)) stopBackend(backend);
    dispatch_->removeBackends(identifiers);
    for (const auto& [identifier, backend] : before)
        if (!isKept(identifier)) logger_.info("removed account for %s", identifier);

    std::exception_ptr failure;
    for (const auto& account : accounts) {
        auto previous = before.find(account.identifier);
        // The predecessor's tree builder stops before the successor's starts, so the two never
        // write the same snapshot or journal files.
        if (previous != before.end()) stopBackend(previous->second);
        std::shared_ptr<DomainBackend> backend;
        try {
            backend = DomainBackend::make(account.identifier, itemDB_, environment_);
        } catch (...) {
            // The stopped predecessor must not go on answering as if it were live, and the other
            // accounts still get their backends; the first failure is reported at the end.
            dispatch_->setBackend(account.identifier, nullptr);
            if (!failure) failure = std::current_exception();
            continue;
        }
        dispatch_->setBackend(account.identifier, backend);
        if (previous != before.end())
            logger_.info("updated account for %s", account.identifier);
        else
            logger_.info("added account for %s", account.identifier);
    }
    if (failure) std::rethrow_exception(failure);
}

void StandaloneServer::accountsChanged(const std::vector<AccountService::Account>& accounts) {
    std::weak_ptr<StandaloneServer> weak = weak_from_this();
    queue_->async([weak, accounts] {
        auto self = weak.lock();
        if (!self || !self->dispatch_) return;
        try {
            self->updateBackends(accounts);
        } catch (const std::exception& error) {
            self->logger_.info("error updating account list: %@", error);
        }
    });
}

void StandaloneServer::itemChanged(ItemIdentifier item) {
    std::weak_ptr<StandaloneServer> weak = weak_from_this();
    queue_->async([weak, item] {
        if (auto self = weak.lock()) self->itemsToNotify_.insert(item);
    });
    notifyThrottle_->signal();
}

void StandaloneServer::announceChanges() {
    std::set<ItemIdentifier> items;
    try {
        items = queue_->sync([this] { return std::exchange(itemsToNotify_, {}); });
    } catch (const std::exception& error) {
        logger_.error("❌ cannot take the changed items: %@", error);
        return;
    }
    auto& center = environment_.center();
    for (const auto& item : items) center.postDistributed(itemsChanged, item.description());
}
