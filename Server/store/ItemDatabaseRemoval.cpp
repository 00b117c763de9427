// Removing items (tombstones) and resolving conflict versions.
#include "Server/store/ItemDatabase.h"

#include "Server/store/ItemDatabaseInternal.h"
#include "platform/Log.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <unordered_map>
#include <cmath>

namespace itemstore {

namespace items = schema::items;
namespace contents = schema::contents;

namespace {

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                         : std::numeric_limits<std::int64_t>::min();
    return sum;
}

// A text that becomes part of a file name, with "/", NUL and ":" (which file names cannot hold or
// show) replaced.
std::string nameSafe(std::string text) {
    for (char& c : text) {
        if (c == '/' || c == '\0') c = '-';
        if (c == ':') c = '.';
    }
    return text;
}

// The date of a conflict version as it appears in a file name: medium date and time in the
// current locale and time zone.
std::string conflictDateText(const DomainService::Date& date) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kMedium));
    std::string text;
    if (format) {
        icu::UnicodeString out;
        format->format(static_cast<UDate>(date.secondsSince1970() * 1000.0), out, status);
        if (U_SUCCESS(status)) out.toUTF8String(text);
    }
    if (text.empty()) text = storedDateText(date);
    return nameSafe(std::move(text));
}

// The whole subtree in one statement (the engine walks it level by level, with an index of its
// own on "parent"); the post-order walk itself happens in memory.
constexpr Sql descendantsSql{
    "WITH RECURSIVE below(id, parent) AS (\n"
    "SELECT \"id\", \"parent\" FROM items WHERE \"parent\" = ?1 AND \"deleted\" = 0 AND \"id\" != ?1\n"
    "UNION\n"
    "SELECT items.\"id\", items.\"parent\" FROM items INNER JOIN below ON items.\"parent\" = below.id\n"
    "WHERE items.\"deleted\" = 0 AND items.\"id\" != items.\"parent\"\n"
    ")\n"
    "SELECT id, parent FROM below"};
constexpr Sql contentNumbersSql{
    "SELECT \"externalIdentifier\" FROM \"contents\" WHERE \"id\" = ? ORDER BY \"externalIdentifier\""};
constexpr Sql contentBytesSql{"SELECT SUM(\"externalSize\") FROM \"contents\" WHERE \"id\" = ?"};
constexpr Sql emptyContentsSql{
    "UPDATE \"contents\" SET \"contentStorageType\" = ?, \"contents\" = ?, \"externalSize\" = 0, "
    "\"originatorName\" = '' WHERE \"id\" = ?"};
constexpr Sql tombstoneSql{
    "UPDATE \"items\" SET \"thumbnail\" = ?, \"name\" = '', \"metadata\" = ?, \"deleted\" = 1, "
    "\"metadataVersion\" = \"metadataVersion\" + 1, \"contentVersion\" = \"contentVersion\" + 1, \"rank\" = ? "
    "WHERE \"id\" = ?"};
constexpr Sql dropSimulatedErrorsSql{"DELETE FROM \"simulated_errors\" WHERE \"id\" = ?"};
constexpr Sql keepResolvedSql{
    "UPDATE \"items\" SET \"rank\" = ?, \"metadataVersion\" = \"metadataVersion\" + 1 WHERE \"id\" = ?"};
constexpr Sql contentRevisionSql{"SELECT * FROM \"contents\" WHERE \"id\" = ? AND \"contentVersion\" = ? LIMIT 1"};
constexpr Sql insertResolvedSql{
    "INSERT INTO \"items\" (\"parent\", \"type\", \"metadata\", \"name\", \"contentVersion\", \"rank\") "
    "VALUES (?, ?, ?, ?, ?, ?)"};
constexpr Sql moveContentSql{"UPDATE \"contents\" SET \"id\" = ?, \"conflict\" = 0 WHERE \"externalIdentifier\" = ?"};
constexpr Sql conflictNumbersSql{
    "SELECT \"externalIdentifier\" FROM \"contents\" WHERE \"id\" = ? AND \"conflict\" = 1"};
constexpr Sql dropConflictsSql{"DELETE FROM \"contents\" WHERE \"id\" = ? AND \"conflict\" = 1"};

}  // namespace

void ItemDatabase::removeItem(ItemIdentifier item, Version baseVersion, VersionCheck check, RemovalScope scope) {
    std::lock_guard lock(connMutex_);
    requireTransaction();
    {
        std::vector<std::int64_t> files;
        std::int64_t removedBytes = 0;
        auto row = liveItemRow(item);
        if (!row) throw CommonError::notFound(item);
        if (check == VersionCheck::checked && !settings_->ignoreContentVersionOnDeletion() &&
            row->get(items::contentVersion) != baseVersion.content)
            throw CommonError::deletionRejected(entryFromRow(*row));
        const ItemIdentifier parent = row->get(items::parent);
        notifyChange(parent);
        if (scope == RemovalScope::itemAndDescendants) removeChildren(item, files, removedBytes);
        tombstone(item, parent, files, removedBytes);

        if (contentLocation_) {
            // Files go, and the quota drops, only once the tombstones are committed.
            addPendingQuota(-removedBytes);
            afterCommit([this, files = std::move(files), removedBytes] {
                deleteContentFiles(files);
                std::lock_guard quotaLock(quotaMutex_);
                const std::int64_t left = usedQuota_ - removedBytes;
                usedQuota_ = left > 0 ? left : 0;
            });
        }
    }
}

void ItemDatabase::removeChildren(ItemIdentifier item, std::vector<std::int64_t>& files, std::int64_t& removedBytes) {
    // The whole subtree in one statement (the engine walks it level by level, with an index of
    // its own on "parent"); then the walk itself, in memory.
    std::unordered_map<std::int64_t, std::vector<ItemIdentifier>> childrenOf;
    for (const auto& row : queryRows(descendantsSql, item)) {
        const auto id = row.int64Value("\"id\"");
        const auto parent = row.int64Value("\"parent\"");
        if (!id || !parent) throw RowReadError::missingValue(q(items::id));
        childrenOf[*parent].push_back(ItemIdentifier(*id));
    }
    for (auto& [parent, children] : childrenOf) std::sort(children.begin(), children.end());

    // Depth first, post-order, children in ascending order: every item is tombstoned after all
    // its descendants. The path from `item` down is held here, not on the thread's stack.
    struct Frame {
        ItemIdentifier id;
        std::size_t next = 0;
    };
    static const std::vector<ItemIdentifier> none;
    auto children = [&](ItemIdentifier folder) -> const std::vector<ItemIdentifier>& {
        auto found = childrenOf.find(folder.rawValue);
        return found == childrenOf.end() ? none : found->second;
    };
    std::vector<Frame> path{{item}};
    while (!path.empty()) {
        Frame& top = path.back();
        const auto& below = children(top.id);
        if (top.next < below.size()) {
            path.push_back({below[top.next++]});
            continue;
        }
        const ItemIdentifier done = top.id;
        path.pop_back();
        if (!path.empty()) tombstone(done, path.back().id, files, removedBytes);
    }
}

void ItemDatabase::tombstone(ItemIdentifier item, ItemIdentifier parent, std::vector<std::int64_t>& files,
                             std::int64_t& removedBytes) {
    if (contentLocation_)
        for (const auto& row : queryRows(contentNumbersSql, item))
            files.push_back(row.get(contents::externalIdentifier));
    checkSimulatedError(item, AccessType::write);
    checkSimulatedError(parent, AccessType::write);
    removedBytes = saturatingAdd(removedBytes, queryInt64(contentBytesSql, item).value_or(0));
    run(emptyContentsSql, DomainService::ContentStorageType::inline_(), Blob{}, item);
    run(tombstoneSql, Blob{}, EntryMetadata::empty, nextRank(), item);
    run(dropSimulatedErrorsSql, item);
    touch({parent}, Announce::item);
}

void ItemDatabase::resolveConflictVersions(ItemIdentifier item, Version baseVersion,
                                           const std::vector<std::int64_t>& keeping) {
    std::lock_guard lock(connMutex_);
    requireTransaction();
    auto row = liveItemRow(item);
    if (!row) throw CommonError::notFound(item);
    const Entry current = entryFromRow(*row);
    if (current.version != baseVersion) throw CommonError::wrongRevision(current);

    const std::string name = row->get(items::name);
    const NameParts parts = splitExtension(name);
    const std::int64_t contentVersion = row->get(items::contentVersion);
    const ItemIdentifier parent = row->get(items::parent);
    const bool itemStays = std::find(keeping.begin(), keeping.end(), contentVersion) != keeping.end();

    for (const std::int64_t version : keeping) {
        if (version == contentVersion) {
            run(keepResolvedSql, nextRank(), item);
            continue;
        }
        auto content = queryRow(contentRevisionSql, item, version);
        if (!content) continue;
        std::string newName = keeping.size() == 1
                                  ? name
                                  : parts.base + " (" + nameSafe(content->get(contents::originatorName)) + ")" + " at " +
                                        conflictDateText(content->get(contents::date)) + "." + parts.extension;
        // The new item gets a name no live sibling holds; the item being resolved does not count
        // when it is about to be removed.
        newName = uniqueName(fittedName(newName, false), parent,
                             itemStays ? std::nullopt : std::optional<ItemIdentifier>(item));
        run(insertResolvedSql, parent, row->get(items::type), row->get(items::metadata), newName, version, nextRank());
        const ItemIdentifier newItem(lastInsertRowId());
        run(moveContentSql, newItem, content->get(contents::externalIdentifier));
    }
    if (!itemStays) removeItem(item, baseVersion, VersionCheck::forced, RemovalScope::itemAndDescendants);

    // The conflict rows that nobody kept go, and with them their files once this commits (the
    // removal above has already collected the files of an item that was not kept).
    std::vector<std::int64_t> files;
    if (contentLocation_ && itemStays)
        for (const auto& dropped : queryRows(conflictNumbersSql, item))
            files.push_back(dropped.get(contents::externalIdentifier));
    run(dropConflictsSql, item);
    if (!files.empty()) afterCommit([this, files = std::move(files)] { deleteContentFiles(files); });
    notifyChange(parent);
}

}  // namespace itemstore
