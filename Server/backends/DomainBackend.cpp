// Construction, authorization, token-check seeding, lock expiry and the tree-builder decision of
// the domain backend. The operations are in DomainBackendOperations.cpp.
#include "Server/backends/DomainBackend.h"

#include "Common/DefaultsKeys.h"
#include "Server/api/RefusalLog.h"
#include "Server/session/OrvDriveConfig.h"
#include "Server/session/OrvSpikeConfig.h"
#include "Server/store/ItemDatabase.h"
#include "platform/AsciiText.h"
#include "platform/ConstantTime.h"
#include "platform/Log.h"

#include <cmath>

namespace {

constexpr std::string_view authorizationHeader = "x-authorization";
constexpr std::string_view accountUserIdKey = "orv.accountUserId";

}  // namespace

DomainBackend::DomainBackend(const std::string& identifier, std::shared_ptr<ItemDatabase> database,
                             BackendEnvironment environment)
    : db_(std::move(database)),
      environment_(std::move(environment)),
      identifier_(identifier),
      account_(db_->account(identifier)),
      displayName_(account_.displayName),
      logger_(platform::Log::logger("server")),
      rootItemIdentifier_(account_.rootEntry.identifier) {
    queue_ = std::make_unique<platform::SerialQueue>("backend for " + displayName_, environment_.monotonicClock);

    if (auto trash = db_->entry(".Trash", rootItemIdentifier_)) {
        trashItemIdentifier_ = trash->identifier;
    } else {
        db_->checkSimulatedError(rootItemIdentifier_, DomainService::SimulatedError::AccessType::write);
        trashItemIdentifier_ = db_->transaction([&] {
            return db_->createItem(".Trash", rootItemIdentifier_, DomainService::EntryType::folder,
                                   DomainService::EntryMetadata::emptyFolder, NameClashPolicy::refuse)
                .first;
        });
    }
}

std::shared_ptr<DomainBackend> DomainBackend::make(const std::string& identifier,
                                                   std::shared_ptr<ItemDatabase> database,
                                                   BackendEnvironment environment) {
    std::shared_ptr<DomainBackend> backend(new DomainBackend(identifier, std::move(database), std::move(environment)));
    std::weak_ptr<DomainBackend> weak = backend;
    backend->lockExpiryTimer_ = std::make_unique<platform::Timer>(*backend->queue_, [weak] {
        if (auto self = weak.lock()) self->scheduleLockExpiry();
    });
    backend->scheduleLockExpiry();

    auto source = backend->makeOrvSource(backend->identifier_, backend->rootItemIdentifier_,
                                         backend->trashItemIdentifier_, backend->displayName_);
    if (source) {
        backend->orvSource_ = std::move(source);
        backend->orvSource_->startRefreshing(refreshInterval);
        backend->logger_.info("🥝 Orv-backed domain %{public}s (%{public}s)", backend->displayName_,
                              backendtext::prefix(backend->identifier_, 8));
    }
    return backend;
}

DomainBackend::~DomainBackend() {
    if (orvSource_) orvSource_->stop();
}

void DomainBackend::stop() {
    if (orvSource_) orvSource_->stop();
    if (lockExpiryTimer_) lockExpiryTimer_->cancel();
}

void DomainBackend::registerCalls(api::BackendCallRegistration& registration) {
    registration.registerBackendCall(&DomainBackend::listFolder);
    registration.registerBackendCall(&DomainBackend::create);
    registration.registerBackendCall(&DomainBackend::uploadBridge);
    registration.registerBackendCall(&DomainBackend::documentSave);
    registration.registerBackendCall(&DomainBackend::documentCreate);
    registration.registerBackendCall(&DomainBackend::modifyContents);
    registration.registerBackendCall(&DomainBackend::fetchItemContentStorageType);
    registration.registerBackendCall(&DomainBackend::reportRemoteFetch);
    registration.registerBackendCall(&DomainBackend::fetchItem);
    registration.registerBackendCall(&DomainBackend::latestRank);
    registration.registerBackendCall(&DomainBackend::deleteItem);
    registration.registerBackendCall(&DomainBackend::downloadItem);
    registration.registerBackendCall(&DomainBackend::modifyMetadata);
    registration.registerBackendCall(&DomainBackend::fetchThumbnail);
    registration.registerBackendCall(&DomainBackend::updateThumbnail);
    registration.registerBackendCall(&DomainBackend::listChanges);
    registration.registerBackendCall(&DomainBackend::mark);
    registration.registerBackendCall(&DomainBackend::trashItem);
    registration.registerBackendCall(&DomainBackend::putBack);
    registration.registerBackendCall(&DomainBackend::conflictVersions);
    registration.registerBackendCall(&DomainBackend::resolveConflictVersions);
    registration.registerBackendCall(&DomainBackend::createConflict);
    registration.registerBackendCall(&DomainBackend::pingLock);
    registration.registerBackendCall(&DomainBackend::removeLock);
    registration.registerBackendCall(&DomainBackend::forceLock);
    registration.registerBackendCall(&DomainBackend::pushRegistration);
    registration.registerBackendCall(&DomainBackend::simulateError);
    registration.registerBackendCall(&DomainBackend::simulateErrorList);
    registration.registerBackendCall(&DomainBackend::listLocks);
    registration.registerBackendCall(&DomainBackend::openOnWeb);
}

// ---- authorization -----------------------------------------------------------------------

bool DomainBackend::ignoresAuthentication() const {
#ifdef ORVALE_TEST_HOOKS
    return environment_.boolDefault(DefaultsKeys::ignoreAuthentication).value_or(false);
#else
    return false;
#endif
}

void DomainBackend::checkForDomainApproval(const api::HeaderMap& headers, const std::string& path) {
    if (!orvSource_ && ignoresAuthentication()) return;
    auto presented = headers.find(std::string(authorizationHeader));
    if (presented != headers.end() && platform::constantTimeEquals(presented->second, account_.secret)) return;
    if (api::RefusalLog::shared().admit(logger_))
        logger_.error("✋ %s%s: missing authorization", displayName_, api::clippedForLog(path));
    throw CommonError::authenticationRequired();
}

std::int64_t DomainBackend::batchSize() const {
    return effectiveBatchSize(environment_.int64Default(DefaultsKeys::batchSize));
}

// ---- token check number ------------------------------------------------------------------

std::int64_t DomainBackend::seedTokenCheckNumber() {
    if (auto snapshot = OrvTreeBuilder::snapshotFileURL(environment_.container, identifier_)) {
        if (auto bytes = orvconfig::readSmallFile(OrvTreeBuilder::rankFloorURL(*snapshot))) {
            try {
                json::decode<OrvTreeBuilder::RankFloor>(*bytes);
                return account_.tokenCheckNumber;
            } catch (const std::exception&) {
                // An undecodable floor is handled like a missing one.
            }
        }
    }
    const std::string shortIdentifier = backendtext::prefix(identifier_, 8);
    try {
        db_->rotateTokenCheckNumber(identifier_);
        account_ = db_->account(identifier_);
        logger_.error(
            "🥝 no readable rank floor for %{public}s: new tokenCheckNumber, every Finder anchor for this domain "
            "expires (a first launch lands here too)",
            shortIdentifier);
    } catch (const std::exception& error) {
        logger_.error(
            "🥝 no readable rank floor for %{public}s, and the tokenCheckNumber rotation failed; the cold start "
            "seeds from the clock alone: %{public}s",
            shortIdentifier, std::string(error.what()));
    }
    return account_.tokenCheckNumber;
}

// ---- lock expiry -------------------------------------------------------------------------

void DomainBackend::scheduleLockExpiry() {
    lockExpiryTimer_->cancel();
    const auto now = DomainService::Date::fromTimePoint(environment_.wallClock->now());
    std::optional<DomainService::Date> next;
    try {
        next = db_->expireLocks(now);
    } catch (const std::exception& error) {
        // Locks must still expire: try the scan again later instead of giving up on it.
        logger_.error("error expiring lock: %@", error);
        lockExpiryTimer_->schedule(lockExpiryRetry);
        return;
    }
    if (!next) {
        logger_.debug("⏰ all locks are expired for %s", displayName_);
        return;
    }
    const double interval = next->secondsSinceReferenceDate - now.secondsSinceReferenceDate;
    logger_.debug("⏰ next lock expiry is in %fs for %s", interval, displayName_);
    const auto milliseconds = static_cast<std::int64_t>(std::trunc(interval * 1000));
    lockExpiryTimer_->schedule(std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0));
}

// ---- tree builder ------------------------------------------------------------------------

std::shared_ptr<OrvTreeBuilder> DomainBackend::makeOrvSource(const std::string& identifier, ItemIdentifier root,
                                                             ItemIdentifier trash, const std::string& displayName) {
    OrvTreeBuilderAssembly assembly;
    std::optional<std::string> accountUserId;
    try {
        accountUserId = environment_.stringDefault(accountUserIdKey);
    } catch (const std::exception& error) {
        logger_.error("🥝 cannot read the shared defaults, %{public}s stays a plain domain: %@",
                      backendtext::prefix(identifier, 8), error);
        return nullptr;
    }
    std::optional<OrvDriveConfig> driveConfig;
    if (accountUserId && platform::equalsIgnoringAsciiCase(*accountUserId, identifier))
        driveConfig = OrvDriveConfig::load(environment_.container);
    if (driveConfig) {
        assembly.kind = OrvTreeBuilderKind::accountDomain;
        assembly.driveConfig = std::move(driveConfig);
    } else if (accountUserId) {
        return nullptr;
    } else if (OrvSpikeConfig::isOrvDomain(environment_.container, identifier)) {
        auto spikeConfig = OrvSpikeConfig::load(environment_.container);
        if (!spikeConfig) return nullptr;
        assembly.kind = OrvTreeBuilderKind::testSpace;
        assembly.spikeConfig = std::move(spikeConfig);
    } else {
        return nullptr;
    }

    auto factory = OrvTreeBuilderFactory::get();
    if (!factory) {
        logger_.info("🥝 no tree builder is available; %{public}s (%{public}s) stays a plain domain", displayName,
                     backendtext::prefix(identifier, 8));
        return nullptr;
    }

    assembly.domainIdentifier = identifier;
    assembly.rootItemIdentifier = root;
    assembly.trashItemIdentifier = trash;
    assembly.tokenCheckNumber = seedTokenCheckNumber();
    assembly.displayName = displayName.empty() ? "Orvale" : displayName;
    assembly.container = environment_.container;
    assembly.defaults = environment_.defaults;
    assembly.wallClock = environment_.wallClock;
    assembly.monotonicClock = environment_.monotonicClock;
    assembly.notificationCenter = &environment_.center();
    if (environment_.container)
        assembly.saveTimesFile =
            *environment_.container / ("orv-save-times-" + platform::asciiLowercased(identifier) + ".json");
    try {
        return factory(assembly);
    } catch (const std::exception& error) {
        logger_.error("🥝 the tree builder of %{public}s could not be made, the domain stays plain: %@",
                      backendtext::prefix(identifier, 8), error);
        return nullptr;
    }
}
