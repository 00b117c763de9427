// The crash-safe memory of external document editing for one account in one space: the edit bases
// the service exported for editing, and every document save from before it is sent until it is
// cleared. One JSON file per account and space in the container's "document-edit-recovery" folder.
//
// Several objects may have one file open at once (the feed's transport keeps one; the recovery
// rows open their own). An open reads the file without a lock; every write takes the exclusive
// lock of "<file>.lock", proves the file is still the one this object last read or wrote (by its
// SHA-256), and replaces it whole: the new bytes are synced before they take the old file's place,
// then the folder is synced. The object's state changes only once all of that succeeded.
//
// Failures are OrvWriteError: notSent with a fixed text, deferred for a file changed by someone
// else. Platform failures (std::system_error) and decoding failures (json::DecodeError) pass through.
#pragma once

#include "Server/documents/OrvDocumentEdit.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class OrvUUIDSource;

class OrvDocumentEditJournal {
public:
    // Where a save stands: kept and not sent; sent or being sent with its outcome unknown; answered
    // (the receipt is kept).
    enum class State { prepared, uncertain, completed };

    struct Record {
        OrvDocumentSaveRequest request;
        State state = State::prepared;
        std::optional<OrvDocumentSaveReceipt> receipt;  // exactly when completed
        friend bool operator==(const Record&, const Record&) = default;
    };

    // A cleared save: enough to never send the same request again.
    struct Retired {
        std::string requestDigest;
        std::string docId;
        std::optional<OrvDocumentSaveReceipt> receipt;
        friend bool operator==(const Retired&, const Retired&) = default;
    };

    // The whole file. `retired` exists only in format 2.
    struct Disk {
        std::int64_t format = 1;
        std::string accountId;  // lower case
        std::string spaceId;    // lower case
        std::map<std::string, OrvDocumentEditBase> bases;  // by base key
        std::map<std::string, Record> saves;              // by request key
        std::optional<std::map<std::string, Retired>> retired;
        friend bool operator==(const Disk&, const Disk&) = default;
    };

    static constexpr const char* folderName = "document-edit-recovery";
    static constexpr std::size_t maxBases = 64;
    static constexpr std::size_t maxSaves = 64;
    static constexpr std::size_t maxRetired = 2048;
    static constexpr std::uintmax_t maxFileBytes = 32000000;
    static constexpr std::int64_t revisionLimit = 9007199254740992;  // 2^53: revisions are below it

    // "<container>/document-edit-recovery/<account>-<space>.json", both ids lower-cased.
    static std::filesystem::path fileURL(const std::filesystem::path& container, std::string_view account,
                                         std::string_view space);

    // Opens the journal at `url` of `account` in `space` (UUID texts in either case): creates the
    // folder (0700) but no file; a file that exists must be a regular file (never followed through
    // a symbolic link) of at most 32,000,000 bytes holding a valid journal of exactly this account
    // and space, else the open fails and the file is left as it was. `uuids` makes the saveIds.
    OrvDocumentEditJournal(std::filesystem::path url, std::string_view account, std::string_view space,
                           std::shared_ptr<OrvUUIDSource> uuids = nullptr);
    OrvDocumentEditJournal(const OrvDocumentEditJournal&) = delete;
    OrvDocumentEditJournal& operator=(const OrvDocumentEditJournal&) = delete;

    const std::filesystem::path& url() const { return url_; }
    // The state as last read or written; the caller holds `lock`.
    const Disk& disk() const { return disk_; }
    // The SHA-256 of the bytes last read or written; none while no file was read or written. The
    // caller holds `lock`.
    std::optional<std::string> lastDiskDigest() const;

    // Replaces the file with `next` and makes it the state. The caller holds `lock`. Checks only
    // the counts and the size: the operations below keep the records valid.
    void persist(Disk next);

    // ---- operations (the caller holds `lock` for those marked so; the others take it) ----

    // [caller holds lock] Keeps an exported base. One already kept under its key stays as it is.
    // When the bases are full, those no kept save names are dropped first.
    void recordBase(const OrvDocumentEditBase& base);
    // [caller holds lock] Ties the kept base to the content revision Finder was given for it, once.
    void attachFinderRevision(const OrvDocumentEditBase& base, std::int64_t finderContentRevision);
    // [caller holds lock] The one kept base of the document with this Finder content revision.
    OrvDocumentEditBase baseForSave(std::string_view documentId, std::int64_t finderContentRevision) const;
    // Journals a save of `markdown` over the base `baseKey` as "prepared"; the same identifier again
    // with the same document, base and text answers the first request whatever its state.
    OrvDocumentSaveRequest prepareSave(std::string_view requestIdentifier, std::string_view documentId,
                                       std::string_view baseKey, std::string_view markdown);
    // The durable step before a save leaves the machine: "uncertain" on disk. A save answered
    // before (kept or cleared with its receipt) answers its receipt instead, and must not be sent.
    std::optional<OrvDocumentSaveReceipt> beginSend(const OrvDocumentSaveRequest& request);
    // Keeps the service's receipt of an uncertain save: "completed".
    void completeSave(const OrvDocumentSaveRequest& request, const OrvDocumentSaveReceipt& receipt);
    // The Markdown of a kept save, as a recovery row shows the record.
    std::string savedMarkdown(const Record& record);
    // Retires a kept save that is not uncertain, as a recovery row shows the record; its base goes
    // with its last save.
    void clearSave(const Record& record);
    // [caller holds lock] Drops the bases no kept save names; writes only when one was dropped.
    void dropUnusedBases();

    // The base key of every kept save, in the map's order, repeats kept.
    static std::vector<std::string> baseKeysInUse(const std::map<std::string, Record>& saves);
    // The key of a request: the lower-case hex SHA-256 of its identifier.
    static std::string requestKey(std::string_view requestIdentifier);

    // Guards the state; held around every operation's read, change and write.
    std::mutex lock;

    // Where the text of each entry lies in the bytes written last, by key.
    struct Span {
        std::size_t offset = 0;
        std::size_t length = 0;
    };
    struct EntryTexts {
        std::map<std::string, Span> bases, saves, retired;
    };
    enum class Map { bases, saves, retired };
    // The one entry an operation changed in place.
    struct ChangedEntry {
        Map map;
        std::string key;
    };

private:
    // Writes the state after an operation changed `changed` in it, and nothing else, in place;
    // the operation puts the entry back when this throws.
    void persistChanged(const ChangedEntry& changed);
    static void checkLimits(const Disk& next);
    // The file replaced by `bytes` (see persist).
    void replaceFile(const std::string& bytes);

    std::filesystem::path url_;
    Disk disk_;
    // The bytes last read or written; none while no file was read or written. A write's change
    // check compares the file with them (the same test as comparing their SHA-256s).
    std::optional<std::string> lastBytes_;
    // The entries' texts in lastBytes_ when this object wrote them: a write copies the text of each
    // entry that stayed as it was instead of encoding it again, so a save costs the same whatever
    // the journal keeps besides it. Empty after an open.
    EntryTexts texts_;
    std::shared_ptr<OrvUUIDSource> uuids_;
};
