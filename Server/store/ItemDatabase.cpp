// Opening the item database, its transactions, the rank counter and the used quota.
#include "Server/store/ItemDatabase.h"

#include "Server/store/ItemDatabaseInternal.h"
#include "platform/Clock.h"
#include "platform/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <set>
#include <system_error>

namespace fs = std::filesystem;
namespace itemstore {

namespace {

// Set by beginTransaction and cleared by commit or rollback. Each thread has its own copy, so
// inTransaction can compare it with the database's address without taking connMutex_.
thread_local const ItemDatabase* transactionOwner = nullptr;

constexpr Sql maxRankSql{"SELECT MAX(\"rank\") FROM \"items\""};
// The reserved rows are inserted with deleted = 1, so queries for live items pass over them. The
// id, the type and the rank are bound.
constexpr Sql insertReservedSql{
    "INSERT INTO \"items\" (\"id\", \"name\", \"parent\", \"type\", \"deleted\", \"rank\") "
    "VALUES (?, 'reserved', 0, ?, 1, ?)"};
// The join to "items" leaves out rows of tombstoned items, so their files count as not owned. The
// two bound values are the storage types whose bytes may lie in the contents folder.
constexpr Sql ownedContentFilesSql{
    "SELECT \"contents\".\"externalIdentifier\" FROM \"contents\" INNER JOIN \"items\" "
    "ON \"items\".\"id\" = \"contents\".\"id\" WHERE \"items\".\"deleted\" = 0 "
    "AND \"contents\".\"contentStorageType\" IN (?, ?)"};
constexpr Sql userVersionSql{"PRAGMA user_version"};
// The contentVersion condition counts an item's current revision only, not its conflict versions.
// SUM over no rows gives NULL, which queryInt64 reports as absent.
constexpr Sql totalContentSizeSql{
    "SELECT SUM(\"contents\".\"externalSize\") FROM \"items\" INNER JOIN \"contents\" "
    "ON \"items\".\"id\" = \"contents\".\"id\" AND \"items\".\"contentVersion\" = \"contents\".\"contentVersion\""};

// Creates the folders of `path` that are missing, each private to the user.
void createPrivateDirectories(const fs::path& path) {
    // Recursion ends at the first existing ancestor, or at the empty parent of a relative path.
    // With only /a present, /a/b/c makes /a/b first and then /a/b/c.
    if (path.empty() || fs::is_directory(path)) return;
    createPrivateDirectories(path.parent_path());
    // EEXIST is accepted because somebody else may create the folder between the check above and
    // this call.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "cannot create folder " + path.string());
}

// Makes sure the database file exists and is readable and writable by the user only.
void preparePrivateFile(const fs::path& path) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The mode
    // given here applies only to a file this call creates, hence the fchmod for one that already
    // exists.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    const int rc = ::fchmod(fd, 0600);
    // close may overwrite errno, so the fchmod error is kept first.
    const int saved = errno;
    ::close(fd);
    if (rc != 0) throw std::system_error(saved, std::generic_category(), "cannot protect " + path.string());
}

}  // namespace

std::int64_t ItemContent::size() const {
    if (const auto* d = data()) return static_cast<std::int64_t>(d->size());
    // The variant holds one of two kinds, so reference() is not null once data() has returned
    // null.
    return reference()->size;
}

// ---- statements -------------------------------------------------------------------------------

ItemDatabase::Prepared::Prepared(StatementCache* cache, const Sql& sql, std::unique_ptr<CachedStatement> statement)
    : cache_(cache), sql_(&sql), statement_(std::move(statement)) {}

// Taking the cache pointer out of the source makes its destructor do nothing, so the statement
// goes back to the cache once.
ItemDatabase::Prepared::Prepared(Prepared&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)), sql_(other.sql_), statement_(std::move(other.statement_)) {}

// The cache is guarded by connMutex_, which is not taken here: a Prepared has to be destroyed
// while its user still holds that lock.
ItemDatabase::Prepared::~Prepared() {
    if (cache_ && statement_) cache_->give(*sql_, std::move(statement_));
}

SQLite::Statement& ItemDatabase::Prepared::operator*() const { return statement_->statement; }
SQLite::Statement* ItemDatabase::Prepared::operator->() const { return &statement_->statement; }
const std::shared_ptr<const ColumnNames>& ItemDatabase::Prepared::names() const { return statement_->names; }

StoreError databaseError(const SQLite::Exception& error) {
    return StoreError(StoreError::Case::database, error.what(), error.getExtendedErrorCode());
}

// The lock covers only taking the statement from the cache. A caller that binds and steps it must
// hold connMutex_ itself for as long; the mutex is recursive, so locking again here is fine.
ItemDatabase::Prepared ItemDatabase::prepare(const Sql& sql) {
    std::lock_guard lock(connMutex_);
    return Prepared(statements_.get(), sql, translatingSqlite([&] { return statements_->take(sql); }));
}

std::int64_t ItemDatabase::execute(const std::string& sql) {
    std::lock_guard lock(connMutex_);
    return translatingSqlite([&] {
        conn_->exec(sql);
        return std::int64_t{conn_->getChanges()};
    });
}

// The value belongs to the connection, not to a statement. connMutex_ must be held from the insert
// until this call, or another thread's insert could be reported.
std::int64_t ItemDatabase::lastInsertRowId() const { return conn_->getLastInsertRowid(); }

// ---- opening ----------------------------------------------------------------------------------

ItemDatabase::ItemDatabase(std::optional<fs::path> location, ChangeListener changeListener,
                           AccountListener accountListener, Options options)
    : location_(std::move(location)),
      settings_(options.settings ? std::move(options.settings) : std::make_shared<FixedStoreSettings>()),
      clock_(options.clock ? std::move(options.clock) : platform::systemWallClock()),
      logger_(platform::Log::logger("db")) {
    changeListeners_.push_back(std::make_unique<ListenerWrapper<ChangeListener>>(std::move(changeListener)));
    accountListeners_.push_back(std::make_unique<ListenerWrapper<AccountListener>>(std::move(accountListener)));
    translatingSqlite([&] { open(); });
}

ItemDatabase::~ItemDatabase() {
    std::lock_guard lock(connMutex_);
    // Prepared statements belong to the connection, so the cache goes before the connection
    // closes.
    statements_.reset();
    conn_.reset();
}

// Steps depend on each other: the version decides on a rebuild, the tables must exist before the
// indexes and the orphan search, and the quota and rank counters are read last from what is then
// stored.
void ItemDatabase::open() {
    std::lock_guard lock(connMutex_);
    // Serialized threading mode; no URI handling: the path is taken as it is, so "?" or "%" in it
    // mean nothing special.
    const int flags = SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX;
    if (!location_) {
        conn_ = std::make_unique<SQLite::Database>(std::string(), flags);
    } else {
        // Made absolute so that a later change of the working directory cannot move the content
        // files away from the database.
        const fs::path path = fs::absolute(*location_);
        location_ = path;
        // Left unset when contents are stored inline or there is no location; the folder steps
        // below and deleteContentFiles test for that.
        if (!settings_->contentStoredInline()) contentLocation_ = path.parent_path() / "contents";
        createPrivateDirectories(path.parent_path());
        // SQLite then opens a file that already has private permissions instead of creating one
        // with its own default mode.
        preparePrivateFile(path);
        conn_ = std::make_unique<SQLite::Database>(path.string(), flags);
    }
    statements_ = std::make_unique<StatementCache>(*conn_);

    const std::int64_t found = userVersion();
    // Any difference counts, older or newer: both 37 and 39 lead to a rebuild when dbVersion is
    // 38. A new file reports 0 and takes the same path.
    const bool rebuild = found != dbVersion;
    if (rebuild) {
        if (found == 0)
            logger_.info("new database, creating version %ld", dbVersion);
        else
            logger_.error("db version changed (%ld to %ld), dropping every table including the account", found,
                          dbVersion);
        for (const auto& sql : schema::dropStatements()) {
            // Each drop is tried separately, so one failure is logged and the remaining tables are
            // still dropped.
            try {
                execute(sql);
            } catch (const std::exception& error) {
                logger_.error("dropping failed: %@", error);
            }
        }
        statements_->clear();
        if (contentLocation_) {
            // Only a folder this store made (it holds the marker) is deleted.
            std::error_code ec;
            // With the error_code form, a folder that cannot be examined counts as unmarked and is
            // kept, rather than ending the open with an exception.
            if (fs::exists(*contentLocation_ / contentsMarkerName, ec)) {
                fs::remove_all(*contentLocation_, ec);
                if (ec) logger_.error("failed to delete the old contents folder: %@", ec);
            }
        }
        createSchema();
    }
    // These run at every open, not just after a rebuild, so the statements have to accept indexes
    // that already exist.
    for (const auto& sql : schema::createIndexStatements()) execute(sql);
    if (contentLocation_) {
        // The folder must exist before the orphan search walks it; after a rebuild that deleted
        // it, this makes it again with its marker.
        prepareContentFolder(rebuild);
        removeOrphanedContentFiles();
    }

    const std::int64_t total = totalContentSize();
    {
        std::lock_guard quotaLock(quotaMutex_);
        usedQuota_ = total;
    }
    // Both counters resume from the highest stored rank. A new database has just given ranks 1 to
    // 10 to its reserved rows, so this reads 10 and the next change gets 11.
    const std::int64_t rank = queryInt64(maxRankSql).value_or(0);
    std::lock_guard rankLock(rankMutex_);
    currentMaximumRank_ = rank;
    committedRank_ = rank;
}

void ItemDatabase::createSchema() {
    for (const auto& sql : schema::createTableStatements()) execute(sql);
    setUserVersion(dbVersion);
    transaction([&] {
        // Fills ids 0 to 9. The single transaction makes the ten rows and their ranks appear
        // together or not at all.
        for (std::int64_t id = 0; id < reservedItemCount; ++id) {
            run(insertReservedSql, id, EntryType::file, nextRank());
        }
    });
}

void ItemDatabase::removeOrphanedContentFiles() {
    std::set<std::int64_t> owned;
    for (const auto& row : queryRows(ownedContentFilesSql, DomainService::ContentStorageType::inline_(),
                                     DomainService::ContentStorageType::resourceFork()))
        owned.insert(row.get(schema::contents::externalIdentifier));
    std::size_t removed = 0;
    std::error_code ec;
    // The error_code forms keep a folder error from throwing: the walk stops, the error is logged
    // below, and opening goes on.
    for (fs::directory_iterator it(*contentLocation_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::int64_t number = 0;
        auto [last, failed] = std::from_chars(name.data(), name.data() + name.size(), number);
        // Only names that are a number from start to end are considered. "12" passes, "12.tmp"
        // stops before its end, and the marker file fails at its first character, so foreign files
        // and the marker stay.
        if (failed != std::errc() || last != name.data() + name.size() || name.front() == '+') continue;
        if (owned.count(number) > 0) continue;
        std::error_code removal;
        // remove returns true only when it deleted something, so a file already gone is neither
        // counted nor logged.
        if (fs::remove(it->path(), removal)) ++removed;
        if (removal) logger_.error("failed to remove contents of item %lld: %@", static_cast<long long>(number), removal);
    }
    if (ec) logger_.error("cannot look through the contents folder: %@", ec);
    if (removed > 0) logger_.info("removed %lu content files that no item holds", static_cast<unsigned long>(removed));
}

void ItemDatabase::prepareContentFolder(bool) {
    const fs::path& folder = *contentLocation_;
    // An existing folder is used as it is and gets no marker, so a later rebuild will not delete a
    // folder the store did not create.
    if (fs::is_directory(folder)) return;
    createPrivateDirectories(folder);
    // The marker tells a later schema change that this folder is the store's own.
    const fs::path marker = folder / contentsMarkerName;
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + marker.string());
    ::close(fd);
}

std::int64_t ItemDatabase::userVersion() {
    return queryInt64(userVersionSql).value_or(0);
}

void ItemDatabase::setUserVersion(std::int64_t version) { execute("PRAGMA user_version = " + std::to_string(version)); }

// ---- transactions -----------------------------------------------------------------------------

bool ItemDatabase::inTransaction() const { return transactionOwner == this; }

void ItemDatabase::requireTransaction() const {
    if (!inTransaction()) throw std::logic_error("this change of the item database must run inside a transaction");
}

void ItemDatabase::beginTransaction() {
    // Other threads wait at connMutex_, but the recursive mutex lets the owning thread get here
    // again. Throwing before anything changes leaves the outer transaction intact.
    if (transactionDepth_ > 0) throw std::logic_error("item database transactions do not nest");
    // The state is set only after BEGIN succeeds. If it throws, depth stays 0 and no rollback is
    // needed.
    execute("BEGIN DEFERRED TRANSACTION");
    transactionDepth_ = 1;
    transactionOwner = this;
    pending_ = PendingWork{};
}

void ItemDatabase::commitTransaction() {
    // If COMMIT throws, the state below is untouched and transaction() goes on to
    // rollbackTransaction, which resets it.
    execute("COMMIT TRANSACTION");
    transactionDepth_ = 0;
    transactionOwner = nullptr;
    {
        std::lock_guard rankLock(rankMutex_);
        // Publishes the ranks taken inside. If 10 was committed and the change took 11 and 12,
        // currentRank answers 10 until this line and 12 afterwards.
        committedRank_ = currentMaximumRank_;
    }
    // The list is moved out and the depth is already 0, so work that calls afterCommit runs at
    // once, and work that opens a transaction cannot disturb the loop.
    PendingWork done = std::exchange(pending_, PendingWork{});
    // Still under the connection lock: no other change can reuse a content file's number before the
    // files of this change are gone.
    for (auto& work : done.afterCommit) {
        // The change is already committed. An error passed on from here would reach the catch in
        // transaction() and be treated as a failed change, so it is only logged.
        try {
            work();
        } catch (const std::exception& error) {
            logger_.error("❌ work after commit failed: %@", error);
        }
    }
}

void ItemDatabase::rollbackTransaction() {
    try {
        execute("ROLLBACK TRANSACTION");
    } catch (const std::exception& error) {
        // A failed COMMIT may already have ended the transaction.
        logger_.debug("rollback: %@", error);
    }
    transactionDepth_ = 0;
    transactionOwner = nullptr;
    {
        // The ranks this transaction took were never committed: the next change takes them again,
        // and none of them was ever answered.
        std::lock_guard rankLock(rankMutex_);
        // With 10 committed and 12 handed out, the counter returns to 10 and the next change gets
        // 11 again.
        currentMaximumRank_ = committedRank_;
    }
    // The pending quota change and the commit work are discarded along with the transaction; only
    // the rollback work runs.
    PendingWork undone = std::exchange(pending_, PendingWork{});
    for (auto& work : undone.afterRollback) {
        try {
            work();
        } catch (const std::exception& error) {
            logger_.error("❌ work after rollback failed: %@", error);
        }
    }
}

// Outside a transaction the work runs immediately under the lock, and its exceptions reach the
// caller instead of being logged.
void ItemDatabase::afterCommit(std::function<void()> work) {
    std::lock_guard lock(connMutex_);
    if (transactionDepth_ > 0)
        pending_.afterCommit.push_back(std::move(work));
    else
        work();
}

void ItemDatabase::afterRollback(std::function<void()> work) {
    std::lock_guard lock(connMutex_);
    // Outside a transaction there is nothing to undo, so the work is dropped without running.
    if (transactionDepth_ > 0) pending_.afterRollback.push_back(std::move(work));
}

void ItemDatabase::addPendingQuota(std::int64_t delta) {
    std::lock_guard lock(connMutex_);
    // Recorded only for projections within the open transaction; usedQuota_ is not changed here.
    if (transactionDepth_ > 0) pending_.quotaDelta += delta;
}

// ---- ranks and quota --------------------------------------------------------------------------

std::int64_t ItemDatabase::nextRank() {
    // Taken before rankMutex_, in the class's lock order. It also makes other threads wait while a
    // transaction is open, so the ranks of two changes never interleave.
    std::lock_guard connLock(connMutex_);
    std::lock_guard lock(rankMutex_);
    // Tested before the increment, because signed overflow is undefined behaviour.
    if (currentMaximumRank_ == std::numeric_limits<std::int64_t>::max())
        throw CommonError::internalError();  // the change order cannot go on
    ++currentMaximumRank_;
    // Without a transaction no commit will follow to publish the rank, so it counts as committed
    // here.
    if (transactionDepth_ == 0) committedRank_ = currentMaximumRank_;
    return currentMaximumRank_;
}

// Reserves nothing: the answer holds only while the caller keeps connMutex_ until takeRank.
std::optional<std::int64_t> ItemDatabase::peekNextRank() const {
    std::lock_guard lock(rankMutex_);
    if (currentMaximumRank_ == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
    return currentMaximumRank_ + 1;
}

void ItemDatabase::takeRank(std::int64_t rank) {
    // The connection lock is held since the rank was looked at: no other rank was taken meanwhile.
    if (nextRank() != rank) throw std::logic_error("a rank was taken between its look and its use");
}

// Needs only rankMutex_, so it does not wait for an open transaction on another thread and does
// not show that transaction's ranks.
std::int64_t ItemDatabase::currentRank() {
    std::lock_guard lock(rankMutex_);
    return committedRank_;
}

std::int64_t ItemDatabase::currentMaximumRank() const {
    std::lock_guard lock(rankMutex_);
    return currentMaximumRank_;
}

std::int64_t ItemDatabase::usedQuota() const {
    std::lock_guard lock(quotaMutex_);
    return usedQuota_;
}

std::int64_t ItemDatabase::totalContentSize() {
    const std::optional<std::int64_t> total = queryInt64(totalContentSizeSql);
    if (!total) {
        // No item has stored content yet (every new database): nothing is wrong.
        logger_.info("no stored contents yet, used quota 0");
        return 0;
    }
    return *total;
}

// ---- listeners --------------------------------------------------------------------------------

void ItemDatabase::notifyChange(ItemIdentifier item) {
    for (const auto& wrapper : changeListeners_)
        if (wrapper->listener) wrapper->listener(item);
}

// The list is read once and handed to every listener. If reading fails, the error is logged and no
// listener is called, so the account change itself does not fail.
void ItemDatabase::notifyAccounts() {
    std::vector<AccountService::Account> accounts;
    try {
        accounts = allAccounts();
    } catch (const std::exception& error) {
        logger_.error("accounts changed, but fetching list of new accounts failed: %@", error);
        return;
    }
    for (const auto& wrapper : accountListeners_)
        if (wrapper->listener) wrapper->listener(accounts);
}

ItemDatabase::Date ItemDatabase::now() const { return Date::fromTimePoint(clock_->now()); }

// ---- content files ----------------------------------------------------------------------------

fs::path ItemDatabase::contentFile(std::int64_t externalIdentifier) const {
    // Must be called only when contentLocation_ is set, since the optional is dereferenced without
    // a test.
    return *contentLocation_ / std::to_string(externalIdentifier);
}

void ItemDatabase::writeContentFile(std::int64_t externalIdentifier, const Data& data) const {
    const fs::path path = contentFile(externalIdentifier);
    // O_TRUNC replaces whatever an earlier file of the same number held.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
    std::size_t written = 0;
    while (written < data.bytes.size()) {
        // write may accept fewer bytes than asked. If 4 of 10 are taken, the next round writes the
        // remaining 6 from offset 4.
        const ssize_t n = ::write(fd, data.bytes.data() + written, data.bytes.size() - written);
        if (n < 0) {
            // A signal interrupted the call before any byte was written, so the same range is
            // tried again.
            if (errno == EINTR) continue;
            const int saved = errno;
            ::close(fd);
            throw std::system_error(saved, std::generic_category(), "cannot write " + path.string());
        }
        written += static_cast<std::size_t>(n);
    }
    // The bytes and the file's name are on disk before the row that names them is committed: a
    // power loss never leaves a committed row with a missing or short file.
    if (::fsync(fd) != 0) {
        const int saved = errno;
        ::close(fd);
        throw std::system_error(saved, std::generic_category(), "cannot write " + path.string());
    }
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
    // Syncing a file does not make its folder entry durable, so the folder is opened and synced as
    // well.
    const int folder = ::open(contentLocation_->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) throw std::system_error(errno, std::generic_category(), "cannot sync " + contentLocation_->string());
    const int synced = ::fsync(folder);
    const int saved = errno;
    ::close(folder);
    if (synced != 0) throw std::system_error(saved, std::generic_category(), "cannot sync " + contentLocation_->string());
}

void ItemDatabase::deleteContentFiles(const std::vector<std::int64_t>& files) {
    if (!contentLocation_) return;
    for (std::int64_t number : files) {
        std::error_code ec;
        // A file that is already missing is not an error. One that cannot be removed is only
        // logged; removeOrphanedContentFiles tries again at the next open if no live item's row
        // owns it.
        fs::remove(contentFile(number), ec);
        if (ec) logger_.error("failed to remove contents of item %lld: %@", number, ec);
    }
}

}  // namespace itemstore
