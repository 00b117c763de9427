// The local modification dates of files saved from Finder. When a save (or a new file) goes up,
// the service gives the new version timestamps of its own; this record keeps, per version written
// from this machine, the exact content modification date Finder had, so that the tree shows the
// file with that date rather than the service's until the record is no longer needed. One object
// per account domain; the records live in memory and in "orv-save-times-<domain>.json" in the
// container, so they survive a restart.
//
// Key: the id of the version written, lower-cased. The date is kept as the bit pattern of its
// seconds since 2001-01-01 (a 64-bit float), so it comes back to the last bit.
//
// Locking: `lock` (plain, not recursive) guards `records`; persist() and prune() run with it
// held by their caller, so the file always matches a whole state of the records. No other lock is
// taken while it is held. Log category "orv-source".
#pragma once

#include "Common/Entry.h"

#include "platform/Clock.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

class OrvLocalSaveTimes {
public:
    struct Record {
        std::string space;       // lower case
        std::uint64_t bits = 0;  // the modification date's seconds since 2001 as a double's bits
        platform::WallTime recorded;
        friend bool operator==(const Record&, const Record&) = default;
    };

    // Records of a space that no file holds any more are forgotten this long after they were made.
    static constexpr double keepSeconds = 600;
    static constexpr std::int64_t format = 1;

    // Loads `url` when given (none: no container, nothing is read or written).
    explicit OrvLocalSaveTimes(std::optional<std::filesystem::path> url,
                               std::shared_ptr<platform::WallClock> clock = platform::systemWallClock());

    std::mutex lock;
    std::map<std::string, Record> records;  // guarded by `lock`
    const std::optional<std::filesystem::path> url;

    // ---- with `lock` held ----
    // Writes the file atomically; a failure is only logged, the records stay.
    void persist();
    // Forgets the records of `space` whose key is not in `keeping` and that are older than 600 s
    // at `now`; writes the file when it forgot any.
    void prune(const std::string& space, const std::set<std::string>& keeping, platform::WallTime now);

    // ---- taking `lock` ----
    // The recorded date of the version `key`; none without a key or a record.
    std::optional<DomainService::Date> savedModificationDate(const std::optional<std::string>& key);
    void pruneLocked(const std::string& space, const std::set<std::string>& keeping, platform::WallTime now);
    // Records the date Finder gave the version `versionId` of a file in `space`, and persists.
    void recordSave(const std::string& versionId, const std::string& space, DomainService::Date modified);

    static std::uint64_t bitsOf(DomainService::Date date);
    static DomainService::Date dateOf(std::uint64_t bits);

private:
    void load();

    const std::shared_ptr<platform::WallClock> clock_;
};
