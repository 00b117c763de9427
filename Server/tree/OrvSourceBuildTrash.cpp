// Recently Deleted: the space's trashed files and attachment folders, as the last trash read
// found them, listed flat in a "Recently Deleted" folder under the space folder.
#include "Server/tree/OrvSourceBuild.h"

#include "Common/OrvItemIdentity.h"
#include "Server/contract/OrvRowDate.h"
#include "Server/journal/OrvUUID.h"

using DomainService::Entry;
using DomainService::EntryType;
using DomainService::Version;
using orvbuild::makeEntry;

void OrvSource::buildRecentlyDeleted(SpaceBuild& space, const OrvSpaceRows& rows, const OrvTrashRows& trashRows) {
    std::unordered_set<std::string> liveFiles;
    for (const auto& file : rows.files) liveFiles.insert(asciiLowercased(file.id));
    std::unordered_set<std::string> liveFolders;
    for (const auto& folder : rows.folders) liveFolders.insert(asciiLowercased(folder.id));
    std::unordered_map<std::string, std::string> folderDeletions;
    for (const auto& folder : trashRows.folders) folderDeletions.emplace(folder.id, folder.deletedAt);

    // Kept in delivery order (newest deletion first). Row ids are compared exactly as given
    // against the lower-cased live ids.
    std::vector<const OrvTrashedFile*> files;
    for (const auto& file : trashRows.files)
        if (file.source == "upload" && space.projects.contains(file.itemId) && !liveFiles.contains(file.id))
            files.push_back(&file);
    std::vector<const OrvTrashedFolder*> folders;
    for (const auto& folder : trashRows.folders) {
        if (!space.projects.contains(folder.itemId) || liveFolders.contains(folder.id)) continue;
        // A folder deleted together with its parent folder is represented by the parent.
        if (folder.parentFolderId) {
            auto parent = folderDeletions.find(*folder.parentFolderId);
            if (parent != folderDeletions.end() && parent->second == folder.deletedAt) continue;
        }
        folders.push_back(&folder);
    }
    if (files.empty() && folders.empty()) return;

    const ItemIdentifier recentlyDeleted = recentlyDeletedIdentifier(space.key);
    space.add(unshaped(makeEntry(recordName("Recently Deleted", recentlyDeleted, space.names), recentlyDeleted,
                                 space.container, Version::zero, EntryType::folder, 0, std::nullopt, std::nullopt)));

    auto addRow = [&](const std::string& id, const std::string& name, const std::string& deletedAt, EntryType type,
                      std::int64_t size) {
        const ItemIdentifier identifier = OrvItemIdentity::itemId(asciiLowercased(id) + ":trash");
        const std::optional<double> deleted = parseRowDate(json::Json(deletedAt));
        Entry entry = makeEntry(recordName(name, identifier, space.names), identifier, recentlyDeleted,
                                Version{OrvItemIdentity::hash("trash:" + deletedAt), 0}, type, size, std::nullopt,
                                deleted);
        entry.userInfo.edit().inRecentlyDeleted = true;
        space.add(unshaped(std::move(entry)));
    };
    for (const OrvTrashedFolder* folder : folders)
        addRow(folder->id, folder->name, folder->deletedAt, EntryType::folder, 0);
    for (const OrvTrashedFile* file : files) addRow(file->id, file->name, file->deletedAt, EntryType::file, file->size);
}
