// What both kinds of domain backend share: construction and the choice of kind, authorization,
// token-check seeding, lock expiry and the tree-builder decision. The operations are in
// PlainDomainBackend.cpp and AccountDomainBackend.cpp.
#include "Server/backends/DomainBackend.h"

#include "Server/backends/AccountDomainBackend.h"
#include "Server/backends/PlainDomainBackend.h"

#include "Server/api/RefusalLog.h"
#include "Server/session/OrvDriveConfig.h"
#include "Server/session/OrvSpikeConfig.h"
#include "Server/store/ItemDatabase.h"
#include "platform/AsciiText.h"
#include "platform/ConstantTime.h"
#include "platform/Log.h"

#include <cmath>

using itemstore::ItemDatabase;
using itemstore::NameClashPolicy;

namespace {

constexpr std::string_view authorizationHeader = "x-authorization";
// The value is compared with the domain's identifier. Its mere presence, even with another
// identifier, rules out the test space in makeOrvSource.
constexpr std::string_view accountUserIdKey = "orv.accountUserId";

}  // namespace

// Works on the database through `parts.db`, because `database` is moved from in the first
// statement. The trash is looked up by name under the root, so a later load finds the folder that
// an earlier one made.
DomainBackend::Parts DomainBackend::load(const std::string& identifier, std::shared_ptr<ItemDatabase> database,
                                         BackendEnvironment environment) {
    Parts parts{std::move(database), std::move(environment), identifier, {}, {}, {}};
    ItemDatabase& db = *parts.db;
    parts.account = db.account(identifier);
    parts.root = parts.account.rootEntry.identifier;
    if (auto trash = db.entry(".Trash", parts.root)) {
        parts.trash = trash->identifier;
    } else {
        // Runs before anything is created. The result is not used, so the check can stop the load
        // only by throwing.
        db.checkSimulatedError(parts.root, DomainService::SimulatedError::AccessType::write);
        parts.trash = db.transaction([&] {
            return db.createItem(".Trash", parts.root, DomainService::EntryType::folder,
                                 DomainService::EntryMetadata::emptyFolder, NameClashPolicy::refuse)
                .first;
        });
    }
    return parts;
}

// Members are initialized in declaration order, not in the order of this list. `displayName_`
// reads `account_`, and the queue reads `displayName_` and `environment_`, so those must stay
// declared ahead of their readers.
DomainBackend::DomainBackend(Parts parts)
    : db_(std::move(parts.db)),
      environment_(std::move(parts.environment)),
      identifier_(std::move(parts.identifier)),
      account_(std::move(parts.account)),
      displayName_(account_.displayName),
      logger_(platform::Log::logger("server")),
      rootItemIdentifier_(parts.root),
      trashItemIdentifier_(parts.trash),
      queue_(std::make_unique<platform::SerialQueue>("backend for " + displayName_, environment_.monotonicClock)) {}

// makeOrvSource must run before `parts` is moved into a backend, since it reads them and may
// replace `parts.account`. Lock expiry starts only after make_shared has returned: inside a
// constructor weak_from_this gives an empty pointer, and the timer's callback would never reach
// the backend.
std::shared_ptr<DomainBackend> DomainBackend::make(const std::string& identifier,
                                                   std::shared_ptr<ItemDatabase> database,
                                                   BackendEnvironment environment) {
    Parts parts = load(identifier, std::move(database), std::move(environment));
    if (auto source = makeOrvSource(parts)) {
        auto backend = std::make_shared<AccountDomainBackend>(std::move(parts), std::move(source));
        backend->startLockExpiry();
        backend->startRefreshing();
        return backend;
    }
    auto backend = std::make_shared<PlainDomainBackend>(std::move(parts));
    backend->startLockExpiry();
    return backend;
}

DomainBackend::~DomainBackend() = default;

// The timer exists only once startLockExpiry has run, hence the null check.
void DomainBackend::stop() {
    if (lockExpiryTimer_) lockExpiryTimer_->cancel();
}

// The pointers name virtual functions of the base class, so a call through them reaches the
// override of the actual backend, and one table serves both kinds. An operation added to the class
// needs its own line here.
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

void DomainBackend::checkForDomainApproval(const api::HeaderMap& headers, const std::string& path) {
    // The secret is the one loaded at construction, so a changed secret counts only for a backend
    // made afterwards. A missing header and a wrong value end in the same error.
    auto presented = headers.find(std::string(authorizationHeader));
    if (presented != headers.end() && platform::constantTimeEquals(presented->second, account_.secret)) return;
    // The refusal log decides only whether the line is written; the request is refused either way.
    if (api::RefusalLog::shared().admit(logger_))
        logger_.error("✋ %s%s: missing authorization", displayName_, api::clippedForLog(path));
    throw CommonError::authenticationRequired();
}

// ---- token check number ------------------------------------------------------------------

std::int64_t DomainBackend::seedTokenCheckNumber(Parts& parts) {
    // Affects only the log line below: a floor file that is present but unreadable is reported as
    // an error, an absent one as information.
    bool floorExists = false;
    if (auto snapshot = OrvTreeBuilder::snapshotFileURL(parts.environment.container, parts.identifier)) {
        const auto floorFile = OrvTreeBuilder::rankFloorURL(*snapshot);
        std::error_code ec;
        floorExists = std::filesystem::exists(floorFile, ec);
        if (auto bytes = orvconfig::readSmallFile(floorFile)) {
            try {
                // Decoded only to test that the file is readable; the value is dropped. A floor
                // that decodes keeps the account's present number.
                json::decode<OrvTreeBuilder::RankFloor>(*bytes);
                return parts.account.tokenCheckNumber;
            } catch (const std::exception&) {
                // An undecodable floor is handled like a missing one.
            }
        }
    }
    platform::Logger& logger = platform::Log::logger("server");
    const std::string shortIdentifier = backendtext::prefix(parts.identifier, 8);
    try {
        // The account is read again after the rotation so that `parts.account`, and later the
        // backend built from it, carries the new number. If either call throws, the assignment
        // does not happen and the number loaded earlier is returned.
        parts.db->rotateTokenCheckNumber(parts.identifier);
        parts.account = parts.db->account(parts.identifier);
        // A first launch has no floor yet: that is no fault.
        if (floorExists)
            logger.error(
                "🥝 no readable rank floor for %{public}s: new tokenCheckNumber, every file manager anchor for this "
                "domain expires",
                shortIdentifier);
        else
            logger.info(
                "🥝 no rank floor for %{public}s yet: new tokenCheckNumber, every file manager anchor for this "
                "domain expires (a first launch lands here)",
                shortIdentifier);
    } catch (const std::exception& error) {
        logger.error(
            "🥝 no readable rank floor for %{public}s, and the tokenCheckNumber rotation failed; the cold start "
            "seeds from the clock alone: %{public}s",
            shortIdentifier, std::string(error.what()));
    }
    return parts.account.tokenCheckNumber;
}

// ---- lock expiry -------------------------------------------------------------------------

void DomainBackend::startLockExpiry() {
    // The backend owns the timer, so a strong pointer in the callback would keep the backend alive
    // through its own member. With the weak one, a firing after the backend is gone does nothing.
    // The timer has to exist before the first scan, which uses it without a null check.
    std::weak_ptr<DomainBackend> weak = weak_from_this();
    lockExpiryTimer_ = std::make_unique<platform::Timer>(*queue_, [weak] {
        if (auto self = weak.lock()) self->scheduleLockExpiry();
    });
    scheduleLockExpiry();
}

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
    // With no further expiry the timer stays idle until scheduleLockExpiry is called again, so a
    // lock added later depends on another call.
    if (!next) {
        logger_.debug("⏰ all locks are expired for %s", displayName_);
        return;
    }
    const double interval = next->secondsSinceReferenceDate - now.secondsSinceReferenceDate;
    logger_.debug("⏰ next lock expiry is in %fs for %s", interval, displayName_);
    // Fractions of a millisecond are cut off: 2.5078 s becomes 2507 ms, and a scan that comes
    // slightly early can arm the timer again for the rest. An expiry already past, say -0.2 s,
    // gives -200 and is raised to 0.
    const auto milliseconds = static_cast<std::int64_t>(std::trunc(interval * 1000));
    lockExpiryTimer_->schedule(std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0));
}

// ---- tree builder ------------------------------------------------------------------------

std::shared_ptr<OrvTreeBuilder> DomainBackend::makeOrvSource(Parts& parts) {
    // The kind is decided first, from the defaults and the configuration; then the factory is
    // sought, and the assembly is completed last. A null return at any point makes the domain a
    // plain one.
    const BackendEnvironment& environment = parts.environment;
    const std::string& identifier = parts.identifier;
    const std::string& displayName = parts.account.displayName;
    platform::Logger& logger = platform::Log::logger("server");
    OrvTreeBuilderAssembly assembly;
    std::optional<std::string> accountUserId;
    try {
        accountUserId = environment.stringDefault(accountUserIdKey);
    } catch (const std::exception& error) {
        logger.error("🥝 cannot read the shared defaults, %{public}s stays a plain domain: %@",
                     backendtext::prefix(identifier, 8), error);
        return nullptr;
    }
    std::optional<OrvDriveConfig> driveConfig;
    // With the default set to "AB-1", domain "ab-1" matches and its drive configuration is loaded;
    // domain "cd-2" does not match, so `driveConfig` stays empty and the domain ends up plain.
    if (accountUserId && platform::equalsIgnoringAsciiCase(*accountUserId, identifier))
        driveConfig = OrvDriveConfig::load(environment.container);
    if (driveConfig) {
        assembly.kind = OrvTreeBuilderKind::accountDomain;
        assembly.driveConfig = std::move(driveConfig);
    } else if (accountUserId) {
        // Also reached when the identifier matches but no drive configuration was loaded. The test
        // space is considered only when the default is absent.
        return nullptr;
    } else if (OrvSpikeConfig::isOrvDomain(environment.container, identifier)) {
        auto spikeConfig = OrvSpikeConfig::load(environment.container);
        if (!spikeConfig) return nullptr;
        assembly.kind = OrvTreeBuilderKind::testSpace;
        assembly.spikeConfig = std::move(spikeConfig);
    } else {
        return nullptr;
    }

    auto factory = OrvTreeBuilderFactory::get();
    if (!factory) {
        logger.info("🥝 no tree builder is available; %{public}s (%{public}s) stays a plain domain", displayName,
                    backendtext::prefix(identifier, 8));
        return nullptr;
    }

    assembly.domainIdentifier = identifier;
    assembly.rootItemIdentifier = parts.root;
    assembly.trashItemIdentifier = parts.trash;
    // Comes after the early returns above because it may rotate the stored number, which expires
    // the domain's anchors; a domain already known to stay plain is spared that.
    assembly.tokenCheckNumber = seedTokenCheckNumber(parts);
    // The identifier is copied, since `parts` is moved from after this function returns. The weak
    // pointer keeps this callback from holding the database open; a rotation requested once the
    // database is gone throws.
    assembly.rotateTokenCheckNumber = [db = std::weak_ptr<itemstore::ItemDatabase>(parts.db), identifier] {
        auto database = db.lock();
        if (!database) throw std::runtime_error("the item database is closed");
        return database->rotateTokenCheckNumber(identifier);
    };
    assembly.displayName = displayName.empty() ? "Orvale" : displayName;
    assembly.container = environment.container;
    assembly.defaults = environment.defaults;
    assembly.wallClock = environment.wallClock;
    assembly.monotonicClock = environment.monotonicClock;
    assembly.notificationCenter = &environment.center();
    // Identifier "AB-12" gives `orv-save-times-ab-12.json`, so spellings that differ only in ASCII
    // case share one file. Without a container no path is assigned.
    if (environment.container)
        assembly.saveTimesFile =
            *environment.container / ("orv-save-times-" + platform::asciiLowercased(identifier) + ".json");
    // A factory that throws costs the domain its builder, not its backend. A null result has the
    // same effect, because `make` tests the pointer. A number rotated above stays rotated in the
    // database either way.
    try {
        return factory(assembly);
    } catch (const std::exception& error) {
        logger.error("🥝 the tree builder of %{public}s could not be made, the domain stays plain: %@",
                     backendtext::prefix(identifier, 8), error);
        return nullptr;
    }
}
