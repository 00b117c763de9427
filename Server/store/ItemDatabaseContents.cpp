// Item contents: replacing an item's content with a new revision, and the reads of revisions,
// resource forks, storage types and thumbnails.
#include "Server/store/ItemDatabase.h"

#include "Server/store/ItemDatabaseInternal.h"
#include "platform/Log.h"

namespace itemstore {

using DomainService::ContentStorageType;
namespace items = schema::items;
namespace contents = schema::contents;

namespace {

std::int64_t checkedAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) throw CommonError::internalError();
    return sum;
}

constexpr Sql revisionSizeSql{
    "SELECT \"externalSize\" FROM \"contents\" WHERE \"id\" = ? AND \"contentVersion\" = ? "
    "ORDER BY \"externalIdentifier\" LIMIT 1"};
// What a replacement reads of a live item before it writes, in one statement: its row (the columns
// an entry is made of), the size of its content version V's first contents row, and among its
// contents rows (?2 is the resource fork's storage type) the data rows a new revision may
// supersede, those of them already at V + 1 and its conflict versions; then the owner of its first
// lock (the lock table has no index by item: its rows are sorted only when the item has one). No
// row when the item is not live.
constexpr Sql replacementStateSql{
    "SELECT " ORVALE_ENTRY_COLUMNS ", "
    "(SELECT \"externalSize\" FROM \"contents\" WHERE \"id\" = i.\"id\" AND \"contentVersion\" = i.\"contentVersion\" "
    "ORDER BY \"externalIdentifier\" LIMIT 1), "
    "(SELECT COUNT(*) FROM \"contents\" WHERE \"id\" = i.\"id\" AND \"conflict\" = 0 AND \"contentStorageType\" != ?2), "
    "(SELECT COUNT(*) FROM \"contents\" WHERE \"id\" = i.\"id\" AND \"conflict\" = 0 AND \"contentStorageType\" != ?2 "
    "AND \"contentVersion\" = i.\"contentVersion\" + 1), "
    "(SELECT COUNT(*) FROM \"contents\" WHERE \"id\" = i.\"id\" AND \"conflict\" != 0), "
    "CASE WHEN EXISTS (SELECT 1 FROM \"unlock\" WHERE \"id\" = i.\"id\") THEN "
    "(SELECT \"owner\" FROM \"unlock\" WHERE \"id\" = i.\"id\" ORDER BY \"expiry\" ASC, rowid LIMIT 1) END "
    "FROM \"items\" AS i WHERE \"id\" = ?1 AND \"deleted\" = 0"};
enum ReplacementStateColumn { revisionSizeColumn = 10, dataRowsColumn, dataRowsAtNextColumn, conflictsColumn, lockOwnerColumn };
constexpr Sql insertContentSql{
    "INSERT INTO \"contents\" (\"id\", \"contentStorageType\", \"contentVersion\", \"contents\", "
    "\"originatorName\", \"date\", \"baseVersion\", \"externalSize\") VALUES (?, ?, ?, ?, ?, ?, ?, ?)"};
constexpr Sql markResourceForkSql{
    "UPDATE \"items\" SET \"resourceFork\" = 1 WHERE \"id\" = ? RETURNING " ORVALE_ENTRY_COLUMNS};
// A new data revision; `thumbnail` is the item's own when the old revisions stay as conflicts, and
// cleared when they go.
// The same, for a caller that has the row already: nothing comes back.
constexpr Sql newDataRevisionQuietlySql{
    "UPDATE \"items\" SET \"contentVersion\" = ?, \"rank\" = ?, \"thumbnail\" = ? WHERE \"id\" = ?"};
constexpr Sql newDataRevisionSql{
    "UPDATE \"items\" SET \"contentVersion\" = ?, \"rank\" = ?, \"thumbnail\" = COALESCE(?, \"thumbnail\") "
    "WHERE \"id\" = ? RETURNING " ORVALE_ENTRY_COLUMNS};
constexpr Sql othersToConflictsSql{
    "UPDATE \"contents\" SET \"conflict\" = 1 WHERE \"id\" = ? AND \"contentVersion\" != ? "
    "AND \"contentStorageType\" != ?"};
#define ORVALE_SUPERSEDED_DATA \
    "\"id\" = ? AND \"conflict\" = 0 AND \"contentVersion\" != ? AND \"contentStorageType\" != ?"
#define ORVALE_SUPERSEDED_FORK \
    "\"id\" = ? AND \"conflict\" = 0 AND \"contentVersion\" != ? AND \"contentStorageType\" = ?"
constexpr Sql supersededDataSql{
    "SELECT \"externalIdentifier\", \"contentStorageType\" FROM \"contents\" WHERE " ORVALE_SUPERSEDED_DATA};
constexpr Sql supersededForkSql{
    "SELECT \"externalIdentifier\", \"contentStorageType\" FROM \"contents\" WHERE " ORVALE_SUPERSEDED_FORK};
constexpr Sql dropSupersededDataSql{"DELETE FROM \"contents\" WHERE " ORVALE_SUPERSEDED_DATA};
constexpr Sql dropSupersededForkSql{"DELETE FROM \"contents\" WHERE " ORVALE_SUPERSEDED_FORK};
#undef ORVALE_SUPERSEDED_DATA
#undef ORVALE_SUPERSEDED_FORK
constexpr Sql storedDataRowSql{
    "SELECT * FROM \"contents\" WHERE \"id\" = ? AND \"contentVersion\" = ? AND \"contentStorageType\" != ? "
    "ORDER BY \"externalIdentifier\" LIMIT 1"};
constexpr Sql storedForkRowSql{
    "SELECT * FROM \"contents\" WHERE \"id\" = ? AND \"contentVersion\" = ? AND \"contentStorageType\" = ? "
    "ORDER BY \"externalIdentifier\" LIMIT 1"};
constexpr Sql storageTypeSql{
    "SELECT \"contentStorageType\" FROM \"contents\" WHERE \"id\" = ? AND \"contentVersion\" = ? "
    "AND \"contentStorageType\" != ? ORDER BY \"externalIdentifier\" LIMIT 1"};
constexpr Sql thumbnailSql{"SELECT \"thumbnail\" FROM \"items\" WHERE \"id\" = ? AND \"deleted\" = 0"};
constexpr Sql resourceForkFlagSql{"SELECT \"resourceFork\" FROM \"items\" WHERE \"id\" = ? AND \"deleted\" = 0"};

}  // namespace

std::int64_t ItemDatabase::projectedUsedQuota(ItemIdentifier item, std::int64_t contentVersion, std::int64_t newSize) {
    std::lock_guard lock(connMutex_);
    auto row = queryRow(revisionSizeSql, item, contentVersion);
    return quotaAfter(row ? row->get(contents::externalSize) : 0, newSize);
}

std::int64_t ItemDatabase::quotaAfter(std::int64_t oldSize, std::int64_t newSize) {
    // The quota as it will be once the open transaction's earlier changes are committed.
    const std::int64_t used = checkedAdd(usedQuota(), transactionDepth_ > 0 ? pending_.quotaDelta : 0);
    std::int64_t delta;
    if (__builtin_sub_overflow(newSize, oldSize, &delta)) throw CommonError::internalError();
    return checkedAdd(delta, used);
}

ItemDatabase::Entry ItemDatabase::replaceContents(ItemIdentifier item, std::int64_t baseContentVersion,
                                                  const ItemContent& content, Fork fork,
                                                  const std::string& originatorName, OtherRevisions others) {
    std::lock_guard lock(connMutex_);
    requireTransaction();
    const bool resourceFork = fork == Fork::resourceFork;
    const bool keepOthersAsConflicts = others == OtherRevisions::keptAsConflicts;
    const Blob& resourceForkType = resourceForkStoredForm();

    // What the checks and the new entry need of the item and its contents rows, read at once.
    struct State {
        RowWrapper row;
        std::int64_t revisionSize = 0;    // of V's first row, 0 without one
        std::int64_t dataRows = 0;        // non-conflict rows that are not the resource fork
        std::int64_t dataRowsAtNext = 0;  // ... of them already at V + 1
        std::int64_t conflicts = 0;
        std::optional<std::string> lockOwner;
    };
    const auto state = [&]() -> std::optional<State> {
        Prepared statement = prepared(replacementStateSql, item, resourceForkType);
        return translatingSqlite([&]() -> std::optional<State> {
            if (!statement->executeStep()) return std::nullopt;
            State read{RowWrapper::fromStatement(*statement, statement.names())};
            read.revisionSize = statement->getColumn(revisionSizeColumn).getInt64();  // 0 for NULL
            read.dataRows = statement->getColumn(dataRowsColumn).getInt64();
            read.dataRowsAtNext = statement->getColumn(dataRowsAtNextColumn).getInt64();
            read.conflicts = statement->getColumn(conflictsColumn).getInt64();
            if (const SQLite::Column owner = statement->getColumn(lockOwnerColumn); !owner.isNull())
                read.lockOwner = std::string(static_cast<const char*>(owner.getBlob()),
                                             static_cast<std::size_t>(owner.getBytes()));
            return read;
        });
    }();
    if (!state) throw CommonError::notFound(item);
    const std::int64_t v = state->row.get(items::contentVersion);
    if (v != baseContentVersion) throw CommonError::wrongRevision(entryFromRow(state->row));

    const std::int64_t newSize = content.size();
    // A chunk-store size comes from the request; a negative one would lower the used quota.
    if (newSize < 0) throw CommonError::invalidParameters();
    const std::int64_t before = checkedAdd(usedQuota(), transactionDepth_ > 0 ? pending_.quotaDelta : 0);
    const std::int64_t projected = quotaAfter(state->revisionSize, newSize);
    if (auto quota = settings_->accountQuota(); quota && *quota < projected) throw CommonError::insufficientQuota();

    // Only a change of the data gives the item a new rank; a rank taken and stored nowhere would
    // be answered as a change that no listing ever shows.
    const std::int64_t rank = resourceFork ? 0 : nextRank();
    const std::int64_t n = checkedAdd(v, 1);

    const ContentStorageType storage = resourceFork ? ContentStorageType::resourceFork()
                                       : content.reference()
                                           ? ContentStorageType::inChunkStore(*content.reference())
                                           : ContentStorageType::inline_();
    const bool bytesInRow = content.data() && !contentLocation_;
    run(insertContentSql, item, storage, resourceFork ? v : n, bytesInRow ? content.data()->bytes : Blob{},
        originatorName, now(), baseContentVersion, newSize);
    const std::int64_t externalIdentifier = lastInsertRowId();

    if (content.data() && contentLocation_) {
        // No committed row has this number, so a rollback removes the file again.
        afterRollback([this, externalIdentifier] { deleteContentFiles({externalIdentifier}); });
        writeContentFile(externalIdentifier, *content.data());
    }

    // A file's new data that replaces the old revisions becomes its only data row: its entry is
    // known without reading anything again. Every other change reads back the row it wrote.
    const bool knownEntry = !resourceFork && !keepOthersAsConflicts && state->row.get(items::type) == EntryType::file &&
                            state->dataRowsAtNext == 0;
    // A new data revision that replaces the old ones clears the thumbnail too, which showed the
    // old data.
    const std::optional<Data> clearedThumbnail =
        keepOthersAsConflicts ? std::nullopt : std::optional<Data>(Data{});
    std::optional<RowWrapper> updated;
    if (knownEntry) {
        if (run(newDataRevisionQuietlySql, n, rank, Data{}, item) != 1) throw CommonError::internalError();
    } else {
        updated = resourceFork ? queryRow(markResourceForkSql, item)
                               : queryRow(newDataRevisionSql, n, rank, clearedThumbnail, item);
        if (!updated) throw CommonError::internalError();
    }

    // The used quota follows the change when it commits; a rollback leaves it as it was.
    const std::int64_t delta = projected - before;
    addPendingQuota(delta);
    afterCommit([this, delta] {
        std::lock_guard quotaLock(quotaMutex_);
        usedQuota_ += delta;
    });

    if (keepOthersAsConflicts) {
        run(othersToConflictsSql, item, n, resourceForkType);
    } else if (resourceFork || state->dataRows > 0) {
        // An item whose data had no revision yet (a new file) has nothing to supersede.
        const std::int64_t keptVersion = resourceFork ? v : n;
        std::vector<std::int64_t> files;
        if (contentLocation_)
            for (const auto& old :
                 queryRows(resourceFork ? supersededForkSql : supersededDataSql, item, keptVersion, resourceForkType)) {
                const auto kind = old.get(contents::contentStorageType).kind();
                if (kind == ContentStorageType::Kind::inline_ || kind == ContentStorageType::Kind::resourceFork)
                    files.push_back(old.get(contents::externalIdentifier));
            }
        run(resourceFork ? dropSupersededForkSql : dropSupersededDataSql, item, keptVersion, resourceForkType);
        // The superseded bytes stay on disk until the new revision is committed.
        if (!files.empty()) afterCommit([this, files = std::move(files)] { deleteContentFiles(files); });
    }

    notifyChange(state->row.get(items::parent));
    if (!knownEntry) return entryFromRow(*updated);
    // Its conflict versions and its lock are as they were read before the change.
    Entry entry = entryBase(state->row);
    entry.version.content = n;
    entry.size = newSize;
    entry.userInfo = storeUserInfo(state->conflicts, originatorName, std::nullopt, state->lockOwner, std::nullopt,
                                   std::nullopt);
    return entry;
}

namespace {

void logMissingRevision(platform::Logger& logger, const char* what, const DomainService::ItemIdentifier& item,
                        std::int64_t revision) {
    logger.fault(std::string("Could not find ") + what +
                     " for contentRevKey, identifier == %s, revision == %lld, contentStorageTypeKey != .resourceFork",
                 item.description(), revision);
}

}  // namespace

RowWrapper ItemDatabase::storedContentRow(ItemIdentifier item, std::int64_t revision, bool resourceFork) {
    auto row = queryRow(resourceFork ? storedForkRowSql : storedDataRowSql, item, revision, resourceForkStoredForm());
    if (!row) {
        logMissingRevision(logger_, "data", item, revision);
        throw CommonError::internalError();
    }
    return std::move(*row);
}

ItemDatabase::Data ItemDatabase::contents(ItemIdentifier item, std::int64_t revision,
                                          std::optional<DomainService::ByteRange> range) {
    std::lock_guard lock(connMutex_);
    return contentsFromRow(storedContentRow(item, revision, false), range);
}

ItemDatabase::Data ItemDatabase::resourceForkContents(ItemIdentifier item, std::int64_t revision) {
    std::lock_guard lock(connMutex_);
    if (!hasResourceFork(item)) return Data{};
    return contentsFromRow(storedContentRow(item, revision, true));
}

DomainService::ContentStorageType ItemDatabase::contentStorageType(ItemIdentifier item, std::int64_t revision) {
    auto row = queryRow(storageTypeSql, item, revision, resourceForkStoredForm());
    if (!row) {
        logMissingRevision(logger_, "storage type", item, revision);
        throw CommonError::internalError();
    }
    return row->get(contents::contentStorageType);
}

ItemDatabase::Data ItemDatabase::thumbnail(ItemIdentifier item) {
    auto row = queryRow(thumbnailSql, item);
    if (!row) throw CommonError::notFound(item);
    return row->get(items::thumbnail);
}

bool ItemDatabase::hasResourceFork(ItemIdentifier item) {
    auto row = queryRow(resourceForkFlagSql, item);
    if (!row) {
        logger_.fault("Could not find undeleted item for identifier == %s", item.description());
        throw CommonError::internalError();
    }
    return row->get(items::resourceFork);
}

}  // namespace itemstore
