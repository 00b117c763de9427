// Reads of the item database: entries from rows, listings by row id and by rank, ancestors, the
// clash outcome and touch.
#include "Server/store/ItemDatabase.h"

#include "Server/store/ItemDatabaseInternal.h"
#include "platform/Log.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <unordered_map>

namespace itemstore {

using DomainService::ContentStorageType;
using DomainService::EntryType;
namespace items = schema::items;
namespace contents = schema::contents;


// ---- entries from rows ------------------------------------------------------------------------
//
// An entry needs, besides its items row, its current content row (size, originator, a symlink's
// target), its conflict count, its lock owner and, for a folder, its child count. These are read
// for a whole page of entries at once, in a fixed number of statements whatever the page holds:
// one over the contents of the page's items, one over their locks (only when some item has a
// current content) and one child count over the page's folders (only when it holds a folder).

namespace {

// The page's identifiers as a JSON array, which the statements unpack with json_each.
void appendId(std::string& list, std::int64_t id) {
    char buffer[24];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, id);
    list += list.empty() ? '[' : ',';
    list.append(buffer, end);
}

std::string closed(std::string list) { return list.empty() ? "[]" : list + "]"; }

constexpr Sql pageContentsSql{
    "SELECT \"id\", \"externalIdentifier\", \"conflict\", \"contentStorageType\", \"externalSize\", "
    "\"originatorName\", CASE WHEN \"id\" IN (SELECT value FROM json_each(?2)) THEN \"contents\" END AS \"contents\" "
    "FROM \"contents\" WHERE \"id\" IN (SELECT value FROM json_each(?1)) ORDER BY \"id\", \"externalIdentifier\""};
constexpr Sql oneContentsSql{
    "SELECT \"id\", \"externalIdentifier\", \"conflict\", \"contentStorageType\", \"externalSize\", "
    "\"originatorName\", CASE WHEN ?2 THEN \"contents\" END AS \"contents\" "
    "FROM \"contents\" WHERE \"id\" = ?1 ORDER BY \"externalIdentifier\""};
constexpr Sql pageLocksSql{
    "SELECT \"id\", \"owner\" FROM \"unlock\" WHERE \"id\" IN (SELECT value FROM json_each(?)) "
    "ORDER BY \"expiry\" ASC, rowid"};
// The lock table has no index by item: its rows are sorted only when the item has one (a NULL
// owner when it has none).
constexpr Sql oneLockSql{
    "SELECT ?1, CASE WHEN EXISTS (SELECT 1 FROM \"unlock\" WHERE \"id\" = ?1) THEN "
    "(SELECT \"owner\" FROM \"unlock\" WHERE \"id\" = ?1 ORDER BY \"expiry\" ASC, rowid LIMIT 1) END"};
// No index leads with "parent", so any child count is a pass over the table: one pass counts the
// live children of every folder at once.
constexpr Sql allChildCountsSql{"SELECT \"parent\", COUNT(*) FROM \"items\" WHERE \"deleted\" = 0 GROUP BY \"parent\""};
constexpr Sql oneChildCountSql{"SELECT \"parent\", COUNT(*) FROM \"items\" WHERE \"parent\" = ? AND \"deleted\" = 0"};

bool isResourceFork(const SQLite::Column& storage) {
    const auto& fork = resourceForkStoredForm();
    return storage.getType() == SQLite::BLOB && static_cast<std::size_t>(storage.getBytes()) == fork.size() &&
           std::memcmp(storage.getBlob(), fork.data(), fork.size()) == 0;
}

std::string columnText(const SQLite::Column& column) {
    const char* text = static_cast<const char*>(column.getBlob());
    return text ? std::string(text, static_cast<std::size_t>(column.getBytes())) : std::string();
}

}  // namespace

ItemDatabase::Entry ItemDatabase::entryBase(const ExpressionSubscriptable& row) {
    Entry entry;
    entry.identifier = row.get(items::id);
    entry.type = row.get(items::type);
    entry.name = row.get(items::name);
    entry.parent = row.get(items::parent);
    entry.version = Version{row.get(items::contentVersion), row.get(items::metadataVersion)};
    entry.deleted = row.get(items::deleted);
    entry.metadata = row.get(items::metadata);
    return entry;
}

void ItemDatabase::completeEntries(std::vector<Entry>& entries) {
    if (entries.empty()) return;
    std::lock_guard lock(connMutex_);
    const bool single = entries.size() == 1;
    std::string ids;
    std::string folders;
    std::string symlinks;
    for (const auto& entry : entries) {
        appendId(ids, entry.identifier.rawValue);
        if (entry.type == EntryType::folder) appendId(folders, entry.identifier.rawValue);
        if (entry.type == EntryType::symlink && !entry.deleted) appendId(symlinks, entry.identifier.rawValue);
    }

    // Current content (the first non-conflict data row: a resource fork is not the item's data)
    // and conflict count of every item of the page.
    struct Contents {
        bool current = false;
        std::int64_t size = 0;
        std::string originator;
        std::optional<RowWrapper> row;  // the current row of a live symlink, for its target
        std::int64_t conflicts = 0;
    };
    std::unordered_map<std::int64_t, Contents> contentsOf;
    try {
        Prepared statement = single ? prepared(oneContentsSql, entries.front().identifier, !symlinks.empty())
                                    : prepared(pageContentsSql, closed(ids), closed(symlinks));
        translatingSqlite([&] {
        while (statement->executeStep()) {
            Contents& found = contentsOf[statement->getColumn(0).getInt64()];
            if (statement->getColumn(2).getInt64() != 0) {
                ++found.conflicts;
                continue;
            }
            if (found.current || isResourceFork(statement->getColumn(3))) continue;
            found.current = true;
            found.size = statement->getColumn(4).getInt64();
            found.originator = columnText(statement->getColumn(5));
            if (!statement->getColumn(6).isNull()) found.row = RowWrapper::fromStatement(*statement, statement.names());
        }
        });
    } catch (const StoreError& error) {
        // As for a single entry: no readable current content means size 0 and no details.
        logger_.error("❌ current content of %s failed: %@", ids, error);
        contentsOf.clear();
    }

    std::unordered_map<std::int64_t, std::string> lockOwners;
    const bool anyContent =
        std::any_of(contentsOf.begin(), contentsOf.end(), [](const auto& found) { return found.second.current; });
    if (anyContent) {
        Prepared statement = single ? prepared(oneLockSql, entries.front().identifier) : prepared(pageLocksSql, closed(ids));
        translatingSqlite([&] {
            while (statement->executeStep())
                if (!statement->getColumn(1).isNull())
                    lockOwners.emplace(statement->getColumn(0).getInt64(), columnText(statement->getColumn(1)));
        });
    }

    // Child counts: the counts of every folder, read in one pass and kept while the file is
    // unchanged, or, for a single folder when they are out of date, that folder's count alone.
    std::unordered_map<std::int64_t, std::int64_t> oneCount;
    const std::unordered_map<std::int64_t, std::int64_t>* childCounts = nullptr;
    if (!folders.empty()) {
        try {
            translatingSqlite([&] {
            const ChildCountStamp stamp = childCountStamp();
            if (childCounts_ && childCounts_->stamp == stamp) {
                childCounts = &childCounts_->counts;
            } else if (single) {
                Prepared statement = prepared(oneChildCountSql, entries.front().identifier);
                if (statement->executeStep() && !statement->getColumn(0).isNull())
                    oneCount[statement->getColumn(0).getInt64()] = statement->getColumn(1).getInt64();
                childCounts = &oneCount;
            } else {
                ChildCounts fresh{stamp, {}};
                Prepared statement = prepared(allChildCountsSql);
                while (statement->executeStep())
                    if (!statement->getColumn(0).isNull())
                        fresh.counts[statement->getColumn(0).getInt64()] = statement->getColumn(1).getInt64();
                childCounts_ = std::move(fresh);
                childCounts = &childCounts_->counts;
            }
            });
        } catch (const StoreError& error) {
            logger_.error("❌ child count of %s failed: %@", folders, error);
        }
    }

    std::optional<std::int64_t> quota;
    bool quotaRead = false;
    for (auto& entry : entries) {
        const std::int64_t id = entry.identifier.rawValue;
        std::optional<std::string> quotaRemaining;
        std::optional<std::string> quotaTotal;
        if (entry.type == EntryType::root) {
            if (!quotaRead) {
                quota = settings_->accountQuota();
                quotaRead = true;
            }
            if (quota) {
                quotaTotal = std::to_string(*quota);
                quotaRemaining = std::to_string(*quota - usedQuota());
            }
        } else if (entry.type == EntryType::folder && childCounts) {
            const auto count = childCounts->find(id);
            entry.childCount = count == childCounts->end() ? 0 : count->second;
        }

        const auto found = contentsOf.find(id);
        if (found == contentsOf.end() || !found->second.current) {
            entry.size = 0;
            entry.userInfo = Entry::UserInfo(std::nullopt, std::nullopt, std::nullopt, std::nullopt, quotaRemaining,
                                             quotaTotal);
            continue;
        }
        const Contents& contents = found->second;
        entry.size = contents.size;

        std::optional<std::string> symlinkTarget;
        if (entry.type == EntryType::symlink && !entry.deleted && contents.row) {
            try {
                std::string text = contentsFromRow(*contents.row).toString();
                if (json::isValidUtf8(text)) symlinkTarget = std::move(text);
            } catch (const std::exception& error) {
                logger_.error("failed to get contents for symlink: %@", error);
            }
        }
        std::optional<std::string> lockOwner;
        if (auto owner = lockOwners.find(id); owner != lockOwners.end()) lockOwner = owner->second;

        entry.userInfo = storeUserInfo(contents.conflicts, contents.originator, std::move(symlinkTarget),
                                       std::move(lockOwner), quotaRemaining, quotaTotal);
    }
}

ItemDatabase::ChildCountStamp ItemDatabase::childCountStamp() {
    // The file's data version moves with every commit of any connection; the connection's change
    // count with every row this connection writes, committed or not (a rollback counts too).
    unsigned int dataVersion = 0;
    sqlite3* handle = conn_->getHandle();
    if (sqlite3_file_control(handle, "main", SQLITE_FCNTL_DATA_VERSION, &dataVersion) != SQLITE_OK)
        return ChildCountStamp{};  // never equal to a stamp of counts read
    return ChildCountStamp{true, dataVersion, sqlite3_total_changes64(handle)};
}

ItemDatabase::Entry ItemDatabase::entryFromRow(const ExpressionSubscriptable& row) {
    std::vector<Entry> entries{entryBase(row)};
    completeEntries(entries);
    return std::move(entries.front());
}

DomainService::ConflictVersion ItemDatabase::conflictVersionFromRow(const ExpressionSubscriptable& row) {
    DomainService::ConflictVersion version;
    version.conflict = row.get(contents::conflict);
    version.originatorName = row.get(contents::originatorName);
    version.date = row.get(contents::date);
    version.contentVersion = row.get(contents::contentVersion);
    version.baseVersion = row.get(contents::baseVersion);
    return version;
}

ItemDatabase::Data ItemDatabase::contentsFromRow(const ExpressionSubscriptable& row,
                                                 std::optional<DomainService::ByteRange> range) {
    if (range && (range->offset < 0 || range->length < -1)) throw CommonError::invalidParameters();

    const ContentStorageType storage = row.get(contents::contentStorageType);
    const auto kind = storage.kind();
    if (kind != ContentStorageType::Kind::inline_ && kind != ContentStorageType::Kind::resourceFork) {
        logger_.error("Called contentsFromRow but the row was stored in chunk store or behind a remote URL");
        throw CommonError::internalError();
    }
    Blob bytes;
    if (!contentLocation_) {
        bytes = row.get(contents::contents).bytes;
    } else {
        const auto path = contentFile(row.get(contents::externalIdentifier));
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "cannot read " + path.string());
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + path.string());
    }
    if (!range) return Data(std::move(bytes));
    // Ranges never reach outside the stored bytes: an offset at or past the end gives no bytes.
    const auto size = static_cast<std::int64_t>(bytes.size());
    if (range->offset >= size) return Data{};
    const std::int64_t available = size - range->offset;
    const std::int64_t end =
        range->length == -1 || range->length > available ? size : range->offset + range->length;
    return Data(Blob(bytes.begin() + range->offset, bytes.begin() + end));
}

std::vector<ItemDatabase::Entry> ItemDatabase::entriesFromRows(const std::vector<RowWrapper>& rows) {
    std::vector<Entry> entries;
    entries.reserve(rows.size());
    for (const auto& row : rows) entries.push_back(entryBase(row));
    completeEntries(entries);
    return entries;
}

// ---- roots, conflicts, counts -------------------------------------------------------------------

namespace {

constexpr Sql allRootsSql{"SELECT " ORVALE_ENTRY_COLUMNS " FROM \"items\" WHERE \"type\" = ? AND \"deleted\" = 0 ORDER BY \"id\""};
constexpr Sql conflictVersionsSql{"SELECT * FROM \"contents\" WHERE \"id\" = ? ORDER BY \"externalIdentifier\""};
constexpr Sql itemCountSql{"SELECT COUNT(*) FROM \"items\" WHERE \"deleted\" = 0"};

}  // namespace

std::vector<ItemDatabase::Entry> ItemDatabase::allRoots() {
    std::lock_guard lock(connMutex_);
    return entriesFromRows(queryRows(allRootsSql, EntryType::root));
}

std::vector<DomainService::ConflictVersion> ItemDatabase::conflictVersions(ItemIdentifier item) {
    std::vector<DomainService::ConflictVersion> out;
    for (const auto& row : queryRows(conflictVersionsSql, item)) out.push_back(conflictVersionFromRow(row));
    return out;
}

std::int64_t ItemDatabase::itemCount() {
    auto count = queryInt64(itemCountSql);
    if (!count) throw CommonError::internalError();
    return *count;
}

// ---- listings ---------------------------------------------------------------------------------

namespace {

// The listing statements: the children of a folder, or (recursive) every row whose walk from its
// parent up to the root passes the folder. The anchor, the folder and the page size are bound.
#define ORVALE_FLAT_LISTING(filter, order)                                                           \
    "SELECT " ORVALE_ENTRY_COLUMNS " FROM items WHERE (\"parent\" = (?2)) AND " filter " ORDER BY " order \
    " ASC LIMIT (?3)"
#define ORVALE_RECURSIVE_LISTING(filter, order)       \
    "SELECT " ORVALE_ENTRY_COLUMNS "\n"               \
    "FROM items\n"                                    \
    "WHERE " filter "\n"                              \
    "AND (?2) IN (WITH RECURSIVE parent(n) AS (\n"    \
    "SELECT items.parent\n"                           \
    "UNION ALL\n"                                     \
    "SELECT items.parent\n"                           \
    "FROM parent\n"                                   \
    "INNER JOIN  items ON items.id = parent.n\n"      \
    "WHERE items.id != items.parent)\n"               \
    "SELECT n FROM parent)\n"                         \
    "ORDER BY " order " ASC LIMIT (?3)"
#define ORVALE_CHILD_FILTER "(\"deleted\" = 0 AND \"id\" > (?1))"
#define ORVALE_CHANGE_FILTER "(\"rank\" > (?1))"

constexpr Sql childItemsSql{ORVALE_FLAT_LISTING(ORVALE_CHILD_FILTER, "\"id\"")};
constexpr Sql childItemsRecursiveSql{ORVALE_RECURSIVE_LISTING(ORVALE_CHILD_FILTER, "\"id\"")};
constexpr Sql changedItemsSql{ORVALE_FLAT_LISTING(ORVALE_CHANGE_FILTER, "\"rank\"")};
constexpr Sql changedItemsRecursiveSql{ORVALE_RECURSIVE_LISTING(ORVALE_CHANGE_FILTER, "\"rank\"")};

#undef ORVALE_FLAT_LISTING
#undef ORVALE_RECURSIVE_LISTING
#undef ORVALE_CHILD_FILTER
#undef ORVALE_CHANGE_FILTER

std::int64_t pageSize(std::int64_t limit) { return limit < 1 ? defaultBatchSize : limit; }

}  // namespace

ItemDatabase::ChildPage ItemDatabase::childItems(ItemIdentifier folder, std::int64_t after, Depth depth,
                                                 std::int64_t limit) {
    const bool recursive = depth == Depth::subtree;
    std::lock_guard lock(connMutex_);
    std::vector<RowWrapper> rows = queryRows(recursive ? childItemsRecursiveSql : childItemsSql, after, folder,
                                             pageSize(limit));
    ChildPage page;
    for (const auto& row : rows) page.lastRowId = std::max(page.lastRowId, row.get(items::id).rawValue);
    page.entries = entriesFromRows(rows);
    page.done = rows.empty();
    return page;
}

ItemDatabase::ChangePage ItemDatabase::changedItems(ItemIdentifier folder, std::int64_t since, Depth depth,
                                                    std::int64_t limit) {
    const bool recursive = depth == Depth::subtree;
    std::lock_guard lock(connMutex_);
    std::vector<RowWrapper> rows = queryRows(recursive ? changedItemsRecursiveSql : changedItemsSql, since, folder,
                                             pageSize(limit));
    ChangePage page;
    std::int64_t anchor = 0;
    for (const auto& row : rows) anchor = std::max(anchor, row.get(items::rank));
    page.entries = entriesFromRows(rows);
    page.nonEmpty = !rows.empty();
    page.newAnchor = rows.empty() ? currentRank() : anchor;
    return page;
}

// ---- ancestors and clashes ----------------------------------------------------------------------

namespace {

constexpr Sql ancestorRowsSql{
    "WITH RECURSIVE parent_of(n) AS (\n"
    "SELECT \"parent\" FROM items WHERE (\"id\" = (?))\n"
    "UNION\n"
    "SELECT \"parent\" FROM items, parent_of\n"
    "WHERE items.\"id\" = parent_of.n\n"
    ")\n"
    "SELECT * FROM items WHERE \"id\" IN parent_of\n"
    "UNION\n"
    "SELECT * FROM items WHERE id = (?)\n"
    "ORDER BY \"id\""};
// The names on the way up, for the clash rule: no whole rows.
constexpr Sql ancestorNamesSql{
    "WITH RECURSIVE parent_of(n) AS (\n"
    "SELECT \"parent\" FROM items WHERE (\"id\" = (?1))\n"
    "UNION\n"
    "SELECT \"parent\" FROM items, parent_of\n"
    "WHERE items.\"id\" = parent_of.n\n"
    ")\n"
    "SELECT \"id\", \"name\" FROM items WHERE \"id\" IN parent_of OR \"id\" = (?1)\n"
    "ORDER BY \"id\""};
constexpr Sql touchSql{"UPDATE \"items\" SET \"rank\" = ? WHERE \"id\" = ? RETURNING \"parent\""};
constexpr Sql itemRowSql{"SELECT " ORVALE_ENTRY_COLUMNS " FROM \"items\" WHERE \"id\" = ?"};
constexpr Sql liveItemRowSql{"SELECT " ORVALE_ENTRY_COLUMNS " FROM \"items\" WHERE \"id\" = ? AND \"deleted\" = 0"};
constexpr Sql isLiveContainerSql{"SELECT 1 FROM \"items\" WHERE \"id\" = ? AND \"deleted\" = 0 AND \"type\" IN (?, ?)"};
// Walks up from the item, each row once (a cycle ends the walk), until a row is its own parent.
constexpr Sql isInTreeSql{
    "WITH RECURSIVE up(id) AS (\n"
    "SELECT \"parent\" FROM items WHERE \"id\" = ?\n"
    "UNION\n"
    "SELECT items.\"parent\" FROM items, up WHERE items.\"id\" = up.id\n"
    ")\n"
    "SELECT COUNT(*) FROM up WHERE id = ?"};

}  // namespace

std::vector<RowWrapper> ItemDatabase::ancestorRows(ItemIdentifier item) { return queryRows(ancestorRowsSql, item, item); }

NameClashPolicy ItemDatabase::collisionOutcome(const Entry& existing, EntryType type, ClashCase clashCase) {
    const bool forUpdate = clashCase == ClashCase::update;
    if (existing.type != type) return NameClashPolicy::bounce;
    switch (type) {
        case EntryType::root:
            // Roots never clash; refusing is the safe answer should one be asked about.
            return NameClashPolicy::refuse;
        case EntryType::folder:
            return forUpdate ? NameClashPolicy::refuse : NameClashPolicy::useExisting;
        case EntryType::symlink:
        case EntryType::alias:
            return forUpdate ? NameClashPolicy::bounce : NameClashPolicy::useExisting;
        case EntryType::file: break;
    }
    const std::vector<RowWrapper> rows = queryRows(ancestorNamesSql, existing.identifier);
    if (rows.size() >= 2 && rows[1].get(items::name) == ".Trash") return NameClashPolicy::bounce;
    if (forUpdate) return NameClashPolicy::bounce;
    for (const auto& row : rows)
        if (row.get(items::name).starts_with(".")) return NameClashPolicy::useExisting;
    return NameClashPolicy::bounce;
}

void ItemDatabase::touch(const std::vector<ItemIdentifier>& itemsToTouch, Announce announce) {
    atomically([&] {
        for (const auto item : itemsToTouch) {
            // The new rank and the parent in one statement: the row is not read again.
            const auto parent = queryInt64(touchSql, nextRank(), item);
            if (!parent) throw CommonError::notFound(item);
            notifyChange(announce == Announce::parent ? ItemIdentifier(*parent) : item);
        }
    });
}

std::optional<RowWrapper> ItemDatabase::itemRow(ItemIdentifier item) { return queryRow(itemRowSql, item); }

std::optional<RowWrapper> ItemDatabase::liveItemRow(ItemIdentifier item) { return queryRow(liveItemRowSql, item); }

bool ItemDatabase::isInTree(ItemIdentifier item, ItemIdentifier root) {
    return queryInt64(isInTreeSql, item, root).value_or(0) > 0;
}

bool ItemDatabase::isContainer(ItemIdentifier item) {
    return exists(isLiveContainerSql, item, EntryType::folder, EntryType::root);
}

}  // namespace itemstore
