// What the tree builder asks of its neighbours: which projects the user may write, the Recently
// Deleted read of a space and the refresh itself. The live builder supplies the real ones; tests
// script them. The local record of save times (OrvLocalSaveTimes) is the write side's.
#pragma once

#include "Server/contract/OrvFeed.h"
#include "Server/tree/OrvLocalSaveTimes.h"

#include "platform/Clock.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

class OrvSourceServices {
public:
    // A refresh the builder asks for.
    struct RefreshRequest {
        std::string reason;
        bool includeVersions = false;
        bool keepVersionEntries = true;  // keep the version entries already built
        friend bool operator==(const RefreshRequest&, const RefreshRequest&) = default;
    };

    virtual ~OrvSourceServices() = default;

    // The ids among `projectIds` the signed-in user may write (edit or full level); throws when
    // the service cannot answer.
    virtual std::set<std::string> writableProjects(OrvFeed& feed, const std::vector<std::string>& projectIds) = 0;
    // Reads the Recently Deleted rows of a space (key lower-cased) into the source's `trash`;
    // true when rows were read and differ from those cached before (or none were). With
    // `keepSignature` the cached state keeps its scheduling signature (a read Put Back asked for).
    virtual bool readTrash(const std::string& spaceKey, std::int64_t signature, bool keepSignature) = 0;
    // Runs a refresh; called on the source's refresh queue.
    virtual void refresh(const RefreshRequest& request) = 0;
};
