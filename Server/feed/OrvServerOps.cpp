// The local application of server operations to the rows between snapshots. Nine file and folder
// operations are applied; every other row operation forces a snapshot. An applier runs all its
// tests before its first change, so a refused operation leaves the rows as they were.
#include "Server/contract/OrvContract.h"
#include "Server/contract/OrvFinderName.h"
#include "Server/contract/OrvRowDate.h"
#include "Server/contract/OrvText.h"
#include "Server/feed/OrvFeedJson.h"
#include "Server/feed/OrvResumeCursor.h"
#include "Server/journal/OrvWireRules.h"

#include <unordered_map>
#include <unordered_set>

namespace {

using json::Json;
using orvfeed::asciiLowercased;
using orvfeed::member;
using Op = OrvContract::Op;
using Force = OrvResumeCursor::Force;

// Adding an operation here also needs a case in applyServerOp. Without one it would fall to that
// switch's default and be reported as applied with no row changed.
bool isLocallyApplied(Op op) {
    switch (op) {
        case Op::attachmentDelete:
        case Op::attachmentMove:
        case Op::attachmentNewVersion:
        case Op::attachmentRegister:
        case Op::attachmentRename:
        case Op::folderCreate:
        case Op::folderDelete:
        case Op::folderMove:
        case Op::folderRename: return true;
        default: return false;
    }
}

// The reference points into `op`, so it holds only as long as the operation does. `refusal`
// becomes the text of the thrown Force.
const Json& objectMember(const Json& op, std::string_view key, const char* refusal) {
    const Json* value = member(op, key);
    if (!value || !value->is_object()) throw Force(refusal);
    return *value;
}

// Throws instead of using the local clock, so rows never carry a time the server did not give.
// Callers ask for it before they change a row.
double serverTime(const OrvResumeCursor::ServerOp& op) {
    auto time = op.serverTs ? parseRowDate(*op.serverTs) : std::nullopt;
    if (!time) throw Force("op without a readable serverTs");
    return *time;
}

// Parent id → child folder ids, over every held folder that has a parent.
std::unordered_map<std::string, std::vector<std::string>> childrenOf(
    const std::unordered_map<std::string, OrvFolder>& folders) {
    // Built anew from the rows on each call, so it cannot go stale after a move or delete, at the
    // price of a pass over all folders. A parent the feed does not hold can still appear as a key.
    std::unordered_map<std::string, std::vector<std::string>> children;
    for (const auto& [id, folder] : folders)
        if (folder.parentFolderId) children[*folder.parentFolderId].push_back(id);
    return children;
}

// Normalizing first makes an accented letter match whether it came as one code point or as a base
// letter plus a combining mark; lowering the case then removes case differences.
std::string nameKey(std::string_view name) { return lowercasedForNameComparison(OrvText::nfc(name)); }

}  // namespace

// ---- folder tree ----------------------------------------------------------------------------

std::vector<std::string> OrvResumeCursor::folderSubtree(const std::string& folderId) const {
    // The result starts with the folder itself, even one that is not held, followed by its
    // descendants in no promised order. applyServerOp relies on the folder being included when
    // deleting, and applyFolderMove when refusing a folder as its own parent.
    const auto children = childrenOf(rows.folders);
    std::vector<std::string> out;
    std::unordered_set<std::string> visited;
    std::vector<std::string> stack{folderId};
    while (!stack.empty()) {
        std::string id = std::move(stack.back());
        stack.pop_back();
        // Snapshot rows are not checked for cycles, so a folder met twice is skipped; otherwise
        // two folders naming each other as parent would loop forever.
        if (!visited.insert(id).second) continue;
        out.push_back(id);
        if (auto found = children.find(id); found != children.end())
            for (const auto& child : found->second) stack.push_back(child);
    }
    return out;
}

// Counts held folders from this one up to the top: none gives 0, a top-level folder 1, its child
// 2. The walk ends at a parent that is not held or at one already seen, so broken chains and
// cycles still give a finite count.
std::int64_t OrvResumeCursor::folderDepth(const std::optional<std::string>& folderId) const {
    std::int64_t depth = 0;
    std::unordered_set<std::string> seen;
    std::optional<std::string> id = folderId;
    while (id) {
        auto found = rows.folders.find(*id);
        if (found == rows.folders.end() || !seen.insert(*id).second) break;
        ++depth;
        id = found->second.parentFolderId;
    }
    return depth;
}

// Counts levels with the folder itself as 1, so a folder with one layer of children has height 2.
// Added to the depth of a new parent, it gives the level of the deepest folder after a move.
std::int64_t OrvResumeCursor::subtreeHeight(const std::string& folderId) const {
    const auto children = childrenOf(rows.folders);
    std::int64_t height = 0;
    std::unordered_set<std::string> visited;
    std::vector<std::pair<std::string, std::int64_t>> stack{{folderId, 1}};
    while (!stack.empty()) {
        auto [id, level] = std::move(stack.back());
        stack.pop_back();
        if (!visited.insert(id).second) continue;
        height = std::max(height, level);
        if (auto found = children.find(id); found != children.end())
            for (const auto& child : found->second) stack.emplace_back(child, level + 1);
    }
    return height;
}

// ---- tests shared by the appliers ---------------------------------------------------------------

const OrvFile& OrvResumeCursor::heldFile(const std::string& id) const {
    // The reference points into the map. Appliers copy the row, change the copy and write it back
    // last, so a Force thrown in between leaves the held row untouched.
    auto found = rows.files.find(id);
    if (found == rows.files.end()) throw Force("attachment the feed does not hold");
    return found->second;
}

const OrvFolder& OrvResumeCursor::heldFolder(const std::string& id) const {
    auto found = rows.folders.find(id);
    if (found == rows.folders.end()) throw Force("folder the feed does not hold");
    return found->second;
}

void OrvResumeCursor::checkTargetFolder(const std::optional<std::string>& folderId, const std::string& itemId) const {
    // No folder means the top level of the item, which needs no lookup.
    if (!folderId) return;
    auto found = rows.folders.find(*folderId);
    if (found == rows.folders.end()) throw Force("target folder the feed does not hold");
    // Keeps a file or folder on the same item as the folder that holds it.
    if (found->second.itemId != itemId) throw Force("target folder on another item");
}

void OrvResumeCursor::checkFolderNameFree(const std::string& name, const std::string& itemId,
                                          const std::optional<std::string>& parentId,
                                          const std::string& leftOut) const {
    const std::string key = nameKey(name);
    for (const auto& [id, folder] : rows.folders) {
        // Only siblings count: same item and same parent, where two absent parents are equal and
        // stand for the top level. `leftOut` is the folder being changed, so it does not collide
        // with its own held name.
        if (id == leftOut || folder.itemId != itemId || folder.parentFolderId != parentId) continue;
        if (nameKey(folder.name) == key) throw Force("folder name collision");
    }
}

// ---- dispatch ---------------------------------------------------------------------------------

bool OrvResumeCursor::applyServerOp(const ServerOp& op) {
    // Answers true when the operation was applied and false when it does not concern the rows.
    // Anything that concerns them but cannot be applied exactly throws Force.
    auto known = OrvContract::fromRawValue<Op>(op.type);
    if (!known || !isLocallyApplied(*known)) {
        // Tested on the raw type, so an operation the contract does not know can also force a
        // snapshot.
        if (touchesRows(op.type)) throw Force("not applied locally");
        return false;
    }
    const Json* space = member(op.op, "spaceId");
    // Only the incoming id is lowered, so the cursor's own spaceId must already be in lower case
    // or every operation would be refused.
    if (!space || !space->is_string() || asciiLowercased(space->get_ref<const std::string&>()) != spaceId)
        throw Force("envelope spaceId missing or for another space");
    const Json* entity = member(op.op, "entityId");
    if (!entity || !entity->is_string() || entity->get_ref<const std::string&>().empty()) throw Force("no entityId");
    const std::string entityId = entity->get<std::string>();

    switch (*known) {
        case Op::attachmentDelete:
            // Called only for its throw: deleting a file that is not held shows that the rows
            // differ from the server's.
            heldFile(entityId);
            rows.files.erase(entityId);
            break;
        case Op::attachmentMove: {
            OrvFile file = heldFile(entityId);
            // The key's mere presence refuses the move, whatever value it holds.
            if (op.op.contains("toSpaceId")) throw Force("cross-space move");
            auto itemId = optionalOpString(op.op, "itemId");
            if (itemId && *itemId != file.itemId) throw Force("cross-item move");
            // Without this test a missing key would read as none and move the file out of its
            // folder. A present key that reads as none does mean that.
            if (!op.op.contains("folderId")) throw Force("move without folderId");
            auto folderId = optionalOpString(op.op, "folderId");
            checkTargetFolder(folderId, file.itemId);
            file.folderId = std::move(folderId);
            rows.files.insert_or_assign(entityId, std::move(file));
            break;
        }
        case Op::attachmentRename: {
            OrvFile file = heldFile(entityId);
            file.name = requiredOpString(op.op, "fileName");
            rows.files.insert_or_assign(entityId, std::move(file));
            break;
        }
        case Op::attachmentRegister: applyRegister(op, entityId); break;
        case Op::attachmentNewVersion: applyNewVersion(op, entityId); break;
        case Op::folderCreate: applyFolderCreate(op, entityId); break;
        case Op::folderDelete: {
            heldFolder(entityId);
            // Collected before any erase, because the walk needs the parent links of the rows
            // about to go.
            const auto subtree = folderSubtree(entityId);
            const std::unordered_set<std::string> removed(subtree.begin(), subtree.end());
            for (const auto& id : subtree) rows.folders.erase(id);
            // Files go with their folders: deleting A with child B removes the files in both,
            // while files without a folder stay.
            std::erase_if(rows.files, [&](const auto& entry) {
                return entry.second.folderId && removed.contains(*entry.second.folderId);
            });
            break;
        }
        case Op::folderMove: applyFolderMove(op, entityId); break;
        case Op::folderRename: {
            OrvFolder folder = heldFolder(entityId);
            std::string name = requiredOpString(op.op, "name");
            // Leaving out the folder itself allows a rename that changes only letter case, such as
            // "mix" to "Mix".
            checkFolderNameFree(name, folder.itemId, folder.parentFolderId, entityId);
            folder.name = std::move(name);
            rows.folders.insert_or_assign(entityId, std::move(folder));
            break;
        }
        default: break;
    }
    return true;
}

// ---- the longer appliers ----------------------------------------------------------------------

void OrvResumeCursor::applyRegister(const ServerOp& op, const std::string& entityId) {
    // Builds a row in the shape of a snapshot's and runs it through decodeFile, so a registered
    // file follows the same rules as one read from a snapshot.
    const Json& data = objectMember(op.op, "data", "register without data");
    auto itemId = optionalOpString(data, "itemId");
    if (!itemId) itemId = optionalOpString(data, "projectId");
    if (!itemId) itemId = optionalOpString(data, "subtaskId");
    if (!itemId) throw Force("register without an item");
    if (!rows.items.contains(*itemId)) throw Force("register into an item the feed does not hold");
    auto folderId = optionalOpString(data, "folderId");
    checkTargetFolder(folderId, *itemId);
    const std::string fileName = requiredOpString(data, "fileName");
    const std::string source = optionalOpString(data, "source").value_or("upload");
    auto versionId = optionalOpString(data, "versionId");
    if (versionId && !OrvContract::isUUID(*versionId)) throw Force("register versionId is not a UUID");
    const Json* fileSize = member(data, "fileSize");
    // A missing or null size passes here; decodeFile then refuses it for an upload and reads it as
    // 0 for other sources.
    if (fileSize && !fileSize->is_null() && !int64FromJSON(fileSize)) throw Force("register fileSize is not an integer");
    const double time = serverTime(op);

    Json row = Json::object();
    row["id"] = entityId;
    row["itemId"] = *itemId;
    row["fileName"] = fileName;
    row["source"] = source;
    // Numeric row dates are in milliseconds while serverTime answers seconds: 1700000000.5 is
    // written as 1700000000500.
    row["createdAt"] = time * 1000.0;
    row["updatedAt"] = time * 1000.0;
    if (folderId) row["folderId"] = *folderId;
    if (fileSize && !fileSize->is_null()) row["fileSize"] = *fileSize;
    if (versionId && source == "upload") row["currentVersionId"] = *versionId;
    // Hash and modification time are passed on as received; decodeFile judges them, and a
    // malformed one ends in the Force below.
    if (const Json* hash = member(data, "contentHash")) row["contentHash"] = *hash;
    if (const Json* modified = member(data, "clientModifiedAt")) row["clientModifiedAt"] = *modified;
    if (const Json* actor = member(op.op, "actorId"); actor && actor->is_string() &&
                                                      OrvContract::isUUID(actor->get_ref<const std::string&>()))
        row["uploadedBy"] = *actor;

    auto decoded = OrvRowStore::decodeFile(row, false);
    if (!decoded) throw Force("register payload failed row decoding");
    if (auto held = rows.files.find(entityId); held != rows.files.end()) {
        // A register for a held file is accepted only as a repeat, with the same item and version.
        // The held dates are then kept, so the repeat does not make the file look newer.
        if (held->second.itemId != decoded->itemId || held->second.currentVersionId != decoded->currentVersionId)
            throw Force("register of a held row with different content");
        decoded->createdAt = held->second.createdAt;
        decoded->updatedAt = held->second.updatedAt;
    }
    rows.files.insert_or_assign(entityId, std::move(*decoded));
}

void OrvResumeCursor::applyNewVersion(const ServerOp& op, const std::string& entityId) {
    OrvFile file = heldFile(entityId);
    const Json* version = member(op.op, "versionId");
    if (!version || !version->is_string() || !OrvContract::isUUID(version->get_ref<const std::string&>()))
        throw Force("newVersion versionId missing or not a UUID");
    const std::string newVersion = asciiLowercased(version->get_ref<const std::string&>());
    if (!op.op.contains("baseVersionId")) throw Force("newVersion without baseVersionId");
    auto base = optionalOpString(op.op, "baseVersionId");
    if (base) base = asciiLowercased(*base);
    const Json* data = member(op.op, "data");
    const auto size = data && data->is_object() ? int64FromJSON(member(*data, "size")) : std::nullopt;
    // Also guards the reads of `data` below: a size can be present only when `data` is an object.
    if (!size) throw Force("newVersion without data.size");
    auto hash = optionalOpString(*data, "contentHash");
    auto modifiedText = optionalOpString(*data, "clientModifiedAt");
    std::optional<double> modified;
    if (modifiedText) {
        modified = parseWireTimestamp(*modifiedText);
        if (!modified) throw Force("newVersion clientModifiedAt unreadable");
    }
    std::optional<std::string> current;
    if (file.currentVersionId) current = asciiLowercased(*file.currentVersionId);
    // Passes when neither side has a version, when the base is the held version, or when the new
    // version is already held. With "v1" held, base "v1" and new "v2" pass; the same operation
    // arriving again finds "v2" held and passes by the last case. With "v3" held it is refused.
    const bool basePasses = (!current && !base) || (current && base && *current == *base) ||
                            (current && *current == newVersion);
    if (!basePasses) throw Force("base version mismatch");

    file.currentVersionId = newVersion;
    file.size = *size;
    // An absent hash or modification time clears the held one, because the old values describe the
    // replaced content.
    file.contentHash = hash ? std::optional<std::string>(asciiLowercased(*hash)) : std::nullopt;
    file.clientModifiedAt = modified;
    rows.files.insert_or_assign(entityId, std::move(file));
}

void OrvResumeCursor::applyFolderCreate(const ServerOp& op, const std::string& entityId) {
    const Json& data = objectMember(op.op, "data", "folder.create without data");
    auto itemId = optionalOpString(data, "itemId");
    if (!itemId) itemId = optionalOpString(data, "projectId");
    if (!itemId) throw Force("folder.create without an item");
    if (!rows.items.contains(*itemId)) throw Force("folder.create in an item the feed does not hold");
    auto parent = optionalOpString(data, "parentFolderId");
    std::string name = requiredOpString(data, "name");
    const double time = serverTime(op);
    // Read again below for the dates, so nothing may change rows.folders until the final insert,
    // which can invalidate the iterator.
    auto held = rows.folders.find(entityId);
    if (held != rows.folders.end() && held->second.itemId != *itemId)
        throw Force("folder.create of a held folder on another item");
    checkTargetFolder(parent, *itemId);
    if (parent && *parent == entityId) throw Force("folder parented to itself");
    // The parent's depth plus one is the new folder's own level: a parent at depth 2 puts it at 3,
    // and a top-level folder is at 1.
    if (folderDepth(parent) + 1 > folderDepthLimit) throw Force("folder depth limit");
    checkFolderNameFree(name, *itemId, parent, entityId);

    OrvFolder folder;
    folder.id = entityId;
    folder.itemId = *itemId;
    folder.parentFolderId = std::move(parent);
    folder.name = std::move(name);
    const bool isHeld = held != rows.folders.end();
    // Creating a folder that is already held keeps its dates, and the server time fills only a
    // date that is missing.
    folder.createdAt = isHeld && held->second.createdAt ? held->second.createdAt : time;
    folder.updatedAt = isHeld && held->second.updatedAt ? held->second.updatedAt : time;
    rows.folders.insert_or_assign(entityId, std::move(folder));
}

void OrvResumeCursor::applyFolderMove(const ServerOp& op, const std::string& entityId) {
    OrvFolder folder = heldFolder(entityId);
    if (!op.op.contains("parentFolderId")) throw Force("folder.move without parentFolderId");
    auto parent = optionalOpString(op.op, "parentFolderId");
    checkTargetFolder(parent, folder.itemId);
    if (parent) {
        // The subtree includes the folder itself, so this refuses both a move into itself and a
        // move below one of its descendants; either would cut the branch off from the top as a
        // cycle.
        const auto subtree = folderSubtree(entityId);
        if (std::find(subtree.begin(), subtree.end(), *parent) != subtree.end())
            throw Force("folder move into its own subtree");
    }
    // A folder of height 2 moved under a parent at depth 2 reaches level 4, and that deepest level
    // must stay within the limit. A move to the top level starts from 0.
    if (folderDepth(parent) + subtreeHeight(entityId) > folderDepthLimit) throw Force("folder depth limit");
    checkFolderNameFree(folder.name, folder.itemId, parent, entityId);
    // Only this link changes. Subfolders and files refer to the folder by its id, so the whole
    // branch moves with it.
    folder.parentFolderId = std::move(parent);
    rows.folders.insert_or_assign(entityId, std::move(folder));
}
