// The JSON shape of the rows in the sync feed's snapshot buckets. Timestamps stay the text the
// service sent; the feed parses them with parseRowDate when it fills the row model.
// Optional fields read a missing key and null alike as absent and are left out when absent.
#pragma once

#include "Common/Json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace OrvContract::Sync {

// A row of the "episodes" bucket: a project or one of its items.
struct ItemRow {
    std::string id;
    std::optional<std::string> spaceId;
    std::optional<std::string> parentId;
    std::optional<std::string> rootProjectId;
    std::optional<std::int64_t> depth;
    std::string title;
    std::optional<std::string> archivedAt;
    std::optional<std::string> createdAt;
    std::optional<std::string> updatedAt;

    static ItemRow decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    friend bool operator==(const ItemRow&, const ItemRow&) = default;
};

// A row of the "folders" bucket.
struct AttachmentFolderRow {
    std::string id;
    std::optional<std::string> itemId;
    std::optional<std::string> projectId;
    std::optional<std::string> parentFolderId;
    std::string name;
    std::optional<double> position;
    std::optional<std::string> createdBy;
    std::optional<std::string> createdAt;
    std::optional<std::string> updatedAt;
    std::optional<std::string> deletedAt;

    static AttachmentFolderRow decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    friend bool operator==(const AttachmentFolderRow&, const AttachmentFolderRow&) = default;
};

// A row of the "attachments" bucket: one file.
struct AttachmentRow {
    std::string id;
    std::optional<std::string> itemId;
    std::optional<std::string> projectId;
    std::optional<std::string> subtaskId;
    std::optional<std::string> folderId;
    std::string fileName;
    std::optional<std::string> fileType;
    std::optional<std::int64_t> fileSize;
    std::optional<std::string> source;
    std::optional<std::string> contentHash;
    std::optional<std::string> clientModifiedAt;
    std::optional<std::string> uploadedBy;
    std::optional<std::string> createdAt;
    std::optional<std::string> updatedAt;
    std::optional<std::string> deletedAt;
    std::optional<std::string> currentVersionId;

    static AttachmentRow decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    friend bool operator==(const AttachmentRow&, const AttachmentRow&) = default;
};

// A row of the "versions" bucket: a version of a project and its media asset.
struct VersionRow {
    // The version's media asset; the empty object is an asset with every field absent.
    struct AudioAssetItem {
        std::optional<std::string> id;
        std::optional<std::string> filename;
        std::optional<std::string> storageKey;
        std::optional<std::string> mediaType;

        static AudioAssetItem decode(const json::ObjectReader& in);
        void encode(json::ObjectWriter& out) const;
        friend bool operator==(const AudioAssetItem&, const AudioAssetItem&) = default;
    };

    std::string id;
    std::string projectId;
    std::optional<std::int64_t> versionNumber;
    std::string title;
    std::optional<std::string> kind;
    std::optional<std::string> renderHash;
    std::optional<AudioAssetItem> audioAsset;
    std::optional<std::string> createdAt;
    std::optional<std::string> updatedAt;

    static VersionRow decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    friend bool operator==(const VersionRow&, const VersionRow&) = default;
};

// A row of the "docs" bucket. Further keys (such as "content") are not part of the record.
struct DocRow {
    std::string id;
    std::optional<std::string> spaceId;
    std::string title;
    std::optional<std::string> scopeType;
    std::optional<std::string> scopeId;
    std::optional<bool> isPrivate;
    std::optional<std::string> folderId;
    std::optional<std::string> createdBy;
    std::optional<std::string> createdAt;
    std::optional<std::string> updatedAt;

    static DocRow decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    friend bool operator==(const DocRow&, const DocRow&) = default;
};

// A row of the "docFolders" bucket.
struct DocFolderRow {
    std::string id;
    std::optional<std::string> spaceId;
    std::string name;
    std::optional<std::string> scope;
    std::optional<double> sortOrder;
    std::optional<std::string> createdBy;
    std::optional<std::string> createdAt;
    std::optional<std::string> updatedAt;

    static DocFolderRow decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    friend bool operator==(const DocFolderRow&, const DocFolderRow&) = default;
};

// One stored version of a file's content.
struct AttachmentVersionRow {
    std::string id;
    std::optional<std::string> attachmentId;
    std::optional<std::int64_t> size;
    std::optional<std::string> contentType;
    std::optional<std::string> contentHash;
    std::optional<std::string> clientModifiedAt;
    std::optional<std::string> etag;
    std::optional<std::string> status;
    std::optional<std::string> createdBy;
    std::optional<std::string> createdAt;
    std::optional<std::string> updatedAt;

    static AttachmentVersionRow decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    friend bool operator==(const AttachmentVersionRow&, const AttachmentVersionRow&) = default;
};

}  // namespace OrvContract::Sync
