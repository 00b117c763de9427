// One line of the Finder Changes list: a write whose outcome is not confirmed, or an unfinished
// upload (the drive facade adds those). The application shows the title, the detail and the
// actions the three flags allow, and hands lines back to the facade unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct OrvPendingWrite {
    enum class Kind { write, upload };

    std::string id;       // a journal line: the write's opId
    std::string spaceId;  // a journal line: the journal's space
    std::string title;
    std::string action;  // a journal line: the operation type
    std::optional<std::string> entityId;
    std::optional<std::string> destinationSpaceId;  // a move into another space: that space
    Kind kind = Kind::write;
    std::optional<std::string> detail;
    bool canDiscard = false;
    bool canRetry = true;
    bool canDismiss = false;
    std::int64_t attempts = 0;  // how many times the write was sent when it was listed

    friend bool operator==(const OrvPendingWrite&, const OrvPendingWrite&) = default;
};
