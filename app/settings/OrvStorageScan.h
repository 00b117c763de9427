// What the local storage model reads and does off the main thread, without Qt: the scan of the
// drive's downloaded (placed) files, the freeing of those outside the kept spaces, and the
// sentences the storage section shows about both.
//
// The drive is the account's domain in the domain registry; a downloaded file is one its records
// hold as placed. A file is located by its record, sized by lstat (the bytes it takes on disk), and
// counts as still uploading when it changed since it was placed (its edit has no way up here). A
// kept space is matched, ignoring case, to the shown spaces and its folder found through the
// registry's resolver, with the id as listed.
#pragma once

#include "platform/DomainManager.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class OrvStorageScan {
public:
    struct ScannedFile {
        std::string id;
        std::int64_t bytes = 0;
        bool measured = false;
        bool inKeptSpace = false;
        bool unlocated = false;
        bool uploading = false;
        friend bool operator==(const ScannedFile&, const ScannedFile&) = default;
    };
    struct Scan {
        std::vector<ScannedFile> files;
    };

    class StorageError : public std::runtime_error {
    public:
        enum class Kind { noDrive, keptSpaceUnreadable };
        explicit StorageError(Kind kind);
        Kind kind() const { return kind_; }

    private:
        Kind kind_;
    };

    // One freeing.
    struct Outcome {
        std::optional<std::int64_t> freed;  // none when the scan after failed
        std::int64_t evicted = 0;
        std::int64_t unsynced = 0;  // still uploading, or refused for unsynced edits
        std::int64_t inUse = 0;
        std::int64_t failed = 0;
        std::optional<std::string> firstFailure;
        std::int64_t inKeptSpaces = 0;
        std::int64_t unlocated = 0;
        std::optional<Scan> after;
        bool stopped = false;  // the freeing ended early (the application quit)
    };

    // What a scan reads.
    struct Drive {
        std::shared_ptr<platform::DomainManager> domains;
        // Whether a domain identifier is the stored account (OrvMounts::isAccountDomain).
        std::function<bool(const std::string& identifier)> isAccountDomain;
        // The shown spaces as (id, name) (OrvMounts::mountedSpaces).
        std::function<std::vector<std::pair<std::string, std::string>>()> mountedSpaces;
        // One page of the domain's placement records; unset: the registry's materializedItems.
        std::function<std::vector<platform::MaterializedItem>(const std::string& domain, std::size_t offset,
                                                              std::size_t limit)>
            page;
        // Asked before each eviction: true ends the freeing there (the application quits).
        std::function<bool()> stopped;
        // The records asked for at once.
        std::size_t pageSize = 1000;
    };

    static constexpr std::size_t maxPageRequests = 10000;

    // The account's domain; StorageError noDrive when there is none.
    static platform::Domain drive(const Drive& drive);
    // The placement records of `domain`, page by page, at most maxPageRequests pages.
    static std::vector<platform::MaterializedItem> materializedItems(const Drive& drive, const platform::Domain& domain);
    // The downloaded files and where they stand. Throws StorageError or what the registry throws.
    static Scan scan(const Drive& drive, const std::set<std::string>& kept);
    // Evicts every downloaded file outside the kept spaces, one at a time, then scans again.
    // Throws what finding the drive or the first scan throws.
    static Outcome removeDownloads(const Drive& drive, const std::set<std::string>& kept);

    // The totals of a scan: (downloaded bytes, kept bytes, unmeasured files).
    struct Totals {
        std::int64_t downloadedBytes = 0;
        std::int64_t keptBytes = 0;
        std::int64_t unmeasured = 0;
    };
    static Totals totals(const Scan& scan);

    // ---- sentences ----

    using ByteText = std::function<std::string(std::int64_t bytes)>;
    // The sentences of a freeing, joined by one space.
    static std::string summary(const Outcome& outcome, const ByteText& bytes);
    // The text of a failed measurement or freeing.
    static std::string message(const std::exception_ptr& error);

    // The "Downloaded files" row: its detail, and whether it is an error (red).
    struct Detail {
        std::string text;
        bool isError = false;
        friend bool operator==(const Detail&, const Detail&) = default;
    };
    struct State {
        std::optional<std::int64_t> downloadedBytes;
        std::int64_t keptBytes = 0;
        std::int64_t unmeasured = 0;
        std::optional<std::string> measureError;
        bool measuring = false;
    };
    static Detail downloadedSummary(const State& state, const ByteText& bytes);
    // The make-online-only confirmation: `keptNames` already joined by the locale's list rules,
    // empty when no shown space is kept.
    static std::string onlineOnlyMessage(const std::string& keptNames, const std::string& webDomain);

    OrvStorageScan() = delete;
};
