// The rows of one space as the sync feed holds them, and the decoders that turn the service's
// snapshot rows into row records.
//
// Decoders refuse a row (answer none) when it lacks what the tree cannot do without, logging the
// refusal in the "sync-rows" category; they fill the gaps of legacy-shaped rows with defaults.
// A row is a JSON object; booleans read as the numbers 1 and 0 where a number is expected.
#pragma once

#include "Common/Json.h"
#include "Server/contract/OrvRows.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

struct OrvRowStore {
    // Each map is keyed by the row's id exactly as received.
    std::unordered_map<std::string, OrvItem> items;            // bucket "episodes"
    std::unordered_map<std::string, OrvFolder> folders;        // bucket "folders"
    std::unordered_map<std::string, OrvFile> files;            // bucket "attachments"
    std::unordered_map<std::string, OrvVersion> versions;      // bucket "versions"
    std::unordered_map<std::string, OrvDoc> docs;              // bucket "docs"
    std::unordered_map<std::string, OrvDocFolder> docFolders;  // bucket "docFolders"

    struct Decoded;

    // Decodes the six buckets of a snapshot's "state" object. A bucket that is missing or not an
    // array of objects reads as empty. Within a bucket the last row of an id wins. Never fails.
    static Decoded decodeRowStore(const json::Json& state);
    // Decodes one row of the bucket at `bucket` (in bucket order) into `into`, as decodeRowStore
    // does for each row of the bucket: for a reader that meets the rows one by one.
    static void decodeRow(std::size_t bucket, const json::Json& row, Decoded& into);

    static std::optional<OrvItem> decodeItem(const json::Json& row);
    static std::optional<OrvFolder> decodeFolder(const json::Json& row);
    // With `logDrops` false the same checks run and nothing is logged (rows built from operations).
    static std::optional<OrvFile> decodeFile(const json::Json& row, bool logDrops);
    static std::optional<OrvVersion> decodeVersion(const json::Json& row);
    static std::optional<OrvDoc> decodeDoc(const json::Json& row);
    static std::optional<OrvDocFolder> decodeDocFolder(const json::Json& row);

    // The rows as a feed answers them: values in no particular order, versions only when asked.
    OrvSpaceRows spaceRows(bool includeVersions, bool complete, std::optional<std::int64_t> syncId) const;
};

// The result of decoding one snapshot's state.
struct OrvRowStore::Decoded {
    OrvRowStore rows;
    std::int64_t dropped = 0;  // rows a decoder refused
    std::int64_t legacy = 0;   // legacy-shaped rows read with defaults
};

// The snapshot bucket keys, in bucket order: "episodes", "folders", "attachments", "versions",
// "docs", "docFolders".
const std::array<std::string, 6>& snapshotBucketNames();

// The archive date of an item whose "archivedAt" text cannot be read: earlier than any real time.
inline constexpr double distantPastDate = -62135596800.0;  // 0001-01-01T00:00:00Z

// True when `value` is an array whose elements are all objects.
bool isArrayOfObjects(const json::Json& value);
