// The host side of one multipart upload: a small durable record, "control.json", in a folder of
// its own, "upload-control/<account>/<attachment>/<version or v1>", that says how far the upload
// got (its phase), which service upload it is, which parts went to the complete route, the
// SHA-256 of the content and why a discard failed. Every step reads and changes the record while
// it holds an exclusive, non-blocking flock on the folder's "control.lock", service calls
// included, and saves it atomically before and after each call that changes the service's state:
// a crash, a lost answer or a second caller never leaves the host unsure of what it asked, and two
// steps of one upload never overlap (the loser fails at once with the busy wait).
//
// A coordinator is made for one request and holds no mutable state. The history scans read the
// records of an account without any lock: a record is only ever replaced by renaming a complete,
// synced file over it, so a reader sees the old or the new one whole.
//
// Log category "upload-control".
#pragma once

#include "Common/OrvUpload.h"
#include "Server/uploads/OrvMultipartClient.h"

#include "platform/Clock.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// How far an upload got (OrvMultipartCoordinator::Phase).
enum class OrvMultipartPhase { prepared, creating, uploading, completing, completed, aborting, aborted };

namespace json {
template <>
struct EnumTraits<OrvMultipartPhase> {
    using E = OrvMultipartPhase;
    static constexpr std::array<std::pair<E, std::string_view>, 7> table{{
        {E::prepared, "prepared"},
        {E::creating, "creating"},
        {E::uploading, "uploading"},
        {E::completing, "completing"},
        {E::completed, "completed"},
        {E::aborting, "aborting"},
        {E::aborted, "aborted"},
    }};
};
}  // namespace json

class OrvMultipartCoordinator {
public:
    using Phase = OrvMultipartPhase;

    // The record of one upload, "control.json". Optional fields have no member when absent.
    struct Record {
        std::int64_t version = 1;
        OrvMultipartPlan plan;
        Phase phase = Phase::prepared;
        std::optional<std::string> uploadId;
        // The parts handed to the complete route, sorted by part number.
        std::optional<std::vector<OrvMultipartPart>> completion;
        std::optional<std::int64_t> abortAttempts;
        std::optional<std::string> abortError;
        std::optional<std::string> writer;
        std::optional<std::int64_t> minReader;
        // SHA-256 of the content: 64 lower-case hexadecimal digits.
        std::optional<std::string> digest;
        std::optional<bool> provenRegistered;

        ORV_JSON_RECORD(Record, ORV_FIELD("version", version), ORV_FIELD("plan", plan), ORV_FIELD("phase", phase),
                        ORV_FIELD("uploadId", uploadId), ORV_FIELD("completion", completion),
                        ORV_FIELD("abortAttempts", abortAttempts), ORV_FIELD("abortError", abortError),
                        ORV_FIELD("writer", writer), ORV_FIELD("minReader", minReader), ORV_FIELD("digest", digest),
                        ORV_FIELD("provenRegistered", provenRegistered));
    };

    // The caller's test that the upload may still go on; throws to end the step.
    using Authorize = std::function<void(const OrvMultipartPlan&)>;

    static constexpr std::int64_t maximumRecordBytes = 4'194'304;
    static constexpr std::string_view recordName = "control.json";
    static constexpr std::string_view lockName = "control.lock";

    // Validates the plan (its failure passes and no coordinator is made); `root` is the
    // "upload-control" folder of the container.
    OrvMultipartCoordinator(const std::filesystem::path& root, OrvMultipartPlan plan, OrvMultipartClient client,
                            Authorize authorize);

    const std::filesystem::path& directory() const { return directory_; }
    const OrvMultipartPlan& plan() const { return plan_; }
    // root / account / attachment / (version or "v1"), lower-cased; the plan must be valid.
    static std::filesystem::path directoryFor(const std::filesystem::path& root, const OrvMultipartPlan& plan);

    // ---- the record (OrvMultipartCoordinator.cpp) ----

    // Runs `body` with the record while the upload's lock is held: authorize, make the folder
    // (0700), take the lock (busy: the wait controlBusyStage), read and check the record or save
    // a new "prepared" one, then the body, which saves what it changes. The lock is released on
    // every way out.
    template <class Body>
    auto withLockedRecord(Body&& body) -> decltype(body(std::declval<Record&>())) {
        using Result = decltype(body(std::declval<Record&>()));
        if constexpr (std::is_void_v<Result>) {
            lockedRun([&](Record& record) { body(record); });
        } else {
            std::optional<Result> result;
            lockedRun([&](Record& record) { result.emplace(body(record)); });
            return std::move(*result);
        }
    }
    // Validates `record` and replaces "control.json" atomically (temporary
    // "control-<UPPER-UUID>", 0600, synced, renamed, folder synced). Only while the lock is held.
    void save(const Record& record) const;
    // The record's rules; throws OrvMultipartError::failed with the rule's text.
    void validateRecord(const Record& record) const;
    // failed("Missing upload content identity") unless `digest` is 64 of "0123456789abcdef".
    static void checkDigest(const std::optional<std::string>& digest);
    static bool isDigest(std::string_view digest);
    static void logSkipped(std::string_view key, std::string_view reason);

    // ---- the steps (OrvMultipartSteps.cpp) ----

    // The upload id and the part addresses (none when the upload existed already).
    std::pair<std::string, std::map<std::int64_t, std::string>> create(const std::optional<std::string>& digest);
    OrvSinglePutOffer presign();
    void complete(const std::string& uploadId, std::vector<OrvMultipartPart> parts,
                  const std::optional<std::string>& digest);
    // The record's upload id, once the registered file is seen in the service's rows.
    std::string markCompleted(const std::optional<std::string>& digest);
    OrvMultipartRecovery recover();
    // `changed`: the caller expects a discard on this machine only, with nothing sent.
    void discard(bool changed);
    std::vector<OrvMultipartPart> listParts(const std::string& uploadId);
    std::map<std::int64_t, std::string> signParts(const std::string& uploadId, const std::vector<std::int64_t>& parts);

    // Whether an error is the service's definite answer that it did not act: failed,
    // accountChanged, or http 400, 401, 403, 404, 409, 413, 422, 429.
    static bool isDefiniteRefusal(const std::exception_ptr& error);
    static void requireAcceptingParts(const Record& record, const std::string& uploadId);
    // Same parts: sorted by number, pairwise equal in number, size and ETag (one surrounding pair
    // of quotes stripped, lower-cased).
    static bool samePartLists(std::vector<OrvMultipartPart> a, std::vector<OrvMultipartPart> b);
    // The short text kept in abortError for a failed abort.
    static std::string abortReason(const std::exception_ptr& error);

    // ---- the history scans (OrvMultipartHistory.cpp) ----

    // One usable upload history.
    struct History {
        std::string key;  // "<object folder>/<version folder>" as found on disk
        OrvMultipartPlan plan;
        Phase phase = Phase::prepared;
        bool hasCompletion = false;
        std::optional<std::string> abortError;
        platform::WallTime modified;  // of "control.json"; the distant past when unknown
        platform::WallTime started;   // the earlier of `modified` and the version folder's birth
        bool hasDigest = false;
    };
    // One unfinished upload.
    struct Parked {
        std::string key;
        OrvMultipartPlan plan;
        Phase phase = Phase::prepared;
        bool hasCompletion = false;
        std::optional<std::string> abortError;
        bool hasDigest = false;
        // Whether the app may offer to discard it.
        bool canDiscard() const;
    };
    // One history that could not be used.
    struct Unreadable {
        enum class Cause { newer, damaged, transient };
        std::string key;
        std::string objectId;
        std::optional<std::string> fileName;
        std::optional<std::string> spaceId;
        Cause cause = Cause::damaged;
        std::string reason;
    };
    // Why a scan rejected a record whose bytes it could read.
    class SkipReason : public std::runtime_error {
    public:
        explicit SkipReason(const std::string& description) : std::runtime_error(description) {}
        std::string description() const { return what(); }
    };

    struct Histories {
        std::vector<History> histories;
        std::vector<Unreadable> unreadable;
    };
    struct ParkedUploads {
        std::vector<Parked> parked;
        std::vector<Unreadable> unreadable;
    };
    // Every history of `account` (a lower-case UUID) below `root`, each list sorted by key. Throws
    // only when the account folder exists but cannot be listed. Writes no log line.
    static Histories histories(const std::filesystem::path& root, std::string_view account);
    // The unfinished ones, logging each unreadable one.
    static ParkedUploads parkedUploads(const std::filesystem::path& root, std::string_view account);
    // The saved record of `plan`'s upload, read without the lock; none on any failure.
    static std::optional<Record> savedRecord(const OrvMultipartPlan& plan, const std::filesystem::path& root);
    // Its plan when it is "completing" or "completed" with an upload id.
    static std::optional<OrvMultipartPlan> completedPlan(const OrvMultipartPlan& plan, const std::filesystem::path& root);
    // Its plan when it is "prepared" with neither an upload id nor a completion.
    static std::optional<OrvMultipartPlan> unstartedPlan(const OrvMultipartPlan& plan, const std::filesystem::path& root);

    struct Peek {
        std::optional<std::string> fileName;
        std::optional<std::string> spaceId;
        bool newer = false;
    };
    // What can be read of a record file that could not be used.
    static Peek peekUnreadable(const std::filesystem::path& file);

private:
    void lockedRun(const std::function<void(Record&)>& body);

    std::filesystem::path directory_;
    OrvMultipartPlan plan_;
    OrvMultipartClient client_;
    Authorize authorize_;
};
