// An open journal record as the reconcile of uncertain writes sees it, with what the write asked
// for read from its stored operation body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/Clock.h"

struct OrvWriteIntent {
    struct AttachmentMove {
        std::string entityId;
        std::optional<std::string> folderId;
        std::optional<std::string> itemId;
        std::optional<std::string> spaceId;
        friend bool operator==(const AttachmentMove&, const AttachmentMove&) = default;
    };
    struct FolderMove {
        std::string entityId;
        std::optional<std::string> parentFolderId;
        friend bool operator==(const FolderMove&, const FolderMove&) = default;
    };
    struct AttachmentRename {
        std::string entityId;
        std::string name;  // in normalisation form C
        friend bool operator==(const AttachmentRename&, const AttachmentRename&) = default;
    };
    struct FolderRename {
        std::string entityId;
        std::string name;  // in normalisation form C
        friend bool operator==(const FolderRename&, const FolderRename&) = default;
    };
    struct AttachmentDelete {
        std::string entityId;
        friend bool operator==(const AttachmentDelete&, const AttachmentDelete&) = default;
    };
    struct FolderDelete {
        std::string entityId;
        friend bool operator==(const FolderDelete&, const FolderDelete&) = default;
    };
    // A write whose effect a snapshot cannot prove absent.
    struct Unprovable {
        std::string type;
        std::string reason;
        friend bool operator==(const Unprovable&, const Unprovable&) = default;
    };
    // A write the reconcile does not reason about.
    struct Unsupported {
        std::string type;
        friend bool operator==(const Unsupported&, const Unsupported&) = default;
    };

    std::variant<AttachmentMove, FolderMove, AttachmentRename, FolderRename, AttachmentDelete, FolderDelete, Unprovable,
                 Unsupported>
        value;

    // The action text of a line: the op type of the six provable cases, the type otherwise.
    std::string action() const;

    friend bool operator==(const OrvWriteIntent&, const OrvWriteIntent&) = default;
};

struct OrvUnsettledWrite {
    std::string opId;
    std::string spaceId;
    std::string state;
    std::int64_t attempts = 0;
    // The "timestamp" of the frame's op (milliseconds since 1970); none when it cannot be read.
    std::optional<platform::WallTime> preparedAt;
    OrvWriteIntent intent;

    friend bool operator==(const OrvUnsettledWrite&, const OrvUnsettledWrite&) = default;
};
