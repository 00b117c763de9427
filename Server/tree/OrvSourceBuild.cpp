// The build as a whole: the trash container, space folders, projects and their nested items,
// attachment folders, the pruning of empty nested items and the closing passes (sibling names
// and child counts). Files, versions, documents and Recently Deleted have files of their own.
#include "Server/tree/OrvSourceBuild.h"

#include "Common/OrvItemIdentity.h"
#include "Server/journal/OrvUUID.h"

#include "platform/Log.h"
#include "platform/SharedDefaults.h"

#include <algorithm>

using DomainService::Entry;
using DomainService::EntryMetadata;
using DomainService::EntryType;
using DomainService::Version;
namespace FileSystemFlags = DomainService::FileSystemFlags;

namespace orvbuild {

// Turns the rows of the listed spaces into one map of entries that are linked only by parent
// identifiers. buildTree makes a SpaceBuild for each space that has both rows and a feed, and
// buildSpace runs the passes over it. The passes share its id-to-entry maps, so projects come
// first, then attachment folders, then what hangs below them, and pruning comes last. Items and
// folders can be listed before their parents, so both are placed in repeated passes until nothing
// more fits. Sibling names and child counts are settled once all spaces are in the map.
Entry makeEntry(std::string name, ItemIdentifier identifier, ItemIdentifier parent, Version version, EntryType type,
                std::int64_t size, std::optional<double> created, std::optional<double> modified) {
    Entry entry;
    entry.name = std::move(name);
    entry.identifier = identifier;
    entry.parent = parent;
    entry.version = version;
    entry.type = type;
    entry.size = type == EntryType::folder ? 0 : size;
    if (type == EntryType::folder) entry.childCount = 0;
    entry.metadata.fileSystemFlags = type == EntryType::folder
                                         ? FileSystemFlags::userReadable | FileSystemFlags::userExecutable
                                         : FileSystemFlags::userReadable;
    if (created) entry.metadata.creationDate = DomainService::Date::fromSecondsSince1970(*created);
    if (modified) entry.metadata.contentModificationDate = DomainService::Date::fromSecondsSince1970(*modified);
    return entry;
}

}  // namespace orvbuild

using orvbuild::makeEntry;

// An unset callback counts as off; calling an empty std::function would throw
// std::bad_function_call.
bool OrvSource::isOn(const std::function<bool()>& flag) { return flag && flag(); }

bool OrvSource::isOn(const std::function<bool(const std::string&)>& flag, const std::string& space) {
    return flag && flag(space);
}

// The shared_ptr is copied under the lock, so a caller can go on using the feed after the lock is
// released, even if the map changes. An unknown key gives null.
std::shared_ptr<OrvFeed> OrvSource::feed(const std::string& spaceKey) const {
    std::lock_guard guard(lock);
    auto found = feeds.find(spaceKey);
    return found == feeds.end() ? nullptr : found->second;
}

std::set<std::string> OrvSource::switchedOffProjects(const std::string& spaceId) const {
    if (!defaults_) return {};
    // The space id is lower-cased for the setting's name, but the project ids in the list are
    // later matched exactly.
    auto list = defaults_->stringListValue("orv.disabledProjects." + asciiLowercased(spaceId));
    return list ? std::set<std::string>(list->begin(), list->end()) : std::set<std::string>();
}

OrvSource::Built OrvSource::buildTree(const SpaceList& spaces, const RowsBySpace& rows, bool includeVersions,
                                      const TrashBySpace& trashRows) {
    Built built;
    NameList names;
    // A copy for this build. Each SpaceBuild refers to it, so spaces early in the list can leave
    // fewer probes for later ones.
    std::int64_t probeBudget = versionProbeBudget;

    // Room for an entry of each row up front: the maps are not rehashed as they grow, and the
    // tree keeps about one bucket an entry instead of up to two.
    std::size_t rowCount = 1 + spaces.size(), refCount = 0;
    for (const auto& [key, spaceRows] : rows) {
        rowCount += spaceRows.items.size() + spaceRows.folders.size() + spaceRows.files.size() +
                    spaceRows.versions.size() + spaceRows.docs.size() + spaceRows.docFolders.size();
        refCount += spaceRows.files.size() + spaceRows.versions.size() + spaceRows.docs.size();
    }
    built.entries.reserve(rowCount);
    built.spaceOf.reserve(rowCount);
    built.refs.reserve(refCount);

    // The trash container: not named through the name list, no space.
    built.entries.emplace(trashId, makeEntry(".Trash", trashId, rootId, Version::zero, EntryType::folder, 0,
                                             std::nullopt, std::nullopt));

    for (const auto& [spaceId, spaceName] : spaces) {
        const std::string key = asciiLowercased(spaceId);
        auto spaceRows = rows.find(key);
        if (spaceRows == rows.end()) continue;
        auto spaceFeed = feed(key);
        if (!spaceFeed) continue;

        // Values follow the struct's field order. The container starts as the root, and in a flat
        // source it stays there, so projects land directly under the root.
        SpaceBuild space{built, names, probeBudget, spaceId, key, key, rootId, std::move(spaceFeed), {}, {}, {}, {}, {}};
        if (!flat) {
            const ItemIdentifier identifier = OrvItemIdentity::itemId(spaceId);
            Entry folder = makeEntry(recordName(spaceName, identifier, names), identifier, rootId, Version::zero,
                                     EntryType::folder, 0, std::nullopt, std::nullopt);
            if (isOn(keepsDownloaded, spaceId)) {
                folder.userInfo.edit().keepDownloaded = true;
                // Computed after the flag is set, from the folder as it will be stored. A space
                // folder without the flag keeps Version::zero.
                folder.version.metadata = folderVersionIdentity(folder, 0);
            }
            space.add(std::move(folder));
            space.container = identifier;
        }
        buildSpace(space, spaceRows->second, includeVersions, trashRows);
    }

    // Has to wait for the last space: space folders are siblings under the root, and in a flat
    // source so are the projects of different spaces.
    disambiguateSiblings(built.entries, names, rootId);

    // Child counts of every folder, the trash container and space folders included.
    std::unordered_map<ItemIdentifier, std::int64_t> counts;
    // Three entries that name P as parent leave counts[P] at 3. The second loop overwrites counts
    // set during the build.
    for (const auto& [identifier, entry] : built.entries) ++counts[entry.parent];
    for (auto& [identifier, entry] : built.entries) {
        if (entry.type != EntryType::folder) continue;
        auto count = counts.find(identifier);
        entry.childCount = count == counts.end() ? 0 : count->second;
        entry.size = 0;
    }
    return built;
}

void OrvSource::buildSpace(SpaceBuild& space, const OrvSpaceRows& rows, bool includeVersions,
                           const TrashBySpace& trashRows) {
    buildProjects(space, rows);
    buildFolders(space, rows);
    buildFiles(space, rows);
    if (!flat) {
        if (auto trashed = trashRows.find(space.key); trashed != trashRows.end())
            buildRecentlyDeleted(space, rows, trashed->second);
    }
    if (includeVersions) buildVersions(space, rows);
    if (isOn(showsDocuments)) buildDocuments(space, rows);
    // Comes after the documents, because a nested item whose only child is its "Docs" folder has
    // to stay.
    pruneEmptyNestedItems(space);
}

void OrvSource::buildProjects(SpaceBuild& space, const OrvSpaceRows& rows) {
    const auto switchedOff = switchedOffProjects(space.id);

    // Projects: items without parent that are not archived, in item order.
    std::vector<const OrvItem*> projects;
    for (const auto& item : rows.items)
        if (!item.parentId && !item.archivedAt) projects.push_back(&item);
    orvbuild::stableSort(projects, itemOrder);

    // Titles are listed before the switched-off check, so a switched-off project still has its
    // title here, while an archived one does not.
    auto& titles = space.built.titles[space.key];
    for (const OrvItem* project : projects) titles.emplace_back(project->id, project->title);

    auto place = [&](const OrvItem& item, ItemIdentifier parent) {
        const ItemIdentifier identifier = OrvItemIdentity::itemId(item.id);
        space.add(makeEntry(recordName(item.title, identifier, space.names), identifier, parent,
                            Version{0, wholeSeconds(item.updatedAt)}, EntryType::folder, 0, item.createdAt,
                            item.updatedAt));
        space.projects.insert_or_assign(item.id, identifier);
        return identifier;
    };
    for (const OrvItem* project : projects) {
        // Skipping the project keeps its id out of space.projects, so the later lookups also leave
        // out its nested items, folders and files.
        if (switchedOff.contains(project->id)) continue;
        place(*project, space.container);
        // These pointers lead into rows.items, so the rows must stay alive and unchanged while the
        // SpaceBuild is in use.
        space.shownProjects.push_back(project);
    }

    // Nested items, in passes: an item is placed once its parent is. Items whose parent never
    // appears (archived, switched off, unknown, or a cycle) are left out.
    std::vector<const OrvItem*> pending;
    for (const auto& item : rows.items)
        if (item.parentId) pending.push_back(&item);
    bool placedAny = true;
    // Take project P with A inside it and B inside A, sorted as B, A. The first pass keeps B
    // waiting and places A; the second places B. A cycle places nothing in a pass, which ends the
    // loop.
    while (placedAny && !pending.empty()) {
        placedAny = false;
        orvbuild::stableSort(pending, itemOrder);
        std::vector<const OrvItem*> waiting;
        for (const OrvItem* item : pending) {
            auto parent = space.projects.find(*item->parentId);
            if (parent == space.projects.end()) {
                waiting.push_back(item);
                continue;
            }
            // Top-level projects never enter this set, so pruning cannot remove them, however
            // empty they are.
            space.nestedItems.insert(place(*item, parent->second));
            placedAny = true;
        }
        pending = std::move(waiting);
    }
}

void OrvSource::buildFolders(SpaceBuild& space, const OrvSpaceRows& rows) {
    std::unordered_set<std::string> folderIds;
    // Folder rows of hidden items count too. The set tells a parent that is still unplaced from
    // one that has no row.
    for (const auto& folder : rows.folders) folderIds.insert(folder.id);

    std::vector<const OrvFolder*> pending;
    // Folders whose item has no entry drop out here, so the at() calls below cannot throw.
    for (const auto& folder : rows.folders)
        if (space.projects.contains(folder.itemId)) pending.push_back(&folder);

    auto place = [&](const OrvFolder& folder, ItemIdentifier parent) {
        const ItemIdentifier identifier = OrvItemIdentity::itemId(folder.id);
        space.add(makeEntry(recordName(folder.name, identifier, space.names), identifier, parent,
                            Version{0, wholeSeconds(folder.updatedAt)}, EntryType::folder, 0, folder.createdAt,
                            folder.updatedAt));
        space.folders.insert_or_assign(folder.id, identifier);
    };

    bool placedAny = true;
    while (placedAny && !pending.empty()) {
        placedAny = false;
        orvbuild::stableSort(pending, folderOrder);
        std::vector<const OrvFolder*> waiting;
        for (const OrvFolder* folder : pending) {
            std::optional<ItemIdentifier> parent;
            // There are three outcomes. A known parent that is placed is used; a known parent not
            // yet placed leaves the value empty, so the folder waits; no parent, or an id with no
            // row, puts the folder at its item's root at once.
            if (folder->parentFolderId && folderIds.contains(*folder->parentFolderId)) {
                if (auto found = space.folders.find(*folder->parentFolderId); found != space.folders.end())
                    parent = found->second;
            } else {
                parent = space.projects.at(folder->itemId);
            }
            if (!parent) {
                waiting.push_back(folder);
                continue;
            }
            place(*folder, *parent);
            placedAny = true;
        }
        pending = std::move(waiting);
    }

    // A parent chain that never resolves (a cycle, or a parent folder of a hidden item): the
    // folder hangs at its item's root.
    for (const OrvFolder* folder : pending) place(*folder, space.projects.at(folder->itemId));
    if (!pending.empty())
        logger.error("%ld attachment folders had an unresolvable parent chain; placed at their item's root",
                     static_cast<long>(pending.size()));
}

void OrvSource::pruneEmptyNestedItems(SpaceBuild& space) {
    // Children of this space's nested items are entries of this space; count them once, then
    // remove empty nested items bottom-up, which is what repeated counting passes come to.
    auto& entries = space.built.entries;
    std::unordered_map<ItemIdentifier, std::int64_t> children;
    for (const ItemIdentifier identifier : space.added) {
        auto entry = entries.find(identifier);
        if (entry != entries.end() && space.nestedItems.contains(entry->second.parent)) ++children[entry->second.parent];
    }
    std::vector<ItemIdentifier> empty;
    for (const ItemIdentifier item : space.nestedItems)
        if (entries.contains(item) && !children.contains(item)) empty.push_back(item);
    while (!empty.empty()) {
        const ItemIdentifier item = empty.back();
        empty.pop_back();
        auto entry = entries.find(item);
        if (entry == entries.end()) continue;
        const ItemIdentifier parent = entry->second.parent;
        // space.projects still maps the removed id, so a pass run after pruning could hang entries
        // under a parent that is gone.
        entries.erase(entry);
        space.built.spaceOf.erase(item);
        space.nestedItems.erase(item);
        // For project P with A inside it and an empty B inside A, removing B takes children[A]
        // from 1 to 0, so A is removed next. P is not a nested item and stays. A file in A would
        // have made the count 2, and A would stay at 1.
        if (space.nestedItems.contains(parent) && --children[parent] == 0) empty.push_back(parent);
    }
}
