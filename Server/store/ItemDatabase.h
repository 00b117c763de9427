// The engine's persistent item store: one SQLite database ("files.db") and, beside it, the
// "contents" folder with the bytes of item contents kept outside the database.
//
// Concurrency. One ItemDatabase serves the account backend and every domain backend, each of which
// calls it from its own queue. Locks, in the order they are taken:
//   1. connMutex_ (recursive): the connection, the statement cache and the transaction state.
//      Every operation holds it for its whole run and a transaction holds it from BEGIN until
//      after its commit work, so no statement of another thread falls between a transaction's
//      statements, and a rank handed out inside a transaction is never answered to another
//      caller before its row is committed.
//   2. rankMutex_: currentMaximumRank_ and committedRank_. Ranks are handed out only under
//      connMutex_, so a transaction that rolls back gives its ranks back, and no rank is ever
//      answered (currentRank) before the row that holds it is committed.
//   3. quotaMutex_: usedQuota_.
// Listeners run on the writer's thread, inside its transaction; they must only hand the news on
// (calling back into the database from a listener is allowed but runs inside that transaction).
//
// Content files deleted by a change (superseded revisions, removed items) are deleted only after
// the change has committed; a file written by a change that rolls back is deleted again. Changes
// of the used quota made by a change take effect when it commits.
#pragma once

#include "Common/AccountService.h"
#include "Common/CommonError.h"
#include "Common/DomainService.h"
#include "Common/Entry.h"
#include "Server/store/RowWrapper.h"
#include "Server/store/StoreSettings.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace platform {
class Logger;
class WallClock;
}  // namespace platform

namespace itemstore {

struct Sql;

// What a name clash in the target folder does.
enum class NameClashPolicy {
    refuse = 0,       // fail with itemExists carrying the clashing item's entry
    bounce = 1,       // rename the clashing item to a free name and go on
    useExisting = 2,  // write nothing and hand back the clashing item (creation only)
    automatic = 3,    // the outcome of collisionOutcome with forUpdate true (update only)
};

// The content given to a replacement: bytes, or a chunk-store reference with its size.
struct ItemContent {
    std::variant<DomainService::Data, DomainService::ContentStorageType::ChunkStoreReference> value;

    static ItemContent bytes(DomainService::Data data) { return ItemContent{std::move(data)}; }
    static ItemContent chunkStoreReference(DomainService::ContentStorageType::ChunkStoreReference reference) {
        return ItemContent{std::move(reference)};
    }
    const DomainService::Data* data() const { return std::get_if<DomainService::Data>(&value); }
    const DomainService::ContentStorageType::ChunkStoreReference* reference() const {
        return std::get_if<DomainService::ContentStorageType::ChunkStoreReference>(&value);
    }
    std::int64_t size() const;
};

// Holds one listener; two wrappers are equal only when they are the same object.
template <class F>
class ListenerWrapper {
public:
    explicit ListenerWrapper(F listener) : listener(std::move(listener)) {}
    ListenerWrapper(const ListenerWrapper&) = delete;
    ListenerWrapper& operator=(const ListenerWrapper&) = delete;
    friend bool operator==(const ListenerWrapper& a, const ListenerWrapper& b) { return &a == &b; }
    F listener;
};

class ItemDatabase {
public:
    using ItemIdentifier = DomainService::ItemIdentifier;
    using Entry = DomainService::Entry;
    using Version = DomainService::Version;
    using EntryType = DomainService::EntryType;
    using EntryMetadata = DomainService::EntryMetadata;
    using Data = DomainService::Data;
    using Date = DomainService::Date;
    using AccessType = DomainService::SimulatedError::AccessType;
    using ChangeListener = std::function<void(ItemIdentifier)>;
    using AccountListener = std::function<void(const std::vector<AccountService::Account>&)>;

    static constexpr std::int64_t dbVersion = 38;
    static constexpr std::int64_t reservedItemCount = 10;
    // The lease of a lock: a ping keeps it for this long.
    static constexpr std::chrono::seconds lockLease{30};
    // The marker file the store writes into a "contents" folder it made itself; only such a folder
    // is ever deleted on a schema change. Content files are named by their row's number only.
    static constexpr std::string_view contentsMarkerName = ".orvale-item-contents";

    struct Options {
        // Shared-container settings; a FixedStoreSettings with its defaults when not given.
        std::shared_ptr<StoreSettings> settings;
        // The clock of lock leases, content dates and push-token stamps; the system clock when not given.
        std::shared_ptr<platform::WallClock> clock;
    };

    // ---- what the calls throw ----
    //
    // Every call may throw StoreError: Case::database when SQLite fails (a full disk,
    // a damaged or locked file) and Case::unreadableRow for a row that breaks the schema (only a
    // damaged file holds one). SQLite's own exceptions never leave the store. Calls that read or
    // write content files may also throw std::system_error. The Common framework's errors
    // (CommonError) each call can throw are named at the call; they are what the local API
    // answers a client with.

    // Opens (and creates or rebuilds) the database. Without a location the database is private and
    // temporary and contents are kept in its rows. Throws StoreError or std::system_error.
    ItemDatabase(std::optional<std::filesystem::path> location, ChangeListener changeListener,
                 AccountListener accountListener, Options options = {});
    ~ItemDatabase();
    ItemDatabase(const ItemDatabase&) = delete;
    ItemDatabase& operator=(const ItemDatabase&) = delete;

    // ---- connection and transactions ----

    // Runs `body` between BEGIN DEFERRED TRANSACTION and COMMIT TRANSACTION and returns its value.
    // On an error: ROLLBACK TRANSACTION and the error passes on. Transactions do not nest: opening
    // one inside another throws std::logic_error.
    template <class F>
    auto transaction(F&& body) -> std::invoke_result_t<F&> {
        std::unique_lock lock(connMutex_);
        beginTransaction();  // outside the try: a refused nested begin must not end the outer one
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
                body();
                commitTransaction();
            } else {
                auto result = body();
                commitTransaction();
                return result;
            }
        } catch (...) {
            rollbackTransaction();
            throw;
        }
    }
    // True while the calling thread runs inside a transaction of this database.
    bool inTransaction() const;

    // PRAGMA user_version.
    std::int64_t userVersion();
    void setUserVersion(std::int64_t version);

    const std::optional<std::filesystem::path>& location() const { return location_; }
    const std::optional<std::filesystem::path>& contentLocation() const { return contentLocation_; }
    StoreSettings& settings() const { return *settings_; }

    // Bytes used by the current contents of all items (committed changes only).
    std::int64_t usedQuota() const;
    std::int64_t currentMaximumRank() const;

    // ---- accounts ----

    // Throws unknownDomain for an identifier without a row, notFound when its root row is gone.
    AccountService::Account account(const std::string& accountIdentifier);
    // Rows that cannot be read are left out (and logged).
    std::vector<AccountService::Account> allAccounts();
    // Creates (or replaces) the account row, with a new root unless `root` is given; tells the
    // account listeners. Returns the root's entry.
    Entry setAccountRoot(const std::string& accountIdentifier, const std::string& displayName,
                         std::optional<ItemIdentifier> root);
    // Throws unknownDomain for an identifier without a row.
    std::int64_t rotateTokenCheckNumber(const std::string& accountIdentifier);
    void removeAccount(const std::string& accountIdentifier);

    // ---- queries and listings ----

    struct ChildPage {
        std::vector<Entry> entries;
        std::int64_t lastRowId = 0;  // the largest identifier of the page, 0 for an empty page
        bool done = false;           // the page is empty
    };
    struct ChangePage {
        std::vector<Entry> entries;  // deleted ones included
        bool nonEmpty = false;
        std::int64_t newAnchor = 0;  // the largest rank of the page, or currentRank() when empty
    };
    // What a listing covers.
    enum class Depth {
        children,  // the folder's own children
        subtree,   // everything below the folder, at any depth
    };
    // Who the change listeners hear of when an item is touched.
    enum class Announce {
        item,    // the item itself
        parent,  // the item's parent
    };
    // What a name clash is resolved for.
    enum class ClashCase { creation, update };

    std::vector<Entry> allRoots();
    std::vector<DomainService::ConflictVersion> conflictVersions(ItemIdentifier item);
    // One page of a folder listing (live items after the row id `after`), in a fixed number of
    // statements whatever the page holds. A `limit` below 1 means the default page size.
    ChildPage childItems(ItemIdentifier folder, std::int64_t after, Depth depth, std::int64_t limit);
    // One page of changes after the rank `since`, removed items included.
    ChangePage changedItems(ItemIdentifier folder, std::int64_t since, Depth depth, std::int64_t limit);
    std::int64_t itemCount();
    NameClashPolicy collisionOutcome(const Entry& existing, EntryType type, ClashCase clashCase);
    // Gives each item the next rank and tells the listeners. Throws notFound for an identifier
    // without a row; the items before it are touched.
    void touch(const std::vector<ItemIdentifier>& items, Announce announce);
    // The next rank. Outside a transaction it counts as committed at once; inside one it is given
    // back if the transaction rolls back. Throws internalError when the counter cannot go on.
    std::int64_t nextRank();
    // The latest committed rank: every change up to it is committed, none after it is. Never waits.
    std::int64_t currentRank();
    std::int64_t totalContentSize();
    // Whether `item` (live or removed) is `root` or lies below it: whether the domain whose root
    // it is may act on the item.
    bool isInTree(ItemIdentifier item, ItemIdentifier root);
    // Whether `item` is a live folder or root, the only items that hold others.
    bool isContainer(ItemIdentifier item);

    // ---- locks, simulated errors, push tokens ----

    // Stores or renews a lock and touches the item. Throws notFound for an unknown item.
    void pingLock(ItemIdentifier item, std::int64_t enumerationIndex, const std::string& owner);
    // Removes the item's lock with that index (or all its locks) and touches the item. Throws
    // notFound for an unknown item.
    void removeLocks(ItemIdentifier item, std::optional<std::int64_t> enumerationIndex, bool all);
    std::vector<DomainService::Lock> allLocks();
    // Releases the locks whose lease ended before `now`; returns the next expiry, if any.
    std::optional<Date> expireLocks(Date now);
    // Throws the simulated error configured for the item and access (a CommonError domainError).
    void checkSimulatedError(ItemIdentifier item, AccessType access);
    std::map<ItemIdentifier, std::map<AccessType, DomainService::SimulatedError>> simulatedErrors();
    void setSimulatedError(const std::optional<DomainService::SimulatedError>& error, ItemIdentifier item,
                           AccessType access);
    void storePushToken(const std::string& token, const std::string& topic);

    // ---- changes that run inside the caller's transaction ----
    //
    // Each of these must be called inside transaction(); called outside one it throws
    // std::logic_error and changes nothing. Their errors roll the whole transaction back.

    // Whether a removal compares the caller's content version with the item's.
    enum class VersionCheck {
        checked,  // a different content version is refused with deletionRejected (unless the
                  // ignoreContentVersionOnDeletion setting is on)
        forced,   // removed whatever version the caller names
    };
    enum class RemovalScope {
        item,                // the item alone
        itemAndDescendants,  // the item and everything below it
    };
    // Tombstones the item (and its descendants). Throws notFound for an item that is not live,
    // deletionRejected for a stale content version, and a simulated write error of the item or
    // its parent.
    void removeItem(ItemIdentifier item, Version baseVersion, VersionCheck check, RemovalScope scope);
    // Keeps the listed content versions as items of their own and drops the other conflict
    // versions. Throws notFound for an item that is not live, wrongRevision for a stale version.
    void resolveConflictVersions(ItemIdentifier item, Version baseVersion, const std::vector<std::int64_t>& keeping);

    // Throws invalidParameters for a name no file system holds or the `automatic` policy,
    // notFound for a parent that is not a live folder or root, itemExists under `refuse`.
    std::pair<ItemIdentifier, Version> createItem(const std::string& name, ItemIdentifier parent, EntryType type,
                                                  const EntryMetadata& metadata, NameClashPolicy onClash);
    // Throws notFound for an item or target parent that is not live, wrongRevision for a stale
    // metadata version, invalidParameters for a bad name, the `useExisting` policy or a move under
    // the item itself, itemExists when the clash is refused.
    Entry updateItem(ItemIdentifier item, Version baseVersion, const std::optional<std::string>& name,
                     std::optional<ItemIdentifier> parent, NameClashPolicy onClash,
                     const std::optional<Data>& thumbnail, const std::optional<EntryMetadata>& metadata);

    // Which content of an item a replacement writes.
    enum class Fork { data, resourceFork };
    // What becomes of the item's other data revisions.
    enum class OtherRevisions {
        dropped,           // they go, with their files once this commits; the thumbnail is cleared
        keptAsConflicts,   // they stay as conflict versions
    };
    // Throws notFound for an item that is not live, wrongRevision for a stale content version,
    // invalidParameters for a negative size and insufficientQuota beyond the account's quota.
    Entry replaceContents(ItemIdentifier item, std::int64_t baseContentVersion, const ItemContent& content, Fork fork,
                          const std::string& originatorName, OtherRevisions others);

    // ---- lookups ----

    std::string uniqueName(const std::string& name, ItemIdentifier folder);
    // The live item's entry. Throws a simulated read error of the item, or notFound.
    Entry entry(ItemIdentifier item);
    // The live item of that exact name in the folder, if any.
    std::optional<Entry> entry(const std::string& name, ItemIdentifier folder);

    // ---- contents ----

    // The used quota once the open transaction's changes and a new size for the revision are in.
    // Throws internalError on an overflow.
    std::int64_t projectedUsedQuota(ItemIdentifier item, std::int64_t contentVersion, std::int64_t newSize);
    // The bytes of the item's revision, optionally a range of them (an offset past the end gives no
    // bytes). Throws internalError for a revision that is not stored here (or whose bytes live in a
    // chunk store or behind a URL), invalidParameters for a negative offset or a negative length
    // other than -1.
    Data contents(ItemIdentifier item, std::int64_t revision,
                  std::optional<DomainService::ByteRange> range = std::nullopt);
    // Empty bytes for an item without a resource fork; throws internalError for an item that is
    // not live.
    Data resourceForkContents(ItemIdentifier item, std::int64_t revision);
    // Throws internalError for a revision that is not stored.
    DomainService::ContentStorageType contentStorageType(ItemIdentifier item, std::int64_t revision);
    // Throws notFound for an item that is not live.
    Data thumbnail(ItemIdentifier item);
    // Throws internalError for an item that is not live.
    bool hasResourceFork(ItemIdentifier item);

private:
    friend class ItemDatabaseTestAccess;

    // ---- rows to values ----

    // Assembles an entry from a row of "items" with what belongs to it.
    Entry entryFromRow(const ExpressionSubscriptable& row);
    static DomainService::ConflictVersion conflictVersionFromRow(const ExpressionSubscriptable& row);
    // The bytes of one row of "contents", optionally a range of them. An offset past the end gives
    // no bytes; a negative offset or a negative length other than -1 is invalidParameters.
    Data contentsFromRow(const ExpressionSubscriptable& row,
                         std::optional<DomainService::ByteRange> range = std::nullopt);
    // The item and all its ancestors up to the root, each once, in ascending identifier order.
    std::vector<RowWrapper> ancestorRows(ItemIdentifier item);
    // The item's ancestors (not the item itself unless it is its own ancestor), ascending by id.
    std::vector<RowWrapper> parentChainRows(ItemIdentifier item);
    // Throws std::logic_error outside a transaction of this database.
    void requireTransaction() const;
    std::optional<AccountService::Account> accountFromRow(const RowWrapper& row, std::optional<RowWrapper> root);

    struct CachedStatement;
    class StatementCache;
    // A prepared statement on loan from the cache; returned (reset, bindings cleared) when destroyed.
    class Prepared {
    public:
        Prepared(StatementCache* cache, const Sql& sql, std::unique_ptr<CachedStatement> statement);
        Prepared(Prepared&&) noexcept;
        Prepared& operator=(Prepared&&) = delete;
        ~Prepared();
        SQLite::Statement& operator*() const;
        SQLite::Statement* operator->() const;
        // The statement's column names, computed when it was prepared.
        const std::shared_ptr<const ColumnNames>& names() const;

    private:
        StatementCache* cache_;
        const Sql* sql_;
        std::unique_ptr<CachedStatement> statement_;
    };

    // Work that waits for the running transaction to commit (or runs now outside one).
    struct PendingWork {
        std::vector<std::function<void()>> afterCommit;
        std::vector<std::function<void()>> afterRollback;
        std::int64_t quotaDelta = 0;  // used-quota change of the open transaction, for projections
    };

    void open();
    void createSchema();
    void prepareContentFolder(bool schemaChanged);
    // Deletes the files of the "contents" folder that no live item's content row owns: left by a
    // change that did not commit, or by one whose clean-up a crash cut short.
    void removeOrphanedContentFiles();

    // Runs `body` in the caller's transaction, or in one of its own when there is none: every
    // change that takes a rank is atomic.
    template <class F>
    auto atomically(F&& body) -> std::invoke_result_t<F&> {
        std::lock_guard lock(connMutex_);
        if (transactionDepth_ > 0) return body();
        return transaction(body);
    }

    Prepared prepare(const Sql& sql);
    template <class... A>
    Prepared prepared(const Sql& sql, const A&... values);
    std::int64_t execute(const std::string& sql);  // one-off statements (schema, transactions); returns changed rows
    template <class... A>
    std::int64_t run(const Sql& sql, const A&... values);  // returns changed rows
    template <class... A>
    std::optional<RowWrapper> queryRow(const Sql& sql, const A&... values);
    template <class... A>
    std::vector<RowWrapper> queryRows(const Sql& sql, const A&... values);
    // Whether the statement yields a row.
    template <class... A>
    bool exists(const Sql& sql, const A&... values);
    // The first column of the first row as an integer: absent without a row or for another kind.
    template <class... A>
    std::optional<std::int64_t> queryInt64(const Sql& sql, const A&... values);
    std::int64_t lastInsertRowId() const;
    // The used quota once the open transaction's changes are in and a revision of `oldSize` bytes
    // is replaced by `newSize`. Throws internalError on an overflow.
    std::int64_t quotaAfter(std::int64_t oldSize, std::int64_t newSize);
    // The stored data (or resource-fork) row of an item's revision; internalError when none.
    RowWrapper storedContentRow(ItemIdentifier item, std::int64_t revision, bool resourceFork);

    // The rank nextRank() gives next, for a statement that may not store it; none when the
    // counter cannot go on. takeRank() then takes it, as nextRank() would. [connMutex_]
    std::optional<std::int64_t> peekNextRank() const;
    void takeRank(std::int64_t rank);

    void beginTransaction();
    void commitTransaction();
    void rollbackTransaction();
    void afterCommit(std::function<void()> work);
    void afterRollback(std::function<void()> work);
    void addPendingQuota(std::int64_t delta);

    void notifyChange(ItemIdentifier item);
    void notifyAccounts();

    std::optional<RowWrapper> itemRow(ItemIdentifier item);      // any row by id
    std::optional<RowWrapper> liveItemRow(ItemIdentifier item);  // deleted = 0
    std::optional<RowWrapper> clashingItemRow(const std::string& name, ItemIdentifier folder,
                                              std::optional<ItemIdentifier> excluding);
    bool isClashing(const std::string& name, ItemIdentifier folder, std::optional<ItemIdentifier> excluding);
    std::string uniqueName(const std::string& name, ItemIdentifier folder, std::optional<ItemIdentifier> excluding);
    // Tombstones every live descendant of `item`, each after its own descendants (post-order), with
    // an explicit stack: a tree of any depth is walked without recursion.
    void removeChildren(ItemIdentifier item, std::vector<std::int64_t>& files, std::int64_t& removedBytes);
    void tombstone(ItemIdentifier item, ItemIdentifier parent, std::vector<std::int64_t>& files,
                   std::int64_t& removedBytes);
    std::filesystem::path contentFile(std::int64_t externalIdentifier) const;
    void writeContentFile(std::int64_t externalIdentifier, const Data& data) const;
    void deleteContentFiles(const std::vector<std::int64_t>& files);
    // The entries of rows of "items", assembled page-wise (a fixed number of statements).
    std::vector<Entry> entriesFromRows(const std::vector<RowWrapper>& rows);
    // The fields an entry takes from its own row.
    static Entry entryBase(const ExpressionSubscriptable& row);
    // Sizes, user info and child counts of entries made by entryBase, for all of them at once.
    void completeEntries(std::vector<Entry>& entries);
    Date now() const;

    std::optional<std::filesystem::path> location_;
    std::shared_ptr<StoreSettings> settings_;
    std::shared_ptr<platform::WallClock> clock_;
    platform::Logger& logger_;

    mutable std::recursive_mutex connMutex_;
    std::unique_ptr<SQLite::Database> conn_;              // guarded by connMutex_
    std::unique_ptr<StatementCache> statements_;          // guarded by connMutex_
    int transactionDepth_ = 0;                            // guarded by connMutex_
    PendingWork pending_;                                 // guarded by connMutex_

    mutable std::mutex rankMutex_;
    std::int64_t currentMaximumRank_ = 0;  // guarded by rankMutex_: the last rank handed out
    std::int64_t committedRank_ = 0;       // guarded by rankMutex_: the last rank committed

    mutable std::mutex quotaMutex_;
    std::int64_t usedQuota_ = 0;  // guarded by quotaMutex_

    // The live child counts of every folder, read in one pass over "items" (no index leads with
    // "parent"), and the state of the file they were read from: they hold while it is unchanged.
    struct ChildCountStamp {
        bool valid = false;
        unsigned int dataVersion = 0;
        std::int64_t changes = 0;
        friend bool operator==(const ChildCountStamp& a, const ChildCountStamp& b) {
            return a.valid && b.valid && a.dataVersion == b.dataVersion && a.changes == b.changes;
        }
    };
    struct ChildCounts {
        ChildCountStamp stamp;
        std::unordered_map<std::int64_t, std::int64_t> counts;
    };
    ChildCountStamp childCountStamp();
    std::optional<ChildCounts> childCounts_;  // guarded by connMutex_

    std::vector<std::unique_ptr<ListenerWrapper<ChangeListener>>> changeListeners_;
    std::vector<std::unique_ptr<ListenerWrapper<AccountListener>>> accountListeners_;
    std::optional<std::filesystem::path> contentLocation_;
};

}  // namespace itemstore
