// Reads of the item database: entries from rows, listings by row id and by rank, ancestors, the
// clash outcome and touch.
#include "Server/store/ItemDatabase.h"

#include "Server/store/ItemDatabaseInternal.h"
#include "platform/Log.h"

#include <fstream>
#include <iterator>
#include <system_error>

using namespace itemstore;
using DomainService::ContentStorageType;
using DomainService::EntryType;
namespace items = schema::items;
namespace contents = schema::contents;

namespace {

const std::string& resourceForkStored() {
    static const std::string text = [] {
        auto bytes = storedForm(ContentStorageType::resourceFork());
        return std::string(bytes.begin(), bytes.end());
    }();
    return text;
}

Bytes resourceForkBlob() {
    const auto& text = resourceForkStored();
    return Bytes(text.begin(), text.end());
}

}  // namespace

// ---- entries from rows ------------------------------------------------------------------------

ItemDatabase::Entry ItemDatabase::entryFromRow(const ExpressionSubscriptable& row) {
    std::lock_guard lock(connMutex_);
    Entry entry;
    entry.identifier = row.get(items::id);
    entry.type = row.get(items::type);
    entry.name = row.get(items::name);
    entry.parent = row.get(items::parent);
    entry.version = Version{row.get(items::contentVersion), row.get(items::metadataVersion)};
    entry.deleted = row.get(items::deleted);
    entry.metadata = row.get(items::metadata);

    std::optional<std::string> quotaRemaining;
    std::optional<std::string> quotaTotal;
    if (entry.type == EntryType::root) {
        if (auto quota = settings_->accountQuota()) {
            quotaTotal = std::to_string(*quota);
            quotaRemaining = std::to_string(*quota - usedQuota());
        }
    } else if (entry.type == EntryType::folder) {
        try {
            auto count = queryRow("SELECT COUNT(*) AS \"count\" FROM \"items\" WHERE \"parent\" = ? AND \"deleted\" = 0",
                                  entry.identifier);
            if (count) entry.childCount = count->int64Value("\"count\"");
        } catch (const std::exception& error) {
            logger_.error("❌ child count of %s failed: %@", entry.identifier.description(), error);
        }
    }

    // The current content: the item's non-conflict data row (a resource fork is not the item's data).
    std::optional<RowWrapper> current;
    try {
        current = queryRow(
            "SELECT * FROM \"contents\" WHERE \"id\" = ? AND \"conflict\" = 0 AND \"contentStorageType\" != ? "
            "ORDER BY \"externalIdentifier\" LIMIT 1",
            entry.identifier, resourceForkBlob());
    } catch (const std::exception& error) {
        logger_.error("❌ current content of %s failed: %@", entry.identifier.description(), error);
    }
    if (!current) {
        entry.size = 0;
        entry.userInfo = Entry::UserInfo(std::nullopt, std::nullopt, std::nullopt, std::nullopt, quotaRemaining,
                                         quotaTotal);
        return entry;
    }
    entry.size = current->get(contents::externalSize);
    auto conflicts = queryRow("SELECT COUNT(*) AS \"count\" FROM \"contents\" WHERE \"id\" = ? AND \"conflict\" = 1",
                              entry.identifier);
    const std::int64_t conflictCount = conflicts ? conflicts->int64Value("\"count\"").value_or(0) : 0;

    std::optional<std::string> symlinkTarget;
    if (entry.type == EntryType::symlink && !entry.deleted) {
        try {
            Data bytes = contentsFromRow(*current);
            std::string text = bytes.toString();
            if (json::isValidUtf8(text)) symlinkTarget = std::move(text);
        } catch (const std::exception& error) {
            logger_.error("failed to get contents for symlink: %@", error);
        }
    }

    std::optional<std::string> lockOwner;
    if (auto lockRow = queryRow("SELECT \"owner\" FROM \"unlock\" WHERE \"id\" = ? ORDER BY \"expiry\" ASC LIMIT 1",
                                entry.identifier))
        lockOwner = lockRow->stringValue("\"owner\"");

    if (conflictCount == 0 && !symlinkTarget && !lockOwner && !quotaTotal && !quotaRemaining) {
        entry.userInfo = Entry::UserInfo();
    } else {
        entry.userInfo = Entry::UserInfo(conflictCount, current->get(contents::originatorName), symlinkTarget,
                                         lockOwner, quotaRemaining, quotaTotal);
    }
    return entry;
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

ItemDatabase::Data ItemDatabase::contentsFromRow(const ExpressionSubscriptable& row, std::optional<ByteRange> range) {
    if (range && (range->offset < 0 || range->length < -1)) throw CommonError::invalidParameters();

    const ContentStorageType storage = row.get(contents::contentStorageType);
    const auto kind = storage.kind();
    if (kind != ContentStorageType::Kind::inline_ && kind != ContentStorageType::Kind::resourceFork) {
        logger_.error("Called contentsFromRow but the row was stored in chunk store or behind a remote URL");
        throw CommonError::internalError();
    }
    Bytes bytes;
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
    return Data(Bytes(bytes.begin() + range->offset, bytes.begin() + end));
}

std::vector<ItemDatabase::Entry> ItemDatabase::entriesFromRows(const std::vector<RowWrapper>& rows) {
    std::vector<Entry> entries;
    entries.reserve(rows.size());
    for (const auto& row : rows) entries.push_back(entryFromRow(row));
    return entries;
}

// ---- roots, conflicts, counts -------------------------------------------------------------------

std::vector<ItemDatabase::Entry> ItemDatabase::allRoots() {
    std::lock_guard lock(connMutex_);
    return entriesFromRows(
        queryRows("SELECT * FROM \"items\" WHERE \"type\" = ? AND \"deleted\" = 0 ORDER BY \"id\"", EntryType::root));
}

std::vector<DomainService::ConflictVersion> ItemDatabase::conflictVersions(ItemIdentifier item) {
    std::vector<DomainService::ConflictVersion> out;
    for (const auto& row : queryRows("SELECT * FROM \"contents\" WHERE \"id\" = ? ORDER BY \"externalIdentifier\"", item))
        out.push_back(conflictVersionFromRow(row));
    return out;
}

std::int64_t ItemDatabase::itemCount() {
    auto row = queryRow("SELECT COUNT(*) AS \"count\" FROM \"items\" WHERE \"deleted\" = 0");
    if (!row) throw CommonError::internalError();
    return row->int64Value("\"count\"").value_or(0);
}

// ---- listings ---------------------------------------------------------------------------------

namespace {

// The listing statements. The filter and its anchor, the folder and the page size are all bound.
std::string listingSql(const std::string& filter, const std::string& order, bool recursive) {
    if (!recursive)
        return "SELECT * FROM items WHERE (\"parent\" = (?)) AND " + filter + " ORDER BY " + order + " ASC LIMIT (?)";
    // The common table expression walks from the candidate row's parent up to the root; the row
    // qualifies when the folder is on that path.
    return "SELECT *\n"
           "FROM items\n"
           "WHERE " +
           filter +
           "\n"
           "AND (?) IN (WITH RECURSIVE parent(n) AS (\n"
           "SELECT items.parent\n"
           "UNION ALL\n"
           "SELECT items.parent\n"
           "FROM parent\n"
           "INNER JOIN  items ON items.id = parent.n\n"
           "WHERE items.id != items.parent)\n"
           "SELECT n FROM parent)\n"
           "ORDER BY " +
           order + " ASC LIMIT (?)";
}

std::int64_t pageSize(std::int64_t limit) { return limit < 1 ? defaultBatchSize : limit; }

}  // namespace

ItemDatabase::ChildPage ItemDatabase::childItems(ItemIdentifier folder, std::int64_t after, bool recursive,
                                                 std::int64_t limit) {
    std::lock_guard lock(connMutex_);
    static const std::string filter = "(\"deleted\" = 0 AND \"id\" > (?))";
    const std::string sql = listingSql(filter, "\"id\"", recursive);
    std::vector<RowWrapper> rows =
        recursive ? queryRows(sql, after, folder, pageSize(limit)) : queryRows(sql, folder, after, pageSize(limit));
    ChildPage page;
    for (const auto& row : rows) {
        const auto id = row.int64Value(q(items::id));
        if (!id) throw RowReadError::missingValue(q(items::id));
        page.lastRowId = std::max(page.lastRowId, *id);
    }
    page.entries = entriesFromRows(rows);
    page.done = rows.empty();
    return page;
}

ItemDatabase::ChangePage ItemDatabase::changedItems(ItemIdentifier folder, std::int64_t since, bool recursive,
                                                    std::int64_t limit) {
    std::lock_guard lock(connMutex_);
    static const std::string filter = "(\"rank\" > (?))";
    const std::string sql = listingSql(filter, "\"rank\"", recursive);
    std::vector<RowWrapper> rows =
        recursive ? queryRows(sql, since, folder, pageSize(limit)) : queryRows(sql, folder, since, pageSize(limit));
    ChangePage page;
    std::int64_t anchor = 0;
    for (const auto& row : rows) {
        const auto rank = row.int64Value(q(items::rank));
        if (!rank) throw RowReadError::missingValue(q(items::rank));
        anchor = std::max(anchor, *rank);
    }
    page.entries = entriesFromRows(rows);
    page.nonEmpty = !rows.empty();
    page.newAnchor = rows.empty() ? currentRank() : anchor;
    return page;
}

// ---- ancestors and clashes ----------------------------------------------------------------------

std::vector<RowWrapper> ItemDatabase::ancestorRows(ItemIdentifier item) {
    static const std::string sql =
        "WITH RECURSIVE parent_of(n) AS (\n"
        "SELECT \"parent\" FROM items WHERE (\"id\" = (?))\n"
        "UNION\n"
        "SELECT \"parent\" FROM items, parent_of\n"
        "WHERE items.\"id\" = parent_of.n\n"
        ")\n"
        "SELECT * FROM items WHERE \"id\" IN parent_of\n"
        "UNION\n"
        "SELECT * FROM items WHERE id = (?)\n"
        "ORDER BY \"id\"";
    return queryRows(sql, item, item);
}

NameClashPolicy ItemDatabase::collisionOutcome(const Entry& existing, EntryType type, bool forUpdate) {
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
    const std::vector<RowWrapper> rows = ancestorRows(existing.identifier);
    auto nameOf = [](const RowWrapper& row) {
        auto name = row.stringValue(q(items::name));
        if (!name) throw RowReadError::missingValue(q(items::name));
        return *name;
    };
    if (rows.size() >= 2 && nameOf(rows[1]) == ".Trash") return NameClashPolicy::bounce;
    if (forUpdate) return NameClashPolicy::bounce;
    for (const auto& row : rows)
        if (nameOf(row).starts_with(".")) return NameClashPolicy::useExisting;
    return NameClashPolicy::bounce;
}

void ItemDatabase::touch(const std::vector<ItemIdentifier>& itemsToTouch, bool notifyParents) {
    atomically([&] {
        for (const auto item : itemsToTouch) {
            const std::int64_t changed = run("UPDATE \"items\" SET \"rank\" = ? WHERE \"id\" = ?", nextRank(), item);
            if (changed != 1) throw CommonError::notFound(item);
            auto row = itemRow(item);
            if (!row) throw CommonError::notFound(item);
            notifyChange(notifyParents ? row->get(items::parent) : row->get(items::id));
        }
    });
}

std::optional<RowWrapper> ItemDatabase::itemRow(ItemIdentifier item) {
    return queryRow("SELECT * FROM \"items\" WHERE \"id\" = ?", item);
}

std::optional<RowWrapper> ItemDatabase::liveItemRow(ItemIdentifier item) {
    return queryRow("SELECT * FROM \"items\" WHERE \"id\" = ? AND \"deleted\" = 0", item);
}

std::optional<RowWrapper> ItemDatabase::liveContainerRow(ItemIdentifier item) {
    return queryRow("SELECT * FROM \"items\" WHERE \"id\" = ? AND \"deleted\" = 0 AND \"type\" IN (?, ?)", item,
                    EntryType::folder, EntryType::root);
}

bool ItemDatabase::isInTree(ItemIdentifier item, ItemIdentifier root) {
    // Walks up from the item, each row once (a cycle ends the walk), until a row is its own parent.
    static const std::string sql =
        "WITH RECURSIVE up(id) AS (\n"
        "SELECT \"parent\" FROM items WHERE \"id\" = ?\n"
        "UNION\n"
        "SELECT items.\"parent\" FROM items, up WHERE items.\"id\" = up.id\n"
        ")\n"
        "SELECT COUNT(*) AS \"found\" FROM up WHERE id = ?";
    auto row = queryRow(sql, item, root);
    return row && row->int64Value("\"found\"").value_or(0) > 0;
}

bool ItemDatabase::isContainer(ItemIdentifier item) { return liveContainerRow(item).has_value(); }
