// What the tree builder asks of its neighbours: the local record of save times (the write side
// keeps it), which projects the user may write, the Recently Deleted read of a space and the
// refresh itself. The live builder and the write side supply the real ones; tests script them.
#pragma once

#include "Server/contract/OrvFeed.h"

#include "platform/Clock.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The local modification dates of saves made from Finder, by the version each save created.
class OrvLocalSaveTimes {
public:
    virtual ~OrvLocalSaveTimes() = default;
    // The local modification date (seconds since 1970) of the save that created the version
    // (matched lower-cased); none without a version id or a record.
    virtual std::optional<double> savedDate(const std::optional<std::string>& versionId) = 0;
    // Forgets the records of `space` (lower-cased) whose version is not in `keeping`
    // (lower-cased) and that are older than 600 s at `now`.
    virtual void prune(const std::string& space, const std::set<std::string>& keeping, platform::WallTime now) = 0;
};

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
