// Files that other members of a space added, picked out of the feed's delta frames so the
// application can mention them.
#pragma once

#include "Common/Json.h"
#include "Server/feed/OrvResumeCursor.h"
#include "Server/feed/OrvRowStore.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct OrvTeammateFile {
    std::string attachmentId;  // lower case
    std::string spaceId;       // lower case
    std::string itemId;        // lower case
    std::optional<std::string> projectId;  // lower case, when the rows know the item's project
    std::optional<std::string> projectTitle;
    bool projectArchived = false;
    std::string fileName;  // as received

    friend bool operator==(const OrvTeammateFile&, const OrvTeammateFile&) = default;

    // The top-level project of an item in `rows`: looked up as given, then in lower case.
    struct Project {
        std::optional<std::string> id;
        std::optional<std::string> title;
        bool archived = false;
        friend bool operator==(const Project&, const Project&) = default;
    };
    static Project projectOfItem(const OrvRowStore& rows, const std::string& itemId);

    // The uploads registered by users other than `ownUserId` in the operations of a delta frame
    // newer than `cursorBefore`, in operation order. Nothing without a cursor or an own user id.
    // `projectOf` answers the project of an item id (the feed reads its rows under its lock).
    static std::vector<OrvTeammateFile> announcements(const OrvResumeCursor::DeltaFrame& frame,
                                                      std::optional<std::int64_t> cursorBefore,
                                                      const std::optional<std::string>& ownUserId,
                                                      const std::string& spaceId,
                                                      const std::function<Project(const std::string&)>& projectOf);
};
