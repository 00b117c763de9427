// Operation bodies of attachment writes: renames, moves (also into another space), deletions and
// put-backs, registrations of uploaded files and new versions of saved files. All are pure.
#pragma once

#include "Common/Json.h"
#include "Server/journal/OrvUUID.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

struct OrvAttachmentMutation {
    struct Rename {
        OrvUUID id;
        std::string name;  // sent unchanged
    };
    struct Move {
        OrvUUID id;
        std::optional<OrvUUID> folderId;  // none: the work item's top level
        std::optional<OrvUUID> itemId;    // the destination work item
        std::optional<OrvUUID> spaceId;   // the destination space of a move into another space
    };
    struct Delete {
        OrvUUID id;
    };
    struct Restore {
        OrvUUID id;
        std::optional<std::string> deletedAt;  // the deletion time Finder saw on the trashed file
    };

    std::variant<Rename, Move, Delete, Restore> value;

    // Throws OrvWriteError::notSent "Invalid attachment name", "A cross-space move must name its
    // destination work item" or "Invalid deletion time".
    json::Json opBody() const;
};

// An uploaded file to register as a new attachment.
struct OrvAttachmentRegistration {
    OrvUUID id;
    OrvUUID itemId;
    std::optional<OrvUUID> folderId;
    OrvUUID versionId;
    std::string name;
    std::string contentType;
    std::int64_t size = 0;
    std::string path;    // "attachments/<item>/<attachment>" or "attachments/subtasks/<item>/<attachment>"
    std::string digest;  // SHA-256 of the content, 64 lower-case hexadecimal digits
    std::optional<std::string> clientModifiedAt;  // a wire timestamp, sent unchanged

    // Throws OrvWriteError::notSent "Invalid attachment modified time" (checked first) or
    // "Invalid attachment registration".
    json::Json registerBody() const;
};

// The work item a saved attachment is expected to belong to.
struct OrvNewVersionOwner {
    OrvUUID itemId;
    bool isSubtask = false;
    friend bool operator==(const OrvNewVersionOwner&, const OrvNewVersionOwner&) = default;
};

// The new version of a saved file.
struct OrvAttachmentNewVersion {
    OrvUUID attachmentId;
    OrvUUID versionId;
    std::optional<OrvUUID> baseVersionId;  // the version the save was made over
    std::string contentType;
    std::int64_t size = 0;
    std::string digest;
    std::optional<std::string> clientModifiedAt;
    std::optional<OrvNewVersionOwner> expectedOwner;

    // Throws OrvWriteError::notSent "Invalid attachment modified time" (checked first) or
    // "Invalid attachment version".
    json::Json newVersionBody() const;
};

// True when `text` reads as a wire timestamp.
bool isValidClientModifiedAt(std::string_view text);

// Whether `name` may name an attachment: non-empty, canonically equal to its own trimmed form,
// at most 255 UTF-16 units, not "." or "..", no "/" and no control character.
bool isValidAttachmentName(std::string_view name);
