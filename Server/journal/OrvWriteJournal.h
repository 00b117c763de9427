// The durable write journal of one account and space: every write the drive sends is recorded
// here under its request identity before it goes out and settled when the service answers, so a
// crash loses no change, a repeated request finds the same write, and unconfirmed writes can be
// listed, retried, dismissed or reconciled.
//
// The file "<account>-<space>.json" in the "write-recovery" folder of the container is the only
// state. Every operation opens the companion "<file>.lock", takes a shared (reads) or exclusive
// (changes) flock on it, reads and decodes the whole file, runs one step on the state and, for a
// change that altered it, writes the new state to ".write-<UUID>.tmp", syncs it, renames it over
// the journal and syncs the folder. There is no in-process lock: journal objects of one file, in
// one process or several, serialise on the file lock alone and each sees the other's changes whole.
//
// Decoding and encoding the whole file are the costly parts of a frame, so each object keeps the
// state it last read or wrote with the identity of that file (device, inode, size, modification and
// change times) and its bytes. Under the lock a frame compares the file's identity with the kept
// one (and, while the file's times are too recent to tell two versions apart, its bytes too) and
// decodes the file again only when another writer changed it. A change encodes only the records it
// touched and keeps the state it wrote. The bytes on disk, their sync order and the locks are what
// they would be without this. One object may be used from several threads.
//
// Lock order: the journal's lock before a document-create binding lock. A step never calls another
// operation of the same journal (it would wait for ever on its own lock): such a call throws
// std::logic_error instead.
#pragma once

#include "Common/Json.h"
#include "Server/journal/OrvPendingWrite.h"
#include "Server/journal/OrvUUID.h"
#include "Server/journal/OrvUnsettledWrite.h"
#include "Server/journal/OrvWriteOperation.h"
#include "platform/Clock.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace journal_detail {
struct DecodedCache;
}
namespace platform {
class HolderMark;
}

// Why and when a record was closed as not applied.
struct OrvWriteReconciliation {
    double checkedAt = 0;  // seconds since 2001-01-01T00:00:00Z, as stored
    std::optional<std::int64_t> snapshotSyncId;
    std::string evidence;

    // Seconds between 1970-01-01 and 2001-01-01, the reference of `checkedAt`.
    static constexpr double referenceOffset = 978307200.0;
    static double referenceSeconds(platform::WallTime time);

    static OrvWriteReconciliation decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
    friend bool operator==(const OrvWriteReconciliation&, const OrvWriteReconciliation&) = default;
};

// One journaled rename of a file.
struct OrvJournaledRename {
    std::string name;
    std::string state;
    std::string opId;
    std::int64_t clientSeq = 0;
    friend bool operator==(const OrvJournaledRename&, const OrvJournaledRename&) = default;
};

// The ids of acknowledged registrations, new versions and put-backs (files and folders) that no
// acknowledged delete followed, lower-cased.
struct OrvAcknowledgedAttachmentWrites {
    std::set<std::string> registeredAttachmentIds;
    std::set<std::string> newVersionIds;
    std::set<std::string> restoredIds;
    friend bool operator==(const OrvAcknowledgedAttachmentWrites&, const OrvAcknowledgedAttachmentWrites&) = default;
};

// The revisions a create produced for its item.
struct OrvCreatedRevision {
    std::int64_t content = 0;
    std::int64_t metadata = 0;
    friend bool operator==(const OrvCreatedRevision&, const OrvCreatedRevision&) = default;
};

// What a journal draws from outside: the time of writes and fresh UUIDs (client identity,
// operation ids, temporary file names).
struct OrvWriteJournalEnvironment {
    std::shared_ptr<const platform::WallClock> clock = platform::systemWallClock();
    std::shared_ptr<OrvUUIDSource> uuids = OrvUUIDSource::system();
};

class OrvWriteJournal {
public:
    // The base of a file save (see fenceSaveBase).
    struct SaveBase {
        std::string attachmentId;
        std::int64_t revision = 0;
        std::optional<std::string> versionId;
        std::optional<std::string> resolution;  // "current", "mapped" or "fenced"
        std::optional<std::int64_t> finderRevision;

        static SaveBase decode(const json::ObjectReader& in);
        void encode(json::ObjectWriter& out) const;
        friend bool operator==(const SaveBase&, const SaveBase&) = default;
    };

    // One journaled write.
    struct Record {
        std::string requestId;
        std::string mutation;  // the op body as compact sorted-key JSON, without expectation keys
        OrvWriteOperation operation;
        std::optional<OrvWriteReceipt> receipt;
        std::string state;
        std::optional<std::string> rejection;
        std::optional<std::int64_t> attempts;
        std::optional<OrvWriteReconciliation> reconciliation;
        std::optional<std::string> conflictedCopyId;
        std::optional<bool> serverVerdict;
        std::optional<std::int64_t> createdItem;
        std::optional<std::int64_t> createdContent;
        std::optional<std::int64_t> createdMetadata;
        std::optional<bool> restoreSuperseded;

        static Record decode(const json::ObjectReader& in);
        void encode(json::ObjectWriter& out) const;
        friend bool operator==(const Record&, const Record&) = default;
    };

    // The whole file.
    struct State {
        std::int64_t version = 1;
        std::string accountId;
        std::string spaceId;
        std::string clientId;
        std::int64_t sequence = 0;
        std::map<std::string, Record> records;
        std::optional<std::map<std::string, SaveBase>> saveBases;
        std::optional<std::string> writer;
        std::optional<std::int64_t> minReader;

        static State decode(const json::ObjectReader& in);
        void encode(json::ObjectWriter& out) const;
        friend bool operator==(const State&, const State&) = default;
    };

    using Environment = OrvWriteJournalEnvironment;

    static constexpr std::string_view folderName = "write-recovery";
    static constexpr std::string_view bindingsFolderName = "document-create-bindings";
    static constexpr std::int64_t standardCapacity = 1024;
    static constexpr std::int64_t standardSettledRetention = 256;
    // Settled records may exceed the retention by this many before a prune cuts them back.
    static constexpr std::int64_t pruneSlack = 256;

    // The record states.
    static constexpr std::string_view prepared = "prepared";
    static constexpr std::string_view submitted = "submitted";
    static constexpr std::string_view uncertain = "uncertain";
    static constexpr std::string_view acknowledged = "acknowledged";
    static constexpr std::string_view rejected = "rejected";
    static constexpr std::string_view notApplied = "not_applied";
    static constexpr std::string_view conflictedCopy = "conflicted_copy";
    static bool isSettledState(std::string_view state);
    static bool isKnownState(std::string_view state);

    // The journal file of an account and a space in `folder` (the "write-recovery" folder):
    // "<account>-<space>.json", both lower-cased. Throws OrvWriteError::notSent "Invalid journal
    // account or space" unless both are UUIDs, so ids from outside never shape a path.
    static std::filesystem::path fileURL(const std::filesystem::path& folder, std::string_view accountId,
                                         std::string_view spaceId);

    struct JournalFile {
        std::string spaceId;  // lower-case
        std::filesystem::path url;
    };
    // The journal files of an account in `folder`, by space id; empty when the folder is missing.
    // Throws std::filesystem::filesystem_error when the folder cannot be listed.
    static std::vector<JournalFile> journalFiles(const std::filesystem::path& folder, std::string_view accountId);

    // Opens the journal at `url`, checking the file when it exists and creating the folder (0700),
    // the lock file and a fresh journal when it does not. Throws OrvWriteError::notSent "Invalid
    // journal account or space" (nothing is created) or any failure of the frame.
    OrvWriteJournal(std::filesystem::path url, std::string_view accountId, std::string_view spaceId,
                    std::int64_t capacity = standardCapacity, std::int64_t settledRetention = standardSettledRetention,
                    Environment environment = {});
    ~OrvWriteJournal();
    OrvWriteJournal(const OrvWriteJournal&) = delete;
    OrvWriteJournal& operator=(const OrvWriteJournal&) = delete;

    const std::filesystem::path& url() const noexcept { return url_; }
    const std::string& accountId() const noexcept { return accountId_; }
    const std::string& spaceId() const noexcept { return spaceId_; }
    std::int64_t capacity() const noexcept { return capacity_; }
    std::int64_t settledRetention() const noexcept { return settledRetention_; }

    // ---- the frame -------------------------------------------------------------------------

    // Runs `step` on the current state under the shared lock (on the empty state, without a lock,
    // when there is no file) and returns its value.
    template <class F>
    auto read(F&& step) const {
        using R = std::invoke_result_t<F&, const State&>;
        if constexpr (std::is_void_v<R>) {
            readFrame([&](const State& state) { step(state); });
        } else {
            std::optional<R> out;
            readFrame([&](const State& state) { out.emplace(step(state)); });
            return std::move(*out);
        }
    }

    // Runs `step` on the current state under the exclusive lock and writes the state back when
    // the step changed it (or the file did not exist). The step's value is returned only once the
    // write succeeded. A step that throws writes nothing.
    template <class F>
    auto mutate(F&& step) const {
        using R = std::invoke_result_t<F&, State&>;
        if constexpr (std::is_void_v<R>) {
            mutateFrame([&](State& state) { step(state); });
        } else {
            std::optional<R> out;
            mutateFrame([&](State& state) { out.emplace(step(state)); });
            return std::move(*out);
        }
    }

    // ---- the sending process ----------------------------------------------------------------

    // Marks this object as one through which this process sends the journal's writes, for as long
    // as it lives (the mark is on the journal's lock file, see platform::HolderMark); the first
    // submission marks it too. A record is "submitted" only while its sender's mark is there: once
    // no mark is, the process that sent it is gone and nothing waits for its answer, so the frames
    // of an object that sends nothing take such a record as "uncertain" (a change writes it so),
    // and a sender that finds no other mark when it marks makes every "submitted" record
    // "uncertain". Throws when the lock file cannot be marked.
    void markSending() const;

    // ---- prepare and request identity ------------------------------------------------------

    // Journals a write under `requestId`: the saved operation when the identity already holds the
    // same change that is not replaceable, else a new "prepared" record with the next client
    // sequence number. `body` is the op body, `mutation` its compact sorted-key JSON text without
    // expectation keys, `messageBody` what the frame carries (the body with its expectations).
    // Throws OrvWriteError::notSent (identity reused for a different change, binding refused,
    // envelope refused), OrvWriteError::deferred (capacity reached) or a frame failure.
    OrvWriteOperation prepare(const std::string& requestId, const json::Json& body, const std::string& mutation,
                              const json::Json& messageBody) const;

    // What prepare would return for an existing record, without changing anything: the saved
    // operation of the same change, none for no record or a replaceable one. Throws the reuse
    // error for a different change.
    std::optional<OrvWriteOperation> matchingOperation(const std::string& requestId, const std::string& mutation) const;

    // ---- the life of a record --------------------------------------------------------------

    // Before a send: none means "send it now" (the record is "submitted", one more attempt); a
    // result means "do not send, answer this" (the outcome already known, or outcomeUnknown for a
    // write already sent when not recovering).
    std::optional<OrvWriteResult> beginSubmission(const OrvWriteOperation& operation, bool recovering) const;

    // Settles the record from the answer the feed got. A settled record stays as it is; notSent
    // and deferred leave a "prepared" record as it is (nothing was sent).
    void complete(const OrvWriteOperation& operation, const OrvWriteResult& result) const;

    // Marks a submitted (not in flight) or uncertain Put Back whose item was deleted again.
    bool supersedeRestore(const std::string& opId, bool inFlight) const;

    // Closes an uncertain record the user dismissed, when its attempt count is the one they saw.
    bool dismiss(const std::string& opId, std::int64_t expectedAttempts, platform::WallTime at) const;

    // Closes an uncertain record for the reconcile, when its attempt count still matches.
    bool settleNotApplied(const std::string& opId, std::int64_t expectedAttempts, platform::WallTime checkedAt,
                          std::optional<std::int64_t> snapshotSyncId, const std::string& evidence) const;

    // Removes a Put Back record a dismissal closed, so the same restore can be sent again.
    bool forgetDismissedRestore(const std::string& requestId) const;

    // Stores the item and revisions a "folder.create" or "attachment.register" produced.
    bool recordCreatedRevision(const std::string& requestId, std::int64_t item, std::int64_t content,
                               std::int64_t metadata) const;

    // The base version of a save over a file, as lower-case UUID text (none: no base version),
    // recorded once per save identity so every retry gets the same answer. Throws
    // OrvWriteError::notSent when the identity was used for another file or revision, a stored or
    // current id is unreadable or the file changed online with no single known base and no
    // current version; OrvWriteError::deferred at the save-base limit.
    std::optional<std::string> fenceSaveBase(const std::string& requestId, const std::string& attachmentId,
                                             std::int64_t revision, std::int64_t finderRevision,
                                             std::int64_t currentRevision,
                                             const std::optional<std::string>& currentVersionId,
                                             const std::vector<std::string>& formerVersionIds,
                                             const std::function<std::int64_t(const std::string&)>& revisionOf) const;

    // ---- queries ---------------------------------------------------------------------------

    bool isUnsettled(const std::string& requestId) const;
    bool hasLiveRecord(const std::string& requestId) const;
    bool preparedVersionLacksExpectedOwner(const std::string& requestId) const;
    std::optional<OrvWriteReceipt> acknowledgedReceipt(const std::string& requestId) const;
    std::optional<OrvWriteReceipt> acknowledgedVersion(const std::string& requestId, const std::string& attachmentId,
                                                       const std::string& versionId) const;
    OrvAcknowledgedAttachmentWrites acknowledgedAttachmentWrites() const;
    std::vector<OrvJournaledRename> journaledRenames(const std::string& prefix) const;
    std::optional<OrvCreatedRevision> createdRevision(std::int64_t item) const;
    std::optional<std::string> conflictedCopyVerdict(const std::string& requestId,
                                                     const std::string& attachmentId) const;
    // Throw OrvWriteError::notSent "This change is not in recovery history" when no record has it.
    OrvWriteOperation operation(const std::string& opId) const;
    std::string requestId(const std::string& opId) const;

    // The journal's lines of the Finder Changes list, sorted by id.
    std::vector<OrvPendingWrite> pendingWrites() const;
    // The open records, sorted by opId, for the reconcile of uncertain writes.
    std::vector<OrvUnsettledWrite> unsettledWrites() const;

    // ---- rules of the records --------------------------------------------------------------

    // Whether two `mutation` texts are the same change (equal bytes, or equal but for the fields a
    // repeat may change: modification times, a registration's file name, a put-back's expected
    // deletion time, a new version's expected owner).
    static bool isSameChange(std::string_view saved, std::string_view candidate);
    // A record the service closed as not applied whose op may be prepared afresh.
    static bool isReplaceable(const Record& record);

private:
    void readFrame(const std::function<void(const State&)>& step) const;
    void mutateFrame(const std::function<void(State&)>& step) const;
    // The decoded state of the journal file, with the lock held: the kept one when the file is the
    // one it came from, else the file read and decoded afresh; none when there is no file.
    std::shared_ptr<State> currentState() const;
    // Writes `encoded` in place of the journal file, reporting each failed step in its words.
    void writeFile(const std::string& encoded) const;
    State emptyState() const;
    void checkOwner(const State& state) const;
    void pruneSettled(State& state) const;
    void bindDocumentCreate(const std::string& requestId) const;

    std::filesystem::path url_;
    std::string accountId_;
    std::string spaceId_;
    std::int64_t capacity_;
    std::int64_t settledRetention_;
    Environment environment_;
    std::unique_ptr<journal_detail::DecodedCache> cache_;
    mutable std::mutex markMutex_;
    mutable std::unique_ptr<platform::HolderMark> sendingMark_;  // set once, under markMutex_
    mutable std::atomic<bool> sending_{false};                   // sendingMark_ is set
};

// The lower-case version ids that `records` name for an attachment: new versions give their
// version and base version, registrations their version. Records whose message does not parse are
// skipped.
std::set<std::string> journaledVersionIds(std::string_view attachmentId,
                                          const std::map<std::string, OrvWriteJournal::Record>& records);
