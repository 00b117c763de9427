// Entry shaping at refresh: what the user may do with each entry in Finder (capability bits and
// the user-writable flag), which folders hold documents, child counts, and the comparisons the
// commit uses. Capability values feed the metadata version, so a changed switch or write level
// makes Finder fetch the entry again.
#include "Server/tree/OrvSource.h"

#include "Common/OrvItemIdentity.h"
#include "Server/feed/OrvFeedWriting.h"
#include "Server/journal/OrvUUID.h"

#include "platform/Log.h"

#include <map>
#include <tuple>

using DomainService::Entry;
using DomainService::EntryMetadata;
using DomainService::EntryType;
namespace FileSystemFlags = DomainService::FileSystemFlags;

namespace {

// Capability bits of an entry.
namespace bit {
// Each value is a separate power of two, so they can be added or combined with OR: rename, move
// and saveContent together give 2 + 4 + 16 = 22.
constexpr std::int64_t addItems = 1;
constexpr std::int64_t rename = 2;
constexpr std::int64_t move = 4;
constexpr std::int64_t remove = 8;
constexpr std::int64_t saveContent = 16;
}  // namespace bit

// A feed question that fails counts as no.
template <class Question>
bool askFeed(Question question) {
    // A failed question withholds the capability for this build instead of ending the refresh.
    // Only exceptions derived from std::exception are absorbed.
    try {
        return question();
    } catch (const std::exception&) {
        return false;
    }
}

// Entries that get equal user information share it: a tree of files shaped alike keeps one
// record for all of them rather than one each.
class SharedShapes {
public:
    // The shaping itself is done by OrvSource::withFileCapabilities; this wrapper only lets the
    // resulting user information be shared.
    Entry fileCapabilities(const Entry& entry, std::int64_t value) {
        return shaped(entry, value, false, [&] { return OrvSource::withFileCapabilities(entry, value); });
    }
    Entry folderCapabilities(const Entry& entry, std::int64_t value) {
        return shaped(entry, value, true, [&] { return OrvSource::withFolderCapabilities(entry, value); });
    }

private:
    template <class Shape>
    Entry shaped(const Entry& entry, std::int64_t value, bool folder, Shape shape) {
        // The entry is shaped in full first, and only its user information may then be swapped for
        // a stored one. Name, version and metadata stay its own.
        Entry out = shape();
        // The key holds the address of the input's user information, not the record itself, so an
        // address can come back with other contents. The comparison on the next line decides: only
        // an equal record is shared, otherwise the entry keeps its own.
        auto [known, inserted] = infos_.try_emplace({&*entry.userInfo, value, folder}, out.userInfo);
        if (!inserted && *known->second == *out.userInfo) out.userInfo = known->second;
        return out;
    }

    std::map<std::tuple<const Entry::UserInfo*, std::int64_t, bool>, CopyOnWrite<Entry::UserInfo>> infos_;
};

}  // namespace

// Sets or clears the user-writable bit and leaves the other file system flags as they are.
// Metadata without flags is returned unchanged, as is metadata whose bit already has the wanted
// value.
EntryMetadata OrvSource::withWritableFlag(EntryMetadata metadata, bool writable) {
    if (!metadata.fileSystemFlags) return metadata;
    const bool isWritable = (*metadata.fileSystemFlags & FileSystemFlags::userWritable) != 0;
    if (isWritable == writable) return metadata;
    EntryMetadata rebuilt = metadata;
    rebuilt.fileSystemFlags = writable ? (*metadata.fileSystemFlags | FileSystemFlags::userWritable)
                                       : (*metadata.fileSystemFlags & ~FileSystemFlags::userWritable);
    if (rebuilt.rare->favoriteRank) rebuilt.rare.edit().favoriteRank.reset();
    return rebuilt;
}

// An entry of another type passes through untouched, which lets unshaped call this on whatever it
// is given.
Entry OrvSource::withFileCapabilities(Entry entry, std::int64_t capabilities) {
    if (entry.type != EntryType::file) return entry;
    // The version is computed from the entry as it came in, with the new value passed separately,
    // before the user information and the flag are changed.
    entry.version.metadata = fileVersionIdentity(entry, capabilities);
    entry.userInfo.edit().fileCapabilities = capabilities;
    // One of the four file bits is enough to make the file writable: 16 (saveContent) does, while
    // addItems has no effect on a file.
    entry.metadata = withWritableFlag(std::move(entry.metadata), (capabilities & (bit::rename | bit::move | bit::remove | bit::saveContent)) != 0);
    return entry;
}

// The folder counterpart of withFileCapabilities. Here a value other than 0 makes the entry
// writable, addItems alone included.
Entry OrvSource::withFolderCapabilities(Entry entry, std::int64_t capabilities) {
    if (entry.type != EntryType::folder) return entry;
    entry.version.metadata = folderVersionIdentity(entry, capabilities);
    entry.userInfo.edit().folderCapabilities = capabilities;
    entry.metadata = withWritableFlag(std::move(entry.metadata), capabilities != 0);
    return entry;
}

// The warning is taken off first, so the versions are computed without it. Of the two capability
// calls, only the one that fits the entry's type has an effect; the other returns it as it is.
Entry OrvSource::unshaped(Entry entry) {
    return withFileCapabilities(withFolderCapabilities(withDeleteWarning(std::move(entry), std::nullopt), 0), 0);
}

// Dates and file system flags are not compared directly, so a change in them counts here only if
// it also changes the version.
bool OrvSource::finderEqual(const Entry& a, const Entry& b) {
    const auto& ia = *a.userInfo;
    const auto& ib = *b.userInfo;
    return a.name == b.name && a.parent == b.parent && a.version == b.version && a.size == b.size &&
           a.childCount == b.childCount && ia.folderCapabilities == ib.folderCapabilities &&
           ia.fileCapabilities == ib.fileCapabilities && ia.inRecentlyDeleted == ib.inRecentlyDeleted &&
           ia.documentReadable == ib.documentReadable;
}

// True when name, place, content, size, child count and dates all agree, so that whatever differs
// lies in the shaping. It doesn't require a difference between the two. The last condition rules
// out a `next` that equals its own unshaped form.
bool OrvSource::isRestamp(const Entry& previous, const Entry& next) {
    return previous.name == next.name && previous.parent == next.parent && previous.type == next.type &&
           previous.version.content == next.version.content && previous.size == next.size &&
           previous.childCount == next.childCount &&
           previous.metadata.creationDate == next.metadata.creationDate &&
           previous.metadata.contentModificationDate == next.metadata.contentModificationDate &&
           !finderEqual(next, unshaped(next));
}

// Counts direct children only, by tallying the parent that each entry names. It has to run on the
// final set of entries, because an entry added or moved later isn't counted.
void OrvSource::stampChildCounts(EntryMap& entries) {
    std::unordered_map<ItemIdentifier, std::int64_t> counts;
    for (const auto& [identifier, entry] : entries) ++counts[entry.parent];
    for (auto& [identifier, entry] : entries) {
        if (entry.type != EntryType::folder) continue;
        auto count = counts.find(identifier);
        // A folder that no entry names as its parent gets 0, so a count left from before doesn't
        // survive when the last child goes.
        const std::int64_t children = count == counts.end() ? 0 : count->second;
        if (entry.childCount != children) entry.childCount = children;
    }
}

// A parent gets a list even if it has no entry of its own in the map. Folders without children
// have no list, so a lookup must allow for a missing key.
OrvSource::ChildIndex OrvSource::makeChildIndex(const EntryMap& entries) {
    // Counted first, so that each folder's list is allocated once at its size.
    std::unordered_map<ItemIdentifier, std::size_t> counts;
    for (const auto& [identifier, entry] : entries) ++counts[entry.parent];
    ChildIndex index;
    index.reserve(counts.size());
    for (const auto& [parent, count] : counts) index[parent].reserve(count);
    for (const auto& [identifier, entry] : entries) index[entry.parent].push_back(identifier);
    return index;
}

// The key is turned into an item identifier in the same way as in shapeBuild, and the lookup takes
// the lock itself.
bool OrvSource::entryExists(std::string_view key) const {
    std::lock_guard guard(lock);
    return entries.contains(OrvItemIdentity::itemId(key));
}

// Changes the entries of `built` in place and returns, for each space in `rows`, the switches and
// writable projects they were shaped with. Questions to a feed go through askFeed, so a feed that
// fails costs its space some capabilities but not the whole build.
std::map<std::string, OrvWriteCapability> OrvSource::shapeBuild(Built& built, const RowsBySpace& rows) {
    std::map<std::string, OrvWriteCapability> capabilities;
    auto& entries = built.entries;
    SharedShapes shapes;

    for (const auto& [key, spaceRows] : rows) {
        // This local keeps the feed alive while the raw pointers below are in use. If there is no
        // feed, the casts give null and the write capabilities of the space stay off.
        const auto spaceFeed = feed(key);
        OrvFeed* const feedPointer = spaceFeed.get();
        auto* const membership = dynamic_cast<OrvDocumentMembership*>(feedPointer);

        // 1. Documents: rename, move and save, as the feed and the switches allow.
        if (!flat && spaceRows.complete && !spaceRows.docs.empty() && feedPointer) {
            auto* const writing = dynamic_cast<OrvDocumentWriting*>(feedPointer);
            auto* const structure = dynamic_cast<OrvDocumentStructureWriting*>(feedPointer);
            auto* const editing = dynamic_cast<OrvDocumentEditing*>(feedPointer);
            const bool editingOn = isOn(documentEditingEnabled, key);
            // Kept as a lambda so that the membership question is asked only after the cheaper
            // conditions before it have passed.
            auto renamesAllowed = [&] {
                return membership && askFeed([&] { return membership->memberRoleForDocumentRenames(); });
            };
            const bool canRename = isOn(fileOrganizationEnabled) && writing &&
                                   askFeed([&] { return writing->documentRenamesAvailable(); }) && renamesAllowed();
            const bool canMove = editingOn && structure &&
                                 askFeed([&] { return structure->documentStructureWritesAvailable(); }) &&
                                 renamesAllowed();
            // Saving asks for the plain member role, whereas renaming and moving ask for the role
            // specific to document renames.
            const bool canSave = editingOn && editing && membership && askFeed([&] { return membership->memberRole(); });
            // If nothing is allowed, the documents stay as built. Otherwise all documents of the
            // space share one value, such as 2 + 16 = 18 for rename and save without move.
            if (canRename || canMove || canSave) {
                const std::int64_t value = (canRename ? bit::rename : 0) + (canMove ? bit::move : 0) + (canSave ? bit::saveContent : 0);
                for (const auto& doc : spaceRows.docs) {
                    const ItemIdentifier identifier = OrvItemIdentity::itemId(doc.id);
                    auto entry = entries.find(identifier);
                    auto ref = built.refs.find(identifier);
                    // The reference must say that the entry is a document, so that an entry of
                    // another kind under this identifier doesn't get a document's capabilities.
                    if (entry == entries.end() || ref == built.refs.end() || ref->second.kind != OrvRef::Kind::doc)
                        continue;
                    entry->second = shapes.fileCapabilities(entry->second, value);
                }
            }
        }

        // 2. The space's switch values and writable projects.
        auto* const folderWriting = dynamic_cast<OrvFolderWriting*>(feedPointer);
        auto* const attachmentWriting = dynamic_cast<OrvAttachmentWriting*>(feedPointer);
        const bool folderWrites = folderWriting && askFeed([&] { return folderWriting->folderWritesAvailable(); });
        // Attachment writes need the folder-writing interface to exist, but not
        // folderWritesAvailable to say yes. Files may therefore be changeable where folders are
        // not.
        const bool attachmentWrites =
            folderWriting && attachmentWriting && askFeed([&] { return attachmentWriting->attachmentWritesAvailable(); });
        const bool folderChanges = folderWrites && isOn(folderChangesEnabled);
        const bool uploads = attachmentWrites && isOn(uploadBridgeEnabled);
        const bool fileOrganization = attachmentWrites && isOn(fileOrganizationEnabled);
        const bool fileDeletion = attachmentWrites && isOn(fileDeletionEnabled);
        const bool fileSaves = attachmentWrites && isOn(fileSavesEnabled);
        // File and folder deletion share one switch but depend on different feed answers, so they
        // are worked out and recorded separately.
        const bool folderDeletion = folderWrites && isOn(fileDeletionEnabled);
        OrvWriteCapability capability;
        capability.switches = (folderChanges ? OrvWriteCapability::folderChanges : 0) |
                              (uploads ? OrvWriteCapability::uploads : 0) |
                              (fileOrganization ? OrvWriteCapability::fileOrganization : 0) |
                              (fileDeletion ? OrvWriteCapability::fileDeletion : 0) |
                              (fileSaves ? OrvWriteCapability::fileSaves : 0) |
                              (folderDeletion ? OrvWriteCapability::folderDeletion : 0);
        // A switch can be on only if a cast of the feed succeeded, so `feedPointer` is not null
        // here. With all switches off, the set of writable projects stays empty.
        if (capability.switches != 0 && services_) {
            std::vector<std::string> rootProjects;
            rootProjects.reserve(spaceRows.items.size());
            for (const auto& item : spaceRows.items) rootProjects.push_back(item.rootProjectId);
            // If the service can't answer, the set stays empty and the folders below get 0, as if
            // no project were writable. The refresh goes on, and the returned capability still
            // holds the switches.
            try {
                capability.writable = services_->writableProjects(*feedPointer, rootProjects);
            } catch (const std::exception& error) {
                logger.error("writable projects of space %{public}s unknown: %{public}s", key.substr(0, 8), error.what());
            }
        }
        const auto& writable = capability.writable;

        // 3. Project and nested item folders.
        std::unordered_map<std::string, const OrvItem*> firstItem;
        // When an id occurs twice, emplace keeps the first item. The pointers refer into
        // `spaceRows.items` and are used only within this pass of the loop.
        for (const auto& item : spaceRows.items) firstItem.emplace(item.id, &item);
        for (const auto& item : spaceRows.items) {
            auto entry = entries.find(OrvItemIdentity::itemId(item.id));
            if (entry == entries.end()) continue;
            // An item folder in a project that isn't writable is stamped with 0 rather than
            // skipped.
            entry->second = shapes.folderCapabilities(entry->second, writable.contains(item.rootProjectId) ? bit::addItems : 0);
        }

        // 4. Attachment folders, with their linked-file notices whatever the switches.
        const std::int64_t folderValue = (folderChanges ? bit::addItems | bit::rename | bit::move : bit::addItems) | (folderDeletion ? bit::remove : 0);
        const auto linked = linkedFileMaps(spaceRows);
        for (const auto& folder : spaceRows.folders) {
            auto entry = entries.find(OrvItemIdentity::itemId(folder.id));
            if (entry == entries.end()) continue;
            auto item = firstItem.find(folder.itemId);
            // A folder whose item isn't among the rows counts as not writable, since its project
            // can't be determined.
            const bool folderWritable = item != firstItem.end() && writable.contains(item->second->rootProjectId);
            // The notice is added before the capabilities, so the version computed next is based
            // on the entry that carries it.
            Entry noticed = withLinkedFiles(entry->second, hiddenLinkedFileNames(folder.id, folder.itemId, linked));
            // In a writable project the value is 1 with neither folder switch on, and 1 + 2 + 4 +
            // 8 = 15 with both folder changes and deletion.
            entry->second = shapes.folderCapabilities(noticed, folderWritable ? folderValue : 0);
        }

        // 5. Files, with their deletion warnings.
        if (spaceRows.complete && (fileOrganization || fileDeletion || fileSaves)) {
            // With all three switches on, the value is 2 + 4 + 8 + 16 = 30; with deletion alone it
            // is 8.
            const std::int64_t fileValue =
                (fileOrganization ? bit::rename | bit::move : 0) + (fileDeletion ? bit::remove : 0) + (fileSaves ? bit::saveContent : 0);
            std::map<std::string, OrvUsageAnswer> answers;
            // The usage answers are copied under the lock, so the loop runs without it. When
            // deletion is off the map stays empty, and withDeleteWarning is given no answer.
            if (fileDeletion) {
                std::lock_guard guard(lock);
                answers = usage;
            }
            for (const auto& file : spaceRows.files) {
                if (file.source != "upload") continue;
                auto item = firstItem.find(file.itemId);
                // Unlike folders, files in a project that isn't writable are left as built, not
                // stamped with 0.
                if (item == firstItem.end() || !writable.contains(item->second->rootProjectId)) continue;
                auto root = firstItem.find(item->second->rootProjectId);
                // The root project must itself be among the rows, have no parent and not be
                // archived; otherwise its files get no capabilities, even if the project is
                // writable.
                if (root == firstItem.end() || root->second->parentId || root->second->archivedAt) continue;
                auto entry = entries.find(OrvItemIdentity::itemId(file.id));
                if (entry == entries.end()) continue;
                std::optional<OrvUsageAnswer> answer;
                // Answers are looked up by lower-cased file id. A file without one is still
                // shaped, with an empty answer.
                if (auto found = answers.find(asciiLowercased(file.id)); found != answers.end()) answer = found->second;
                // The warning goes on first, so that the version withFileCapabilities computes is
                // based on the entry with its warning.
                entry->second = shapes.fileCapabilities(withDeleteWarning(entry->second, answer), fileValue);
            }
        }
        // The move has to come last, because `writable` refers into this capability and is read by
        // the steps above.
        capabilities.insert_or_assign(key, std::move(capability));
    }

    // 6. "Docs" containers of every space.
    for (const ItemIdentifier identifier : built.docContainers) {
        auto entry = entries.find(identifier);
        auto space = built.spaceOf.find(identifier);
        if (entry == entries.end() || space == built.spaceOf.end()) continue;
        // The container mark is set before the switch is consulted, so it is there even when
        // documents can't be added.
        entry->second.userInfo.edit().documentContainer = true;
        if (flat || !isOn(documentEditingEnabled, space->second)) continue;
        const auto spaceFeed = feed(space->second);
        auto* const structure = dynamic_cast<OrvDocumentStructureWriting*>(spaceFeed.get());
        auto* const membership = dynamic_cast<OrvDocumentMembership*>(spaceFeed.get());
        // Adding to a container needs the same two feed answers as moving a document. If either is
        // no, the container keeps the capabilities it was built with.
        if (structure && askFeed([&] { return structure->documentStructureWritesAvailable(); }) && membership &&
            askFeed([&] { return membership->memberRoleForDocumentRenames(); }))
            entry->second = withFolderCapabilities(entry->second, bit::addItems);
    }
    return capabilities;
}
