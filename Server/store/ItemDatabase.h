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

namespace itemstore {
struct Sql;
}  // namespace itemstore

namespace platform {
class Logger;
class WallClock;
}  // namespace platform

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

// A byte range of a content read: `length` -1 means "to the end".
struct ByteRange {
    std::int64_t offset = 0;
    std::int64_t length = -1;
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

    // Opens (and creates or rebuilds) the database. Without a location the database is private and
    // temporary and contents are kept in its rows. Throws SQLite's error or the file system's error.
    ItemDatabase(std::optional<std::filesystem::path> location, ChangeListener changeListener,
                 AccountListener accountListener, Options options = {});
    ~ItemDatabase();
    ItemDatabase(const ItemDatabase&) = delete;
    ItemDatabase& operator=(const ItemDatabase&) = delete;

    // ---- connection and transactions ----

    // Runs `body` between BEGIN DEFERRED TRANSACTION and COMMIT TRANSACTION and returns its value.
    // On an error: ROLLBACK TRANSACTION and the error passes on. Transactions do not nest.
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

    AccountService::Account account(const std::string& accountIdentifier);
    std::vector<AccountService::Account> allAccounts();
    Entry setAccountRoot(const std::string& accountIdentifier, const std::string& displayName,
                         std::optional<ItemIdentifier> root);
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

    std::vector<Entry> allRoots();
    std::vector<DomainService::ConflictVersion> conflictVersions(ItemIdentifier item);
    // A `limit` below 1 means the default page size.
    ChildPage childItems(ItemIdentifier folder, std::int64_t after, bool recursive, std::int64_t limit);
    ChangePage changedItems(ItemIdentifier folder, std::int64_t since, bool recursive, std::int64_t limit);
    std::int64_t itemCount();
    // The item and all its ancestors up to the root, each once, in ascending identifier order.
    std::vector<RowWrapper> ancestorRows(ItemIdentifier item);
    NameClashPolicy collisionOutcome(const Entry& existing, EntryType type, bool forUpdate);
    void touch(const std::vector<ItemIdentifier>& items, bool notifyParents);
    // The next rank. Outside a transaction it counts as committed at once; inside one it is given
    // back if the transaction rolls back.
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

    void pingLock(ItemIdentifier item, std::int64_t enumerationIndex, const std::string& owner);
    void removeLocks(ItemIdentifier item, std::optional<std::int64_t> enumerationIndex, bool all);
    std::vector<DomainService::Lock> allLocks();
    // Releases the locks whose lease ended before `now`; returns the next expiry, if any.
    std::optional<Date> expireLocks(Date now);
    void checkSimulatedError(ItemIdentifier item, AccessType access);
    std::map<ItemIdentifier, std::map<AccessType, DomainService::SimulatedError>> simulatedErrors();
    void setSimulatedError(const std::optional<DomainService::SimulatedError>& error, ItemIdentifier item,
                           AccessType access);
    void storePushToken(const std::string& token, const std::string& topic);

    // ---- removal and conflict resolution ----

    void removeItem(ItemIdentifier item, Version baseVersion, bool force, bool recursive, bool ownTransaction);
    // A transaction body (one of its own when called outside a transaction).
    void resolveConflictVersions(ItemIdentifier item, Version baseVersion, const std::vector<std::int64_t>& keeping);

    // ---- creation and updates (transaction bodies; one of their own when called outside one) ----

    std::pair<ItemIdentifier, Version> createItem(const std::string& name, ItemIdentifier parent, EntryType type,
                                                  const EntryMetadata& metadata, NameClashPolicy onClash);
    Entry updateItem(ItemIdentifier item, Version baseVersion, const std::optional<std::string>& name,
                     std::optional<ItemIdentifier> parent, NameClashPolicy onClash,
                     const std::optional<Data>& thumbnail, const std::optional<EntryMetadata>& metadata);
    std::string uniqueName(const std::string& name, ItemIdentifier folder);
    // The item's ancestors (not the item itself unless it is its own ancestor), ascending by id.
    std::vector<RowWrapper> parentChainRows(ItemIdentifier item);
    Entry entry(ItemIdentifier item);
    std::optional<Entry> entry(const std::string& name, ItemIdentifier folder);

    // ---- contents ----

    // A transaction body (one of its own when called outside a transaction).
    Entry replaceContents(ItemIdentifier item, std::int64_t baseContentVersion, const ItemContent& content,
                          bool resourceFork, const std::string& originatorName, bool keepOthersAsConflicts);
    std::int64_t projectedUsedQuota(ItemIdentifier item, std::int64_t contentVersion, std::int64_t newSize);
    Data contents(ItemIdentifier item, std::int64_t revision, std::optional<ByteRange> range = std::nullopt);
    Data resourceForkContents(ItemIdentifier item, std::int64_t revision);
    DomainService::ContentStorageType contentStorageType(ItemIdentifier item, std::int64_t revision);
    Data thumbnail(ItemIdentifier item);
    bool hasResourceFork(ItemIdentifier item);

    // ---- rows to values ----

    // Assembles an entry from a row of "items" with what belongs to it.
    Entry entryFromRow(const ExpressionSubscriptable& row);
    static DomainService::ConflictVersion conflictVersionFromRow(const ExpressionSubscriptable& row);
    // The bytes of one row of "contents", optionally a range of them. An offset past the end gives
    // no bytes; a negative offset or a negative length other than -1 is invalidParameters.
    Data contentsFromRow(const ExpressionSubscriptable& row, std::optional<ByteRange> range = std::nullopt);

private:
    friend class ItemDatabaseTestAccess;

    struct CachedStatement;
    class StatementCache;
    // A prepared statement on loan from the cache; returned (reset, bindings cleared) when destroyed.
    class Prepared {
    public:
        Prepared(StatementCache* cache, const itemstore::Sql& sql, std::unique_ptr<CachedStatement> statement);
        Prepared(Prepared&&) noexcept;
        Prepared& operator=(Prepared&&) = delete;
        ~Prepared();
        SQLite::Statement& operator*() const;
        SQLite::Statement* operator->() const;
        // The statement's column names, computed when it was prepared.
        const std::shared_ptr<const ColumnNames>& names() const;

    private:
        StatementCache* cache_;
        const itemstore::Sql* sql_;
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

    Prepared prepare(const itemstore::Sql& sql);
    template <class... A>
    Prepared prepared(const itemstore::Sql& sql, const A&... values);
    std::int64_t execute(const std::string& sql);  // one-off statements (schema, transactions); returns changed rows
    template <class... A>
    std::int64_t run(const itemstore::Sql& sql, const A&... values);  // returns changed rows
    template <class... A>
    std::optional<RowWrapper> queryRow(const itemstore::Sql& sql, const A&... values);
    template <class... A>
    std::vector<RowWrapper> queryRows(const itemstore::Sql& sql, const A&... values);
    // Whether the statement yields a row.
    template <class... A>
    bool exists(const itemstore::Sql& sql, const A&... values);
    // The first column of the first row as an integer: absent without a row or for another kind.
    template <class... A>
    std::optional<std::int64_t> queryInt64(const itemstore::Sql& sql, const A&... values);
    std::int64_t lastInsertRowId() const;
    // The stored data (or resource-fork) row of an item's revision; internalError when none.
    RowWrapper storedContentRow(ItemIdentifier item, std::int64_t revision, bool resourceFork);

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
