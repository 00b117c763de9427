// The roles a space's feed may play beyond reading rows. The sync feed plays all of them; the
// test-space feed none. Callers hold feeds as OrvFeed and ask with dynamic_cast whether a feed
// plays a role; a feed that does not is treated as unable to do what the role offers.
//
//   OrvFeed ── OrvFolderWriting ── OrvAttachmentWriting
//          ├── OrvDocumentWriting ── OrvDocumentStructureWriting
//          └── OrvDocumentReading ── OrvDocumentEditing
//   OrvThumbnailing, OrvDocumentMembership: on their own
//
// Every operation here may block the calling thread (the sync feed runs it on its own queue and
// waits), so none may be called on the feed's queue. Writes fail with OrvWriteError, reads with
// OrvFeedError; the journal's own errors pass through unchanged.
#pragma once

#include "Server/contract/OrvDocumentRead.h"
#include "Server/contract/OrvFeed.h"
#include "Server/contract/OrvUsageAnswer.h"
#include "Server/documents/OrvDocumentEditJournal.h"
#include "Server/uploads/OrvThumbnailAnswer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The write journal's values: prepared writes, receipts and the answers of its queries.
struct OrvWriteOperation;
struct OrvWriteReceipt;
struct OrvJournaledRename;
struct OrvCreatedRevision;
struct OrvAcknowledgedAttachmentWrites;
class OrvDocumentEditTransport;
// Inputs the write side builds and the feed hands unchanged to the journal's body builders.
struct OrvFolderMutation;
struct OrvAttachmentMutation;
struct OrvAttachmentRegistration;
struct OrvAttachmentNewVersion;
struct OrvMetadataBase;

// Folder writes, and the journal queries of every write.
class OrvFolderWriting : public virtual OrvFeed {
public:
    // The service grants durable folder writes and the socket is usable for the account user.
    virtual bool folderWritesAvailable() = 0;
    // Journals a folder write; `expecting` is the base the change was made against, kept only
    // when the service compares metadata.
    virtual OrvWriteOperation prepare(const OrvFolderMutation& mutation, const std::string& requestIdentifier) = 0;
    virtual OrvWriteOperation prepare(const OrvFolderMutation& mutation, const std::optional<OrvMetadataBase>& expecting,
                                      const std::string& requestIdentifier) = 0;
    // A record exists under the identity and is not a metadata write closed as not applied.
    virtual bool hasLiveRecord(const std::string& requestIdentifier) = 0;
    // The content and metadata revisions stored by the latest create of an item.
    virtual std::optional<OrvCreatedRevision> createdRevision(std::int64_t itemIdentifier) = 0;
    virtual std::optional<OrvWriteReceipt> acknowledgedReceipt(const std::string& requestIdentifier) = 0;
    // A record exists under the identity and is not settled.
    virtual bool isUnsettled(const std::string& requestIdentifier) = 0;
    // Stores the revisions a create produced in its record; a missing record is only logged.
    virtual void journalCreatedRevision(const std::string& requestIdentifier, std::int64_t itemIdentifier,
                                        std::int64_t contentRevision, std::int64_t metadataRevision) = 0;
    // Asks for a fresh snapshot and answers its complete rows (without versions) once it is in.
    virtual OrvSpaceRows freshRows(double timeoutSeconds) = 0;
    // Sends a prepared write, waits for the service's answer and then for rows that show it;
    // answers the write's sync id. A journaled outcome answers at once without sending.
    // `recovering`: a write whose outcome stayed unknown is sent again. Throws OrvWriteError
    // (the service's verdict, or outcomeUnknown when no answer came in time) or OrvFeedError
    // (signed out meanwhile, or rows that did not catch up).
    virtual std::int64_t dispatchAndWait(const OrvWriteOperation& operation, bool recovering) = 0;
};

// Attachment (file) writes, saves over files, usage and Recently Deleted reads.
class OrvAttachmentWriting : public OrvFolderWriting {
public:
    // Records the base of a save over a file and answers the base version id (lower case), or
    // none; refuses a save over a file that changed online.
    virtual std::optional<std::string> recordSaveBase(const std::string& requestIdentifier,
                                                      const std::string& attachmentId, std::int64_t revision,
                                                      std::int64_t finderRevision, std::int64_t currentRevision,
                                                      const std::optional<std::string>& currentVersionId,
                                                      const std::vector<std::string>& formerVersionIds) = 0;
    // The journaled renames of the identities starting with `prefix`, in clientSeq order.
    virtual std::vector<OrvJournaledRename> journaledRenames(const std::string& prefix) = 0;
    virtual bool attachmentWritesAvailable() = 0;
    virtual bool crossSpaceMovesAvailable() = 0;
    virtual bool clientModifiedTimesAvailable() = 0;
    virtual bool expectedOwnerAvailable() = 0;
    virtual OrvWriteOperation prepareAttachmentMutation(const OrvAttachmentMutation& mutation,
                                                        const std::string& requestIdentifier) = 0;
    virtual OrvWriteOperation prepareAttachmentMutation(const OrvAttachmentMutation& mutation,
                                                        const std::optional<OrvMetadataBase>& expecting,
                                                        const std::string& requestIdentifier) = 0;
    virtual OrvWriteOperation prepareRegistration(const OrvAttachmentRegistration& registration,
                                                  const std::string& requestIdentifier) = 0;
    // The operation already journaled for the registration's identity; refuses an identity
    // journaled for other content.
    virtual std::optional<OrvWriteOperation> journaledRegistration(const OrvAttachmentRegistration& registration,
                                                                   const std::string& requestIdentifier) = 0;
    virtual OrvWriteOperation prepareNewVersion(const OrvAttachmentNewVersion& newVersion,
                                                const std::string& requestIdentifier) = 0;
    // The conflicted copy's id (lower case) of a new-version request the service answered so.
    virtual std::optional<std::string> conflictedCopyVerdict(const std::string& requestIdentifier,
                                                             const std::string& attachmentId) = 0;
    // Lower-case ids of acknowledged registrations and acknowledged new versions.
    virtual OrvAcknowledgedAttachmentWrites acknowledgedAttachmentWrites() = 0;
    // The receipt of the acknowledged new version `versionId` of the attachment.
    virtual std::optional<OrvWriteReceipt> acknowledgedVersion(const std::string& requestIdentifier,
                                                               const std::string& attachmentId,
                                                               const std::string& versionId) = 0;
    // The still-prepared new version of the identity carries no expected owner.
    virtual bool preparedVersionLacksExpectedOwner(const std::string& requestIdentifier) = 0;
    // Removes a Put Back record a dismissal closed, so the same restore can be prepared again.
    virtual bool forgetDismissedRestore(const std::string& requestIdentifier) = 0;
    // Whether the attachment is used elsewhere; `send` is asked before the request goes out.
    virtual OrvUsageAnswer attachmentUsage(const std::string& attachmentId, const std::function<bool()>& send) = 0;
    // Recently Deleted of the space, and the row of one deleted file or folder.
    virtual OrvTrashRows trashedRows() = 0;
    virtual OrvTrashRows trashedRow(const std::string& rowId, bool folder) = 0;
};

// Document renames.
class OrvDocumentWriting : public virtual OrvFeed {
public:
    virtual bool documentRenamesAvailable() = 0;
    virtual OrvWriteOperation prepareDocumentRename(const std::string& requestIdentifier, const std::string& documentId,
                                                    const std::string& title, const std::string& basedOnTitle) = 0;
    virtual bool hasLiveDocumentRecord(const std::string& requestIdentifier) = 0;
    // As OrvFolderWriting::dispatchAndWait: sends a prepared document write and waits for its
    // answer and for rows that show it.
    virtual std::int64_t dispatchAndWait(const OrvWriteOperation& operation, bool recovering) = 0;
};

// Document creates, duplicates and moves.
class OrvDocumentStructureWriting : public OrvDocumentWriting {
public:
    virtual bool documentStructureWritesAvailable() = 0;
    // `fields`: a "doc.create", "doc.duplicate" or "doc.moveScope" operation, optionally with its
    // "expectedPlacement".
    virtual OrvWriteOperation prepareDocumentStructureWrite(const json::Json& fields,
                                                            const std::string& requestIdentifier) = 0;
};

// Feeds that can read a document's body.
class OrvDocumentReading : public virtual OrvFeed {
public:
    virtual OrvDocumentRead readDocument(const std::string& documentId) = 0;
};

// Feeds through which documents are edited: edit bases and saves, through the space's one
// document-edit transport, which the feed makes on first need. The call paths below are the same
// for every such feed: each asks the feed for its transport first, so each refuses a feed that
// cannot hand one out (stopped, revoked, or its stored session not its account user's).
class OrvDocumentEditing : public OrvDocumentReading {
public:
    virtual std::shared_ptr<OrvDocumentEditTransport> documentEditTransport() = 0;

    // Exports the document's edit base and keeps it in the journal.
    OrvDocumentEditBase exportEditBase(const std::string& documentId);
    // Ties a kept base to the content revision Finder is given for it (account check, journal lock).
    void verifyEditBase(const OrvDocumentEditBase& base, std::int64_t finderContentRevision);
    // The kept base a save of the document at Finder's content revision is made over (account
    // check, journal lock).
    OrvDocumentEditBase prepareDocumentSave(const std::string& documentId, std::int64_t finderContentRevision);
    // Sends a journaled save, or answers its kept receipt (under the send lock).
    OrvDocumentSaveReceipt sendDocumentSave(const OrvDocumentSaveRequest& request);
    // Retires a kept save as a recovery row holds its record (send lock, account check).
    void clearDocumentSave(const OrvDocumentEditJournal::Record& record);
};

// Feeds that can read thumbnail addresses.
class OrvThumbnailing {
public:
    virtual ~OrvThumbnailing() = default;
    // The raw answer of the thumbnail-address read of a version or an attachment; none when
    // `send` refused the request, which was then not sent.
    virtual std::optional<OrvThumbnailAnswer> fetchThumbnailAnswer(const std::string& id, bool isVersion,
                                                                   const std::function<bool()>& send) = 0;

    // The thumbnail cache's route answer of the read: `notSent` when the guard refused it, else
    // `readRouteAnswer` of the raw answer.
    template <class RouteAnswer, class Reader>
    RouteAnswer fetchThumbnailURL(const std::string& id, bool isVersion, const std::function<bool()>& send,
                                  Reader&& readRouteAnswer, RouteAnswer notSent) {
        auto answer = fetchThumbnailAnswer(id, isVersion, send);
        if (!answer) return notSent;
        return readRouteAnswer(std::move(*answer));
    }
};

// The account user's membership of the space, as documents need it.
class OrvDocumentMembership {
public:
    virtual ~OrvDocumentMembership() = default;
    // The user's role allows document writes (owner, admin or member); false when there is no
    // membership, the role is guest, or the feed knows no usable account user.
    virtual bool memberRole() = 0;
    // The same, only while the service grants durable document renames.
    virtual bool memberRoleForDocumentRenames() = 0;
};
