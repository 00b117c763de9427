/*
 * Converts the sync feed's rows between JSON objects and typed records. Each row type has its own
 * decode, which places values by position in field order, and an encode, which names every key
 * itself. Only a few fields per row are required, and the rest may be absent without failing the
 * row. Adding a field therefore takes three matching edits: the declaration, the read at the same
 * position and the write under the same key. Order matters for the reads, and for the writes of
 * the two attachment rows that keep their keys sorted.
 */
#include "Server/contract/OrvContractSyncRows.h"

namespace OrvContract::Sync {

using S = std::string;
using I = std::int64_t;

ItemRow ItemRow::decode(const json::ObjectReader& in) {
    // Only id and title are required. The three reads between id and depth all give optional
    // strings, so exchanging parentId and rootProjectId would compile and silently change the
    // row's place in the tree.
    return ItemRow{
        in.required<S>("id"),
        in.optional<S>("spaceId"),
        in.optional<S>("parentId"),
        in.optional<S>("rootProjectId"),
        in.optional<I>("depth"),
        in.required<S>("title"),
        in.optional<S>("archivedAt"),
        in.optional<S>("createdAt"),
        in.optional<S>("updatedAt"),
    };
}

void ItemRow::encode(json::ObjectWriter& out) const {
    out.set("id", id);
    out.setOptional("spaceId", spaceId);
    out.setOptional("parentId", parentId);
    out.setOptional("rootProjectId", rootProjectId);
    // An absent depth leaves the key out, while a depth of 0 is a present value and is written.
    // Code using the field must not treat the two as the same.
    out.setOptional("depth", depth);
    out.set("title", title);
    out.setOptional("archivedAt", archivedAt);
    out.setOptional("createdAt", createdAt);
    out.setOptional("updatedAt", updatedAt);
}

AttachmentFolderRow AttachmentFolderRow::decode(const json::ObjectReader& in) {
    // The reads follow the declaration order and not the sorted order used by encode, so the two
    // lists cannot be copied from one another. The position is a double, so a value such as 1.5
    // keeps its fraction.
    return AttachmentFolderRow{
        in.required<S>("id"),
        in.optional<S>("itemId"),
        in.optional<S>("projectId"),
        in.optional<S>("parentFolderId"),
        in.required<S>("name"),
        in.optional<double>("position"),
        in.optional<S>("createdBy"),
        in.optional<S>("createdAt"),
        in.optional<S>("updatedAt"),
        in.optional<S>("deletedAt"),
    };
}

void AttachmentFolderRow::encode(json::ObjectWriter& out) const {
    // Keys in byte order, so the writer writes each member straight into the text.
    out.setOptional("createdAt", createdAt);
    // The order compares bytes: createdAt precedes createdBy because A is below B, and both
    // precede deletedAt. A new key has to go into its sorted slot, not at the end.
    out.setOptional("createdBy", createdBy);
    out.setOptional("deletedAt", deletedAt);
    out.set("id", id);
    out.setOptional("itemId", itemId);
    out.set("name", name);
    out.setOptional("parentFolderId", parentFolderId);
    out.setOptional("position", position);
    out.setOptional("projectId", projectId);
    out.setOptional("updatedAt", updatedAt);
}

AttachmentRow AttachmentRow::decode(const json::ObjectReader& in) {
    // Sixteen values are matched by position, and most are optional strings. A read put one place
    // off can still compile, for example folderId landing in subtaskId, so compare this list with
    // the declaration after any change.
    return AttachmentRow{
        in.required<S>("id"),
        in.optional<S>("itemId"),
        in.optional<S>("projectId"),
        in.optional<S>("subtaskId"),
        in.optional<S>("folderId"),
        in.required<S>("fileName"),
        in.optional<S>("fileType"),
        in.optional<I>("fileSize"),
        in.optional<S>("source"),
        in.optional<S>("contentHash"),
        in.optional<S>("clientModifiedAt"),
        in.optional<S>("uploadedBy"),
        in.optional<S>("createdAt"),
        in.optional<S>("updatedAt"),
        in.optional<S>("deletedAt"),
        in.optional<S>("currentVersionId"),
    };
}

void AttachmentRow::encode(json::ObjectWriter& out) const {
    // Keys in byte order, so the writer writes each member straight into the text.
    out.setOptional("clientModifiedAt", clientModifiedAt);
    out.setOptional("contentHash", contentHash);
    out.setOptional("createdAt", createdAt);
    out.setOptional("currentVersionId", currentVersionId);
    out.setOptional("deletedAt", deletedAt);
    // Capitals decide the order among the file keys: fileName, fileSize, fileType, since N is
    // below S and S below T. Then folderId follows, because o comes after i in the second letter.
    out.set("fileName", fileName);
    out.setOptional("fileSize", fileSize);
    out.setOptional("fileType", fileType);
    out.setOptional("folderId", folderId);
    out.set("id", id);
    out.setOptional("itemId", itemId);
    out.setOptional("projectId", projectId);
    out.setOptional("source", source);
    out.setOptional("subtaskId", subtaskId);
    out.setOptional("updatedAt", updatedAt);
    out.setOptional("uploadedBy", uploadedBy);
}

VersionRow::AudioAssetItem VersionRow::AudioAssetItem::decode(const json::ObjectReader& in) {
    // No key is required, so an object with none of these four keys still decodes.
    return AudioAssetItem{
        in.optional<S>("id"),
        in.optional<S>("filename"),
        in.optional<S>("storageKey"),
        in.optional<S>("mediaType"),
    };
}

void VersionRow::AudioAssetItem::encode(json::ObjectWriter& out) const {
    out.setOptional("id", id);
    out.setOptional("filename", filename);
    out.setOptional("storageKey", storageKey);
    out.setOptional("mediaType", mediaType);
}

VersionRow VersionRow::decode(const json::ObjectReader& in) {
    // Unlike the item, folder and attachment rows, which do without a project link, a version
    // needs its projectId to decode.
    return VersionRow{
        in.required<S>("id"),
        in.required<S>("projectId"),
        in.optional<I>("versionNumber"),
        in.required<S>("title"),
        in.optional<S>("kind"),
        in.optional<S>("renderHash"),
        in.optional<AudioAssetItem>("audioAsset"),
        in.optional<S>("createdAt"),
        in.optional<S>("updatedAt"),
    };
}

void VersionRow::encode(json::ObjectWriter& out) const {
    out.set("id", id);
    out.set("projectId", projectId);
    out.setOptional("versionNumber", versionNumber);
    out.set("title", title);
    out.setOptional("kind", kind);
    out.setOptional("renderHash", renderHash);
    // An absent asset drops the key, whereas an asset with no fields set is still present and is
    // written as an object. Merging the two cases would lose that difference on the next decode.
    out.setOptional("audioAsset", audioAsset);
    out.setOptional("createdAt", createdAt);
    out.setOptional("updatedAt", updatedAt);
}

DocRow DocRow::decode(const json::ObjectReader& in) {
    // The isPrivate flag has three states: true, false and absent. Testing the optional itself
    // tells only whether the key had a value, so a stored false would pass such a test as true.
    return DocRow{
        in.required<S>("id"),
        in.optional<S>("spaceId"),
        in.required<S>("title"),
        in.optional<S>("scopeType"),
        in.optional<S>("scopeId"),
        in.optional<bool>("isPrivate"),
        in.optional<S>("folderId"),
        in.optional<S>("createdBy"),
        in.optional<S>("createdAt"),
        in.optional<S>("updatedAt"),
    };
}

void DocRow::encode(json::ObjectWriter& out) const {
    out.set("id", id);
    out.setOptional("spaceId", spaceId);
    out.set("title", title);
    out.setOptional("scopeType", scopeType);
    out.setOptional("scopeId", scopeId);
    out.setOptional("isPrivate", isPrivate);
    out.setOptional("folderId", folderId);
    out.setOptional("createdBy", createdBy);
    out.setOptional("createdAt", createdAt);
    out.setOptional("updatedAt", updatedAt);
}

DocFolderRow DocFolderRow::decode(const json::ObjectReader& in) {
    // The required label is name here, not title as in DocRow. Like the position of an attachment
    // folder, sortOrder is a double, so an order between 2 and 3 can be held as 2.5.
    return DocFolderRow{
        in.required<S>("id"),
        in.optional<S>("spaceId"),
        in.required<S>("name"),
        in.optional<S>("scope"),
        in.optional<double>("sortOrder"),
        in.optional<S>("createdBy"),
        in.optional<S>("createdAt"),
        in.optional<S>("updatedAt"),
    };
}

void DocFolderRow::encode(json::ObjectWriter& out) const {
    out.set("id", id);
    out.setOptional("spaceId", spaceId);
    out.set("name", name);
    out.setOptional("scope", scope);
    out.setOptional("sortOrder", sortOrder);
    out.setOptional("createdBy", createdBy);
    out.setOptional("createdAt", createdAt);
    out.setOptional("updatedAt", updatedAt);
}

AttachmentVersionRow AttachmentVersionRow::decode(const json::ObjectReader& in) {
    // The keys here are size and contentType, where AttachmentRow uses fileSize and fileType, so
    // the two rows cannot share a reader. Only id is required; attachmentId may be absent, and
    // code that links a version to its file has to allow for that.
    return AttachmentVersionRow{
        in.required<S>("id"),
        in.optional<S>("attachmentId"),
        in.optional<I>("size"),
        in.optional<S>("contentType"),
        in.optional<S>("contentHash"),
        in.optional<S>("clientModifiedAt"),
        in.optional<S>("etag"),
        in.optional<S>("status"),
        in.optional<S>("createdBy"),
        in.optional<S>("createdAt"),
        in.optional<S>("updatedAt"),
    };
}

void AttachmentVersionRow::encode(json::ObjectWriter& out) const {
    out.set("id", id);
    out.setOptional("attachmentId", attachmentId);
    out.setOptional("size", size);
    out.setOptional("contentType", contentType);
    out.setOptional("contentHash", contentHash);
    out.setOptional("clientModifiedAt", clientModifiedAt);
    out.setOptional("etag", etag);
    out.setOptional("status", status);
    out.setOptional("createdBy", createdBy);
    out.setOptional("createdAt", createdAt);
    out.setOptional("updatedAt", updatedAt);
}

}  // namespace OrvContract::Sync
