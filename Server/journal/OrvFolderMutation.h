// Operation bodies of folder writes, the expectation fields that guard metadata changes against a
// stale base, the expected deletion time of put-backs and the classification of refused put-backs.
//
// Bodies are JSON objects; ids are lower-case UUID text, and an optional id that a body always
// carries is JSON null when absent. All functions are pure.
#pragma once

#include "Common/Json.h"
#include "Server/journal/OrvUUID.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

// One folder write.
struct OrvFolderMutation {
    struct Create {
        OrvUUID id;
        OrvUUID itemId;                         // the work item that owns the folder
        std::optional<OrvUUID> parentFolderId;  // none: directly under the work item
        std::string name;
    };
    struct Rename {
        OrvUUID id;
        std::string name;
    };
    struct Move {
        OrvUUID id;
        std::optional<OrvUUID> parentFolderId;  // none: directly under the work item
    };
    struct Delete {
        OrvUUID id;
    };
    struct Restore {
        OrvUUID id;
        std::optional<std::string> deletedAt;  // the deletion time Finder saw on the trashed folder
    };

    std::variant<Create, Rename, Move, Delete, Restore> value;

    // Throws OrvWriteError::notSent "Invalid folder name" or "Invalid deletion time".
    json::Json opBody() const;
};

// The name of a created or renamed folder as it is sent: trimmed and in normalisation form C.
// Throws OrvWriteError::notSent "Invalid folder name" when that is empty, longer than 100 UTF-16
// units, holds a control character or "/", or is "." or "..".
std::string folderNameForSending(std::string_view name);

// What the Finder side believed an item's name or place to be before a metadata change.
struct OrvMetadataBase {
    struct Name {
        std::string name;
        friend bool operator==(const Name&, const Name&) = default;
    };
    struct Placement {
        std::optional<std::string> folderId;
        std::optional<std::string> itemId;
        friend bool operator==(const Placement&, const Placement&) = default;
    };
    struct Parent {
        std::optional<std::string> parentFolderId;
        friend bool operator==(const Parent&, const Parent&) = default;
    };

    std::variant<Name, Placement, Parent> value;

    // The five expectation keys a non-document operation may carry.
    static const std::set<std::string>& expectationKeys();

    // The expectation fields of `base` for an op of wire type `opType`; none when the pair gives
    // none ("attachment.move" with a placement, "attachment.rename" and "folder.rename" with a
    // name, "folder.move" with a parent) or the base's values cannot be used. Never fails.
    static std::optional<json::Json> expectationFields(std::string_view opType, const OrvMetadataBase& base);

    friend bool operator==(const OrvMetadataBase&, const OrvMetadataBase&) = default;
};

// `body` with "expectedDeletedAt" added when a deletion time is given (a body's own value wins).
// Throws OrvWriteError::notSent "Invalid deletion time" unless it is a strict deletion time.
json::Json withExpectedDeletedAt(json::Json body, const std::optional<std::string>& deletedAt);

// Why the service refused a put-back, read from its refusal text.
enum class OrvRestoreRejectionKind { deletedAgain, deletionTimeMismatch, notFound, other };
OrvRestoreRejectionKind restoreRejectionKind(const std::optional<std::string>& reason);

// Whether `name` may be sent as an expected name: non-empty, already trimmed and in normalisation
// form C, at most `limit` UTF-16 units, no "/", not "." or "..", no control character.
bool isUsableExpectedName(std::string_view name, std::size_t limit);
