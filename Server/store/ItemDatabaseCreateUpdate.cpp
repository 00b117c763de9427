// Creating items and changing their name, parent, thumbnail or metadata, with the name-clash rule
// they share and the lookups of live items.
#include "Server/store/ItemDatabase.h"

#include "Server/store/ItemDatabaseInternal.h"
#include "platform/Log.h"

namespace itemstore {

namespace items = schema::items;

namespace {

constexpr Sql clashingItemSql{
    "SELECT " ORVALE_ENTRY_COLUMNS " FROM \"items\" WHERE \"parent\" = ? AND \"deleted\" = 0 AND \"name\" = ? "
    "AND \"type\" != ? LIMIT 1"};
constexpr Sql clashingOtherItemSql{
    "SELECT " ORVALE_ENTRY_COLUMNS " FROM \"items\" WHERE \"parent\" = ? AND \"deleted\" = 0 AND \"name\" = ? "
    "AND \"type\" != ? AND \"id\" != ? LIMIT 1"};
constexpr Sql isClashingSql{
    "SELECT 1 FROM \"items\" WHERE \"parent\" = ? AND \"deleted\" = 0 AND \"name\" = ? AND \"type\" != ? LIMIT 1"};
constexpr Sql isClashingOtherSql{
    "SELECT 1 FROM \"items\" WHERE \"parent\" = ? AND \"deleted\" = 0 AND \"name\" = ? AND \"type\" != ? "
    "AND \"id\" != ? LIMIT 1"};
// A creation's checks and its parent's new rank in one statement: the parent is a live folder or
// root and no item clashes with the name (?4 is the root type, which never clashes).
constexpr Sql touchFreeParentSql{
    "UPDATE \"items\" SET \"rank\" = ?1 WHERE \"id\" = ?2 AND \"deleted\" = 0 AND \"type\" IN (?3, ?4) "
    "AND NOT EXISTS (SELECT 1 FROM \"items\" WHERE \"parent\" = ?2 AND \"deleted\" = 0 AND \"name\" = ?5 "
    "AND \"type\" != ?4)"};
constexpr Sql renameSql{"UPDATE \"items\" SET \"name\" = ? WHERE \"id\" = ?"};
constexpr Sql insertItemSql{
    "INSERT INTO \"items\" (\"name\", \"parent\", \"rank\", \"type\", \"metadata\") VALUES (?, ?, ?, ?, ?)"};
constexpr Sql updateItemSql{
    "UPDATE \"items\" SET \"parent\" = ?, \"name\" = ?, \"thumbnail\" = COALESCE(?, \"thumbnail\"), "
    "\"metadata\" = ?, \"rank\" = ?, \"metadataVersion\" = \"metadataVersion\" + 1 WHERE \"id\" = ? "
    "RETURNING " ORVALE_ENTRY_COLUMNS};
// The identifiers above the item bound first, up to the top of the tree, as the table parent_of.
#define ORVALE_PARENT_CHAIN                                 \
    "WITH RECURSIVE parent_of(id) AS (\n"                   \
    "SELECT \"parent\" FROM items WHERE (\"id\" = (?))\n" \
    "UNION\n"                                               \
    "SELECT \"parent\" FROM items, parent_of\n"            \
    "WHERE items.\"id\" = parent_of.id\n"                  \
    ")\n"
constexpr Sql parentChainSql{ORVALE_PARENT_CHAIN "SELECT * FROM items WHERE \"id\" IN parent_of ORDER BY id"};
// Whether the item is on the way from the folder up to the top of the tree.
constexpr Sql isAncestorSql{ORVALE_PARENT_CHAIN "SELECT 1 FROM parent_of WHERE id = ?"};
#undef ORVALE_PARENT_CHAIN
constexpr Sql liveNamedSql{
    "SELECT " ORVALE_ENTRY_COLUMNS " FROM \"items\" WHERE \"parent\" = ? AND \"deleted\" = 0 AND \"name\" = ? LIMIT 1"};

}  // namespace

std::optional<RowWrapper> ItemDatabase::clashingItemRow(const std::string& name, ItemIdentifier folder,
                                                        std::optional<ItemIdentifier> excluding) {
    if (excluding) return queryRow(clashingOtherItemSql, folder, name, EntryType::root, *excluding);
    return queryRow(clashingItemSql, folder, name, EntryType::root);
}

bool ItemDatabase::isClashing(const std::string& name, ItemIdentifier folder, std::optional<ItemIdentifier> excluding) {
    if (excluding) return exists(isClashingOtherSql, folder, name, EntryType::root, *excluding);
    return exists(isClashingSql, folder, name, EntryType::root);
}

std::string ItemDatabase::uniqueName(const std::string& name, ItemIdentifier folder) {
    return uniqueName(name, folder, std::nullopt);
}

std::string ItemDatabase::uniqueName(const std::string& name, ItemIdentifier folder,
                                     std::optional<ItemIdentifier> excluding) {
    std::lock_guard lock(connMutex_);
    if (!isClashing(name, folder, excluding)) return name;
    // Candidates stay within the name limit: the part before the number is shortened instead.
    std::vector<std::string> taken{name};
    std::string candidate = fittedName(bouncedName(name), true);
    while (isClashing(candidate, folder, excluding)) {
        taken.push_back(candidate);
        candidate = fittedName(bouncedName(candidate), true);
    }
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) logger_.debug("🏀 bouncing item %s to %s", *it, candidate);
    return candidate;
}

std::pair<ItemDatabase::ItemIdentifier, ItemDatabase::Version> ItemDatabase::createItem(
    const std::string& name, ItemIdentifier parent, EntryType type, const EntryMetadata& metadata,
    NameClashPolicy onClash) {
    std::lock_guard lock(connMutex_);
    requireTransaction();
    if (!isStorableName(name)) throw CommonError::invalidParameters();
    if (onClash == NameClashPolicy::automatic) throw CommonError::invalidParameters();
    // The usual case, a live parent and a free name, takes one statement for the checks and the
    // parent's new rank; anything else is looked at step by step below.
    if (const auto rank = peekNextRank();
        rank && run(touchFreeParentSql, *rank, parent, EntryType::folder, EntryType::root, name) == 1) {
        takeRank(*rank);
        notifyChange(parent);
        run(insertItemSql, name, parent, nextRank(), type, metadata);
        return {ItemIdentifier(lastInsertRowId()), Version::zero};
    }
    // Only folders (and roots) hold items.
    if (!isContainer(parent)) throw CommonError::notFound(parent);

    if (auto clash = clashingItemRow(name, parent, std::nullopt)) {
        switch (onClash) {
            case NameClashPolicy::refuse: throw CommonError::itemExists(entryFromRow(*clash));
            case NameClashPolicy::useExisting:
                return {clash->get(items::id),
                        Version{clash->get(items::contentVersion), clash->get(items::metadataVersion)}};
            case NameClashPolicy::bounce: {
                // Only the name of the clashing item changes: it keeps its rank and versions.
                const std::string free = uniqueName(name, parent, std::nullopt);
                run(renameSql, free, clash->get(items::id));
                break;
            }
            case NameClashPolicy::automatic: break;
        }
    }
    touch({parent}, Announce::item);
    run(insertItemSql, name, parent, nextRank(), type, metadata);
    return {ItemIdentifier(lastInsertRowId()), Version::zero};
}

ItemDatabase::Entry ItemDatabase::updateItem(ItemIdentifier item, Version baseVersion,
                                             const std::optional<std::string>& name,
                                             std::optional<ItemIdentifier> parent, NameClashPolicy onClash,
                                             const std::optional<Data>& thumbnail,
                                             const std::optional<EntryMetadata>& metadata) {
    std::lock_guard lock(connMutex_);
    requireTransaction();
    if (onClash == NameClashPolicy::useExisting) throw CommonError::invalidParameters();
    auto row = liveItemRow(item);
    if (!row) throw CommonError::notFound(item);
    if (row->get(items::metadataVersion) != baseVersion.metadata) throw CommonError::wrongRevision(entryFromRow(*row));

    const std::string targetName = name ? *name : row->get(items::name);
    if (targetName.empty() || (name && !isStorableName(*name))) throw CommonError::invalidParameters();
    const ItemIdentifier currentParent = row->get(items::parent);
    const ItemIdentifier targetParent = parent ? *parent : currentParent;
    if (!isContainer(targetParent)) throw CommonError::notFound(targetParent);

    const EntryType ownType = row->get(items::type);
    if (auto clash = clashingItemRow(targetName, targetParent, item)) {
        NameClashPolicy outcome = onClash;
        if (outcome == NameClashPolicy::automatic)
            outcome = collisionOutcome(entryFromRow(*clash), ownType, ClashCase::update);
        if (outcome == NameClashPolicy::refuse) throw CommonError::itemExists(entryFromRow(*clash));
        if (outcome == NameClashPolicy::bounce) {
            const std::string free = uniqueName(targetName, targetParent, std::nullopt);
            run(renameSql, free, clash->get(items::id));
        }
    }

    // A root is its own parent and may stay so. No item, a root included, may move under itself:
    // a cycle would have no root, and every walk up the tree would never end.
    if ((ownType != EntryType::root || targetParent != item) &&
        (targetParent == item || exists(isAncestorSql, targetParent, item)))
        throw CommonError::invalidParameters();

    const std::int64_t rank = nextRank();
    notifyChange(currentParent);
    if (parent) notifyChange(*parent);

    // The row as written comes back from the update itself; it is not read again.
    const EntryMetadata stored = row->get(items::metadata);
    auto updated = queryRow(updateItemSql, targetParent, targetName, thumbnail,
                            metadata ? stored.merge(*metadata) : stored, rank, item);
    if (!updated) throw CommonError::internalError();
    return entryFromRow(*updated);
}

std::vector<RowWrapper> ItemDatabase::parentChainRows(ItemIdentifier item) {
    return queryRows(parentChainSql, item);
}

ItemDatabase::Entry ItemDatabase::entry(ItemIdentifier item) {
    std::lock_guard lock(connMutex_);
    checkSimulatedError(item, AccessType::read);
    auto row = liveItemRow(item);
    if (!row) throw CommonError::notFound(item);
    return entryFromRow(*row);
}

std::optional<ItemDatabase::Entry> ItemDatabase::entry(const std::string& name, ItemIdentifier folder) {
    std::lock_guard lock(connMutex_);
    auto row = queryRow(liveNamedSql, folder, name);
    if (!row) return std::nullopt;
    return entryFromRow(*row);
}

}  // namespace itemstore
