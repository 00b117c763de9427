/*
 * Holds the mappings and tables behind the wire contract: each op's durability flag and key sets,
 * the project level a role can reach, and REST paths built around an encoded identifier. The op
 * tables are function-local statics, built on first call and then shared by constant reference. An
 * op object is checked through its OpBody entry, which applies KeySet::admits() to the object and,
 * where a second set exists, to its "data".
 */
#include "Server/contract/OrvContract.h"

#include "platform/UUIDText.h"

#include <algorithm>

namespace OrvContract {

std::optional<std::string_view> durableFlag(Op op) {
    switch (op) {
    case Op::attachmentDelete:
    case Op::attachmentMove:
    case Op::attachmentNewVersion:
    case Op::attachmentRegister:
    case Op::attachmentRename:
    case Op::attachmentRestore:
        return "durableAttachmentWrite";
    case Op::docCreate:
    case Op::docDuplicate:
    case Op::docMoveScope:
        return "durableDocWrite";
    case Op::docUpdate:
        return "durableDocRename";
    case Op::folderCreate:
    case Op::folderDelete:
    case Op::folderMove:
    case Op::folderRename:
    case Op::folderRestore:
        return "durableFileWrite";
    case Op::spaceUpdate:
    case Op::versionCreate:
        // These are the same two ops that isDurable() excludes, so both places must change
        // together.
        return std::nullopt;
    }
    // Reached only by a value outside the enum. The switch has no default label, so compilers that
    // warn about unhandled enum cases can point out a newly added op.
    return std::nullopt;
}

ProjectLevel levelCeiling(Role role) {
    switch (role) {
    case Role::owner:
    case Role::admin:
        return ProjectLevel::full;
    case Role::member:
        return ProjectLevel::edit;
    case Role::guest:
        return ProjectLevel::comment;
    }
    // A value outside the enum falls to the lowest level instead of gaining rights.
    return ProjectLevel::noAccess;
}

namespace {
// The dot is left out although RFC 3986 counts it as unreserved, so ".." comes out as "%2E%2E".
// The explicit ranges keep the test independent of the locale.
bool isUnreservedSegmentChar(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '~';
}
}  // namespace

bool isUUID(std::string_view text) { return platform::isUUIDText(text); }

std::string percentEncodePathSegment(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Plain char may be signed; without the cast a byte such as 0xC3 could be negative and
        // index outside the digits. Encoding goes byte by byte, so a UTF-8 "é" (C3 A9) becomes
        // "%C3%A9".
        auto c = static_cast<unsigned char>(ch);
        if (isUnreservedSegmentChar(c)) {
            out += ch;
        } else {
            // The percent sign is encoded as well: text that already reads "%2F" becomes "%252F",
            // so the input has to be the raw identifier.
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        }
    }
    return out;
}

namespace Paths {
namespace {
// Only the identifier is encoded; head and tail are copied unchanged and must already be valid
// path text. An empty identifier is not refused and leaves "/api/spaces//activity/files".
std::string build(std::string_view head, std::string_view id, std::string_view tail) {
    std::string out(head);
    out += percentEncodePathSegment(id);
    out += tail;
    return out;
}
}  // namespace

std::string spaceFileActivity(std::string_view spaceId) { return build("/api/spaces/", spaceId, "/activity/files"); }
std::string attachmentUsage(std::string_view attachmentId) {
    return build("/api/attachments/", attachmentId, "/usage");
}
std::string attachmentDownloadURL(std::string_view attachmentId) {
    return build("/api/attachments/", attachmentId, "/download-url");
}
std::string attachmentThumbnailURL(std::string_view attachmentId) {
    return build("/api/attachments/", attachmentId, "/thumbnail-url");
}
std::string versionMediaURL(std::string_view versionId) { return build("/api/versions/", versionId, "/media-url"); }
std::string versionThumbnailURL(std::string_view versionId) {
    return build("/api/versions/", versionId, "/thumbnail-url");
}
}  // namespace Paths

namespace Sync {

const std::map<Op, std::string>& durableAckRowKeys() {
    static const std::map<Op, std::string> keys{
        {Op::attachmentRegister, "attachment"},
        {Op::folderCreate, "folder"},
    };
    return keys;
}

const std::set<Op>& durableAckOpEchoTypes() {
    static const std::set<Op> ops{Op::attachmentRestore, Op::folderRestore};
    return ops;
}

// Presence and null are separate tests: a key that is both required and nullable may hold null but
// may not be left out. The optional list is not consulted here, so it does not affect the result.
bool KeySet::admits(const json::Json& object) const {
    if (!object.is_object()) return false;
    for (const auto& key : required)
        if (!object.contains(key)) return false;
    // This covers unlisted keys too: an unknown key with a value passes, but an unknown key
    // holding null fails the whole object.
    for (const auto& [key, value] : object.items()) {
        if (value.is_null() && std::find(nullable.begin(), nullable.end(), key) == nullable.end()) return false;
    }
    return true;
}

bool OpBody::admits(const json::Json& op) const {
    // Comes first because it also establishes that op is an object before find() looks up "data"
    // in it.
    if (!body.admits(op)) return false;
    if (!data) return true;
    auto it = op.find("data");
    // A "data" value that is not an object is refused by the nested admits().
    return it != op.end() && data->admits(*it);
}

const std::map<Op, OpBody>& opBodies() {
    // The lambda runs once, and C++ makes other threads wait until the map is complete. Each
    // KeySet below lists its keys in the order required, optional, nullable; swapping two lists
    // would still compile but change what is accepted.
    static const std::map<Op, OpBody> bodies = [] {
        std::map<Op, OpBody> m;
        m[Op::attachmentDelete] = {{{"entityId"}, {}, {}}, std::nullopt};
        // "folderId" must be present even when it is null, so a move that leaves it out is
        // refused.
        m[Op::attachmentMove] = {
            {{"entityId", "folderId"}, {"itemId", "toSpaceId"}, {"folderId", "itemId", "toSpaceId"}}, std::nullopt};
        // "data" is also a required key of the body, as in each entry that has a second set.
        // "size" and "contentType" must be present there but may be null.
        m[Op::attachmentNewVersion] = {
            {{"entityId", "versionId", "baseVersionId", "data"}, {}, {"baseVersionId"}},
            KeySet{{"size", "contentType"},
                   {"contentHash", "etag", "multipartUploadId", "clientModifiedAt", "expectedItemId",
                    "expectedIsSubtask"},
                   {"size", "contentType", "contentHash", "etag", "multipartUploadId", "clientModifiedAt",
                    "expectedItemId", "expectedIsSubtask"}}};
        m[Op::attachmentRegister] = {
            {{"entityId", "data"}, {}, {}},
            KeySet{{"fileName", "fileType", "fileSize", "storagePath", "source"},
                   {"itemId", "projectId", "subtaskId", "folderId", "externalUrl", "dropboxPath",
                    "googleDriveFileId", "uploadedByName", "guestNote", "contentHash", "versionId",
                    "clientModifiedAt"},
                   {"itemId", "projectId", "subtaskId", "folderId", "fileSize", "storagePath", "externalUrl",
                    "dropboxPath", "googleDriveFileId", "uploadedByName", "guestNote", "contentHash", "versionId",
                    "clientModifiedAt"}}};
        m[Op::attachmentRename] = {{{"entityId", "fileName"}, {}, {}}, std::nullopt};
        // "fileName" can be left out but not sent as null, whereas "folderId" can be either.
        m[Op::attachmentRestore] = {
            {{"entityId"}, {"fileName", "folderId", "expectedDeletedAt"}, {"folderId"}}, std::nullopt};
        m[Op::docCreate] = {{{"entityId", "data"}, {}, {}},
                            KeySet{{"title", "scopeType"},
                                   {"scopeId", "templateKey", "isPrivate", "folderId", "markdown", "content",
                                    "contentText", "contentFormat"},
                                   {"scopeId", "templateKey", "folderId"}}};
        // The content keys sit directly in the op here, not under "data", and none of its keys may
        // be null.
        m[Op::docDuplicate] = {
            {{"sourceId", "newId"}, {"liveSource", "content", "contentText", "title", "expectedPlacement"}, {}},
            std::nullopt};
        m[Op::docMoveScope] = {{{"entityId", "scopeType", "scopeId", "isPrivate", "folderId"},
                                {"expectedPlacement"},
                                {"scopeId", "folderId"}},
                               std::nullopt};
        // Only the presence of "field" is checked, not its value or whether a key with the new
        // content accompanies it.
        m[Op::docUpdate] = {{{"entityId", "field"}, {"expectedTitle"}, {}}, std::nullopt};
        m[Op::folderCreate] = {{{"entityId", "data"}, {}, {}},
                               KeySet{{"name", "position"},
                                      {"itemId", "projectId", "parentFolderId"},
                                      {"itemId", "projectId", "parentFolderId"}}};
        m[Op::folderDelete] = {{{"entityId"}, {}, {}}, std::nullopt};
        m[Op::folderMove] = {{{"entityId", "parentFolderId"}, {}, {"parentFolderId"}}, std::nullopt};
        m[Op::folderRename] = {{{"entityId", "name"}, {}, {}}, std::nullopt};
        m[Op::folderRestore] = {
            {{"entityId"}, {"name", "parentFolderId", "attachments", "expectedDeletedAt"}, {"parentFolderId"}},
            std::nullopt};
        m[Op::spaceUpdate] = {{{"patch"}, {}, {}}, std::nullopt};
        m[Op::versionCreate] = {{{"entityId", "data"}, {}, {}},
                                KeySet{{"projectId", "versionNumber"},
                                       {"title", "description", "sourceVersionId", "linkedSubtaskId"},
                                       {"title", "description", "sourceVersionId", "linkedSubtaskId"}}};
        return m;
    }();
    return bodies;
}

}  // namespace Sync
}  // namespace OrvContract
