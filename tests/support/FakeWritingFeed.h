// A scripted feed that plays every writing role of a space's feed: the service's capability
// answers, the account user's membership, usage and Recently Deleted reads, document reads and
// edit bases, thumbnail answers, and a journal kept in memory. Writes it prepares stay pending
// until the test settles them (acknowledged, rejected, not applied), so a test can hold writes
// in flight across refreshes. Thread-safe like FakeOrvFeed.
#pragma once

#include "Server/feed/OrvFeedWriting.h"
#include "Server/journal/OrvWriteJournal.h"
#include "Server/journal/OrvWriteOperation.h"
#include "Server/documents/OrvDocumentEditTransport.h"
#include "tests/support/FakeOrvFeed.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <variant>
#include <string>
#include <vector>

class FakeWritingFeed : public FakeOrvFeed,
                        public OrvAttachmentWriting,
                        public OrvDocumentStructureWriting,
                        public OrvDocumentEditing,
                        public OrvThumbnailing,
                        public OrvDocumentMembership {
public:
    // What the service grants and who the user is; every answer is yes unless a test says no.
    struct Grants {
        bool folderWrites = true;
        bool attachmentWrites = true;
        bool crossSpaceMoves = true;
        bool clientModifiedTimes = true;
        bool expectedOwner = true;
        bool documentRenames = true;
        bool documentStructureWrites = true;
        bool memberRole = true;
        bool memberRoleForDocumentRenames = true;
    };

    // A journaled write: its request identity, what prepared it ("folder", "attachment",
    // "registration", "newVersion", "docRename", "docStructure"), the operation and its state.
    enum class WriteState { pending, acknowledged, rejected, notApplied };
    struct Write {
        std::string requestIdentifier;
        std::string kind;
        OrvWriteOperation operation;
        WriteState state = WriteState::pending;
        std::optional<OrvWriteReceipt> receipt;
        json::Json body;                     // the op body of folder, attachment and document writes
        std::optional<OrvWriteError> error;  // the verdict of a refused write
    };
    // What dispatchAndWait answers: a sync id (the write is acknowledged at it), or the error it
    // throws (an OrvWriteError also settles the write: notApplied as not applied, outcomeUnknown
    // not at all, any other as rejected).
    using DispatchAnswer = std::variant<std::int64_t, OrvWriteError, OrvFeedError>;
    using DispatchScript = std::function<DispatchAnswer(const Write& write)>;

    explicit FakeWritingFeed(std::string spaceId, bool pushesChanges = true);

    // ---- scripting ----
    void setGrants(Grants grants);
    // Every capability and membership question throws, as a feed whose queue failed would.
    void failQuestions(bool fail);
    void setUsage(const std::string& attachmentId, OrvUsageAnswer answer);
    void setTrash(FakeOrvFeed::Answer<OrvTrashRows> answer);
    void setDocument(const std::string& documentId, FakeOrvFeed::Answer<OrvDocumentRead> answer);
    // The document-edit transport handed out (a real one over the test's journal); none: editing
    // is not ready.
    void setDocumentEdits(std::shared_ptr<OrvDocumentEditTransport> transport);
    void setThumbnail(const std::string& id, OrvThumbnailAnswer answer);
    // Settles the write of a request identity; false when none is journaled under it.
    bool acknowledge(const std::string& requestIdentifier, std::int64_t syncId);
    bool settle(const std::string& requestIdentifier, WriteState state);
    // Drops every write journaled under the identity, as pruning a settled record does; false
    // when none is.
    bool forget(const std::string& requestIdentifier);
    // Prepares refuse with this error until cleared (a parked change: deferred, forbidden).
    void refusePrepares(std::optional<OrvWriteError> error);
    // How dispatchAndWait answers from now on; none: it waits (at most `settleWait`) until the
    // test settles the write, then answers from the settled state. A write already settled when
    // it is dispatched answers from its state without the script, as a journaled outcome does.
    void onDispatch(DispatchScript script);
    std::chrono::milliseconds settleWait{30'000};

    // ---- what was called ----
    std::vector<Write> writes() const;
    std::vector<std::string> dispatches() const;      // request identities, in dispatch order
    std::vector<std::string> usageRequests() const;  // attachment ids whose usage was sent
    int questionCount() const;                        // capability and membership questions asked

    // ---- the writing roles ----
#include "Server/feed/OrvFeedWritingOverrides.inc"

private:
    // Answers a capability or membership question, or throws when questions fail.
    bool answer(bool Grants::*grant);
    // Journals a write of `kind` under the identity (the same one again answers the first).
    OrvWriteOperation journal(const std::string& kind, const std::string& requestIdentifier, json::Json detail);

    // Settles a pending write from a dispatch answer (with writingMutex_ held).
    static void settleFrom(Write& write, const DispatchAnswer& answer);

    mutable std::mutex writingMutex_;  // guards every member below
    std::condition_variable settled_;  // with writingMutex_: a write was settled
    DispatchScript dispatchScript_;
    std::vector<std::string> dispatches_;
    Grants grants_;
    bool failQuestions_ = false;
    int questions_ = 0;
    std::optional<OrvWriteError> refusal_;
    std::map<std::string, OrvUsageAnswer> usage_;
    std::vector<std::string> usageCalls_;
    std::optional<FakeOrvFeed::Answer<OrvTrashRows>> trash_;
    std::map<std::string, FakeOrvFeed::Answer<OrvDocumentRead>> documents_;
    std::shared_ptr<OrvDocumentEditTransport> documentEdits_;
    std::map<std::string, OrvThumbnailAnswer> thumbnails_;
    std::vector<Write> writes_;  // in prepare order
    std::map<std::string, std::optional<std::string>> saveBases_;  // by request identity
    std::map<std::int64_t, OrvCreatedRevision> created_;
    std::int64_t clientSeq_ = 0;
};
