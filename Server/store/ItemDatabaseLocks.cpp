// File locks with their lease, simulated errors and push tokens.
#include "Server/store/ItemDatabase.h"

#include "Server/store/ItemDatabaseInternal.h"
#include "platform/Clock.h"
#include "platform/Log.h"

namespace itemstore {

namespace unlock = schema::unlock;
namespace simulated = schema::simulatedErrors;

namespace {

// The placeholders run in column order (index, expiry, item, owner), so the values in `pingLock`
// must be passed in that order and not in the order of its parameters.
constexpr Sql pingLockSql{
    "INSERT OR REPLACE INTO \"unlock\" (\"enumerationIndex\", \"expiry\", \"id\", \"owner\") VALUES (?, ?, ?, ?)"};
constexpr Sql removeAllLocksSql{"DELETE FROM \"unlock\" WHERE \"id\" = ?"};
constexpr Sql removeLockSql{"DELETE FROM \"unlock\" WHERE \"enumerationIndex\" = ? AND \"id\" = ?"};
constexpr Sql allLocksSql{"SELECT * FROM \"unlock\" ORDER BY rowid"};
// The comparison is strict, so a lock whose expiry equals the bound time is still held. An item
// with several expired locks comes out once and is therefore touched once.
constexpr Sql expiredLockItemsSql{
    "SELECT DISTINCT \"id\" FROM \"unlock\" WHERE \"expiry\" < ? AND \"id\" IN (SELECT \"id\" FROM \"items\")"};
// Uses the same cutoff as `expiredLockItemsSql` but without its check against "items", so rows
// that have no item go too.
constexpr Sql dropExpiredLocksSql{"DELETE FROM \"unlock\" WHERE \"expiry\" < ?"};
constexpr Sql nextExpirySql{"SELECT MIN(\"expiry\") AS \"expiry\" FROM \"unlock\""};
constexpr Sql simulatedErrorSql{"SELECT * FROM \"simulated_errors\" WHERE \"id\" = ? AND \"accessType\" = ? LIMIT 1"};
constexpr Sql allSimulatedErrorsSql{"SELECT * FROM \"simulated_errors\" ORDER BY rowid"};
constexpr Sql clearSimulatedErrorsSql{"DELETE FROM \"simulated_errors\" WHERE \"id\" = ?"};
constexpr Sql clearSimulatedErrorSql{"DELETE FROM \"simulated_errors\" WHERE \"id\" = ? AND \"accessType\" = ?"};
constexpr Sql insertSimulatedErrorSql{
    "INSERT INTO \"simulated_errors\" (\"id\", \"errorDomain\", \"errorCode\", \"errorLocalizedDescription\", "
    "\"accessType\") VALUES (?, ?, ?, ?, ?)"};
constexpr Sql dropPushTokenSql{"DELETE FROM \"push_tokens\" WHERE \"token\" = ? AND \"topic\" = ?"};
constexpr Sql insertPushTokenSql{"INSERT INTO \"push_tokens\" (\"token\", \"topic\", \"expiry\") VALUES (?, ?, ?)"};

}  // namespace

// Each lock change and the touch that signals it commit together: a lock of an unknown item is
// neither stored nor given a rank.
void ItemDatabase::pingLock(ItemIdentifier item, std::int64_t enumerationIndex, const std::string& owner) {
    atomically([&] {
        // Each ping counts the lease afresh from the current time, so a holder keeps its lock by
        // pinging again before `lockLease` has passed.
        const Date expiry = Date::fromTimePoint(clock_->now() + lockLease);
        run(pingLockSql, enumerationIndex, expiry, item, owner);
        // Gives the item a new rank, which makes the lock change show up in `changedItems`, and
        // notifies the parent instead of the item. It throws when the item has no row.
        touch({item}, Announce::parent);
    });
}

// `all` wins over `enumerationIndex`. With neither, no lock is deleted, but the item is still
// touched.
void ItemDatabase::removeLocks(ItemIdentifier item, std::optional<std::int64_t> enumerationIndex, bool all) {
    atomically([&] {
        if (all)
            run(removeAllLocksSql, item);
        else if (enumerationIndex)
            run(removeLockSql, *enumerationIndex, item);
        touch({item}, Announce::parent);
    });
}

// Expiry is not checked here: a lapsed lock stays in the result until `expireLocks` deletes it.
std::vector<DomainService::Lock> ItemDatabase::allLocks() {
    std::vector<DomainService::Lock> locks;
    for (const auto& row : queryRows(allLocksSql)) {
        DomainService::Lock lock;
        lock.itemIdentifier = row.get(unlock::id);
        lock.enumerationIndex = row.get(unlock::enumerationIndex);
        lock.expiry = row.get(unlock::expiry);
        lock.owner = row.get(unlock::owner);
        locks.push_back(std::move(lock));
    }
    return locks;
}

// Deletes the locks that lapsed before `now` and returns the earliest expiry left, or nothing when
// no lock remains. With expiries 10, 20 and 30 and `now` 20, only the first goes and 20 is
// returned.
std::optional<ItemDatabase::Date> ItemDatabase::expireLocks(Date now) {
    return transaction([&]() -> std::optional<Date> {
        // A ping for an identifier without an items row leaves its lock row behind; such a row is
        // released like any other but has no item to signal. Touching it would fail the scan every
        // time and keep the locks of every domain from expiring.
        std::vector<ItemIdentifier> expired;
        // The items must be collected before the delete, since the expired rows are the only
        // record of which items to signal.
        for (const auto& row : queryRows(expiredLockItemsSql, now))
            expired.push_back(row.get(unlock::id));
        run(dropExpiredLocksSql, now);
        if (!expired.empty()) {
            std::string list;
            for (const auto& id : expired) {
                if (!list.empty()) list += ", ";
                list += id.description();
            }
            logger_.info("🗝 locks on %s expired, signalling", "[" + list + "]");
            touch(expired, Announce::parent);
        }
        // MIN without GROUP BY yields one row even for an empty table, so "no locks left" arrives
        // as a NULL expiry, which is why the column is read with `getOptional`.
        auto next = queryRow(nextExpirySql);
        if (!next) return std::nullopt;
        return next->getOptional(unlock::expiry);
    });
}

// Returns quietly when nothing is set for this item and access type. The row is only read, so the
// same error is thrown on every call until `setSimulatedError` replaces or clears it.
void ItemDatabase::checkSimulatedError(ItemIdentifier item, AccessType access) {
    auto row = queryRow(simulatedErrorSql, item, access);
    if (!row) return;
    throw CommonError::domainError(row->get(simulated::errorDomain), row->get(simulated::errorCode),
                                   row->getOptional(simulated::errorLocalizedDescription));
}

std::map<ItemDatabase::ItemIdentifier, std::map<ItemDatabase::AccessType, DomainService::SimulatedError>>
ItemDatabase::simulatedErrors() {
    std::map<ItemIdentifier, std::map<AccessType, DomainService::SimulatedError>> out;
    for (const auto& row : queryRows(allSimulatedErrorsSql)) {
        DomainService::SimulatedError error;
        error.domain = row.get(simulated::errorDomain);
        error.code = row.get(simulated::errorCode);
        error.description = row.getOptional(simulated::errorLocalizedDescription);
        out[row.get(simulated::id)][row.get(simulated::accessType)] = std::move(error);
    }
    return out;
}

void ItemDatabase::setSimulatedError(const std::optional<DomainService::SimulatedError>& error, ItemIdentifier item,
                                     AccessType access) {
    // Without an error, `access` plays no part: the item's simulated errors for all access types
    // are removed.
    if (!error) {
        run(clearSimulatedErrorsSql, item);
        return;
    }
    // Deleting first leaves one row per item and access type, and the transaction keeps the
    // earlier error if the insert fails.
    transaction([&] {
        run(clearSimulatedErrorSql, item, access);
        run(insertSimulatedErrorSql, item, error->domain, error->code, error->description, access);
    });
}

void ItemDatabase::storePushToken(const std::string& token, const std::string& topic) {
    // Held across both statements so that no other thread's statement runs between them. `run`
    // locks `connMutex_` again on the same thread, so the mutex has to be recursive.
    std::lock_guard lock(connMutex_);
    run(dropPushTokenSql, token, topic);
    run(insertPushTokenSql, token, topic, now());
}

}  // namespace itemstore
