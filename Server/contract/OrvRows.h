// The row model: a space's content as the feeds hold it and the tree builder, the write side and
// the write journal read it. Rows are plain values; a changed row is a new value.
//
// Points in time are double seconds since 1970-01-01T00:00:00Z (see parseRowDate). Identifiers
// are the service's identifiers as text.
#pragma once

#include "Common/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A project or one of its items (rows of the "episodes" bucket).
struct OrvItem {
    std::string id;
    std::string title;
    std::optional<std::string> parentId;  // absent for a project
    std::string rootProjectId;
    std::optional<double> archivedAt;
    std::optional<double> createdAt;
    std::optional<double> updatedAt;

    // A project is an item without a parent, whatever its rootProjectId says.
    bool isProject() const noexcept { return !parentId.has_value(); }

    friend bool operator==(const OrvItem&, const OrvItem&) = default;
};

// An attachment folder (bucket "folders").
struct OrvFolder {
    std::string id;
    std::string itemId;
    std::optional<std::string> parentFolderId;  // absent at the top level of the item
    std::string name;
    std::optional<double> createdAt;
    std::optional<double> updatedAt;

    friend bool operator==(const OrvFolder&, const OrvFolder&) = default;
};

// An attachment (bucket "attachments").
struct OrvFile {
    std::string id;
    std::string itemId;
    std::optional<std::string> folderId;  // absent at the top level of the item
    std::string name;
    std::int64_t size = 0;
    std::string source;  // "upload" for uploaded attachments; anything else is a linked file
    std::optional<double> createdAt;
    std::optional<double> updatedAt;
    std::optional<std::string> currentVersionId;
    std::optional<std::string> uploadedBy;
    std::optional<double> clientModifiedAt;
    std::optional<std::string> contentHash;

    friend bool operator==(const OrvFile&, const OrvFile&) = default;
};

// A version of a project (bucket "versions").
struct OrvVersion {
    // The version's media file; a present media record may have both fields absent.
    struct Media {
        std::optional<std::string> fileName;
        std::optional<std::string> mediaType;

        friend bool operator==(const Media&, const Media&) = default;
    };

    std::string id;
    std::string projectId;
    std::string name;
    std::optional<std::int64_t> number;
    std::optional<std::string> kind;
    std::optional<std::string> renderHash;
    std::optional<Media> media;
    std::optional<double> createdAt;

    friend bool operator==(const OrvVersion&, const OrvVersion&) = default;
};

// A text document (bucket "docs").
struct OrvDoc {
    std::string id;
    std::string title;
    std::string scopeType;
    std::optional<std::string> scopeId;
    std::optional<std::string> folderId;
    bool isPrivate = false;
    std::optional<std::string> createdBy;
    std::optional<json::Json> content;  // the service's block JSON, an object or an array
    std::optional<double> createdAt;
    std::optional<double> updatedAt;
    // "updatedAt" exactly as the service sent it; document reads compare this text.
    std::optional<std::string> updatedAtWire;

    friend bool operator==(const OrvDoc& a, const OrvDoc& b) {
        return a.id == b.id && a.title == b.title && a.scopeType == b.scopeType && a.scopeId == b.scopeId &&
               a.folderId == b.folderId && a.isPrivate == b.isPrivate && a.createdBy == b.createdBy &&
               a.content.has_value() == b.content.has_value() && (!a.content || *a.content == *b.content) &&
               a.createdAt == b.createdAt && a.updatedAt == b.updatedAt && a.updatedAtWire == b.updatedAtWire;
    }
};

// A document folder (bucket "docFolders").
struct OrvDocFolder {
    std::string id;
    std::string name;
    bool isPrivate = false;
    std::optional<std::string> createdBy;
    std::optional<double> createdAt;
    std::optional<double> updatedAt;

    friend bool operator==(const OrvDocFolder&, const OrvDocFolder&) = default;
};

// A signed download address of a file.
struct OrvSignedURL {
    std::string url;
    double expiresAt = 0;
    std::optional<std::string> attachmentVersionId;  // the stored version the address serves

    friend bool operator==(const OrvSignedURL&, const OrvSignedURL&) = default;
};

// A signed address of a version's media.
struct OrvVersionMedia {
    std::string url;
    double expiresAt = 0;
    std::optional<std::string> fileName;
    std::optional<std::string> mediaType;

    friend bool operator==(const OrvVersionMedia&, const OrvVersionMedia&) = default;
};

// All rows of one space as a feed holds them.
struct OrvSpaceRows {
    std::vector<OrvItem> items;
    std::vector<OrvFolder> folders;
    std::vector<OrvFile> files;
    std::vector<OrvVersion> versions;  // empty unless the caller asked for versions
    std::vector<OrvDoc> docs;
    std::vector<OrvDocFolder> docFolders;
    bool complete = false;  // the rows are the space's whole state
    std::optional<std::int64_t> syncId;

    friend bool operator==(const OrvSpaceRows&, const OrvSpaceRows&) = default;
};

// A deleted attachment in Recently Deleted. `deletedAt` is the service's text as sent.
struct OrvTrashedFile {
    std::string id;
    std::string itemId;
    std::optional<std::string> folderId;
    std::string name;
    std::int64_t size = 0;
    std::string source;
    std::string deletedAt;

    friend bool operator==(const OrvTrashedFile&, const OrvTrashedFile&) = default;
};

// A deleted attachment folder.
struct OrvTrashedFolder {
    std::string id;
    std::string itemId;
    std::optional<std::string> parentFolderId;
    std::string name;
    std::string deletedAt;

    friend bool operator==(const OrvTrashedFolder&, const OrvTrashedFolder&) = default;
};

// The Recently Deleted rows of one space, newest deletion first as the service answers them.
// Equality compares both lists in order.
struct OrvTrashRows {
    // The most deleted files and folders one trash read asks for.
    static constexpr std::int64_t fileLimit = 200;
    static constexpr std::int64_t folderLimit = 200;

    std::vector<OrvTrashedFile> files;
    std::vector<OrvTrashedFolder> folders;

    OrvTrashRows() = default;
    OrvTrashRows(std::vector<OrvTrashedFile> files, std::vector<OrvTrashedFolder> folders)
        : files(std::move(files)), folders(std::move(folders)) {}

    friend bool operator==(const OrvTrashRows&, const OrvTrashRows&) = default;
};
