// The completion of a save over a file: the attachment.newVersion write of the uploaded bytes,
// its confirmation in the rows and in Finder's projection, and the conflicted copy the service
// makes when the save was made over a version that is no longer current.
#include "Server/tree/OrvSource.h"

#include "Server/feed/OrvFeedWriting.h"
#include "Server/journal/OrvAttachmentMutation.h"
#include "Server/journal/OrvWriteError.h"
#include "Server/journal/OrvWriteJournal.h"
#include "Server/journal/OrvWriteOperation.h"

#include "Common/OrvItemIdentity.h"

namespace {

// Throws the error for a save that can't go ahead as asked, while OrvMultipartError::wait is
// thrown where the rows or Finder's projection have yet to catch up. Because it never returns,
// callers may dereference an optional right after the check that calls it.
[[noreturn]] void refuseSave(std::string_view text) { throw OrvMultipartError::failed(std::string(text)); }

// Compares ids without regard to ASCII case, so "AB-1" and "ab-1" are the same id.
bool sameId(std::string_view a, std::string_view b) { return asciiLowercased(a) == asciiLowercased(b); }

// The first file of the rows with the id exactly and the source "upload".
const OrvFile* uploadedFile(const OrvSpaceRows& rows, const std::string& id) {
    // The result points into `rows`, so it is valid only while the caller keeps those rows alive
    // and unchanged.
    for (const auto& file : rows.files)
        if (file.id == id && file.source == "upload") return &file;
    return nullptr;
}

}  // namespace

// Yields the item and subtask the file must still belong to when the version is written, or
// nothing when the writer can't check an owner. completeSave makes its own check on fresh rows
// when the prepared write lacks this owner.
std::optional<OrvNewVersionOwner> OrvSource::expectedOwner(const OrvMultipartPlan& plan, OrvAttachmentWriting& writer) {
    if (!writer.expectedOwnerAvailable()) return std::nullopt;
    auto item = OrvUUID::parse(plan.itemId);
    if (!item) refuseSave("Invalid save destination");
    return OrvNewVersionOwner{*item, plan.subtask};
}

// Looks for proof in the rows that the service kept the uploaded bytes as a separate copy, and
// returns the original file's row, not the copy's. Null means not proven. The pointer refers into
// `rows`.
const OrvFile* OrvSource::attachmentBesideCopy(const OrvMultipartPlan& plan, const std::string& digest,
                                               const std::string& copyId, const OrvSpaceRows& rows) {
    // Incomplete rows prove nothing, and a copy id equal to the attachment's own would make one
    // row stand for both files.
    if (!rows.complete || !OrvUUID::parse(copyId) || sameId(copyId, plan.attachmentId)) return nullptr;
    const OrvFile* saved = nullptr;
    const OrvFile* copy = nullptr;
    for (const auto& file : rows.files) {
        if (!saved && sameId(file.id, plan.attachmentId)) saved = &file;
        if (!copy && sameId(file.id, copyId)) copy = &file;
    }
    // If the current version is the one this save was to create, the save itself landed and there
    // is no conflict to settle.
    if (!saved || saved->source != "upload" || !sameId(saved->itemId, plan.itemId) || !saved->currentVersionId ||
        (plan.versionId && sameId(*saved->currentVersionId, *plan.versionId)))
        return nullptr;
    if (!copy || copy->source != "upload" || copy->itemId != saved->itemId) return nullptr;
    if (liveFolderId(*copy, rows) != liveFolderId(*saved, rows)) return nullptr;
    // Size and digest tie the copy to the bytes of this upload, so another file in the same folder
    // isn't taken for it.
    if (copy->size != plan.size || !copy->contentHash || *copy->contentHash != asciiLowercased(digest)) return nullptr;
    return saved;
}

// Runs in an order that lets a save be repeated: first it looks for a result an earlier attempt
// left behind, then it records the base version, prepares the write and dispatches it, and last it
// confirms the result. A retry with the same request identity finds the same record through
// `saveKey`.
OrvUploadResponse OrvSource::completeSave(const OrvMultipartPlan& plan, const OrvUploadRequest& request,
                                          const std::string& digest) {
    if (!isOn(fileSavesEnabled)) refuseSave("Saving is turned off");
    const auto attachment = OrvUUID::parse(plan.attachmentId);
    const auto version = plan.versionId ? OrvUUID::parse(*plan.versionId) : std::nullopt;
    if (!version || !attachment) refuseSave("Invalid save destination");
    auto context = folderContext(request.parent, WriteKind::upload);
    auto writer = std::dynamic_pointer_cast<OrvAttachmentWriting>(context.writer);
    if (!writer) refuseSave("Invalid save destination");
    stepRefresh("save preflight");

    // settleConflictedCopy and confirmSave build this key again from the request, so its form must
    // stay the same in all three.
    const std::string saveKey = "save:" + request.identity;
    const std::string a = attachment->text(), v = version->text();
    const OrvSpaceRows rows = writer->rows(false);
    // Incomplete rows count as a missing file, which makes the caller wait rather than fail.
    const OrvFile* file = rows.complete ? uploadedFile(rows, plan.attachmentId) : nullptr;
    if (!file) throw OrvMultipartError::wait("Waiting for the saved attachment");
    const OrvFile saved = *file;
    const bool landed = saved.currentVersionId && sameId(*saved.currentVersionId, v);

    if (landed && writer->hasLiveRecord(saveKey)) return OrvUploadResponse::itemAnswer(confirmSave(plan, request, *writer));
    // The write may be acknowledged before the rows show it; confirmSave then decides whether the
    // rows are recent enough.
    if (writer->acknowledgedVersion(saveKey, a, v)) return OrvUploadResponse::itemAnswer(confirmSave(plan, request, *writer));
    // A move of the file stops only a save that isn't online yet. Once the version has landed, the
    // request is answered from what is there.
    if (saveOwnerChanged(plan, saved, rows) && !landed) refuseSave(OrvMultipartError::saveOwnerMovedMessage);
    const bool live = writer->hasLiveRecord(saveKey);
    if (landed) {
        // An earlier attempt of this save is online (and its record may be gone): answer it again.
        if (!live && saved.contentHash && asciiLowercased(*saved.contentHash) != asciiLowercased(digest))
            throw OrvMultipartError::contentMismatch();
        stepRefresh("save replay");
        checkReadAccess();
        std::optional<Entry> entry;
        {
            // The lock covers only the lookup. The entry is copied out, so the checks below run
            // without it.
            std::lock_guard guard(lock);
            entry = attachmentEntry(plan);
        }
        if (!entry) throw OrvMultipartError::wait("Waiting for the saved item in the file manager");
        if (entry->parent != request.parent) throw OrvMultipartError::wait("Waiting for the file manager to see the file's new place");
        return OrvUploadResponse::itemAnswer(*entry);
    }

    if (!request.saveRevision) refuseSave("Missing save revision");
    // For an existing item whose revision is still the before-first-sync marker, the revision
    // noted at creation is used instead. The unchanged request value is also handed to
    // recordSaveBase, next to the resolved one.
    std::int64_t revision = *request.saveRevision;
    if (request.existingItem && revision == DomainService::Version::beforeFirstSyncComponent)
        if (auto created = createdRevision(*request.existingItem)) revision = created->content;
    std::vector<std::string> former;
    {
        // The former versions are copied under the lock, so that the writer is called without
        // holding it. The map is searched by lower-cased attachment id.
        std::lock_guard guard(lock);
        if (auto found = formerVersions.entries.find(asciiLowercased(plan.attachmentId)); found != formerVersions.entries.end())
            former.assign(found->second.versions.begin(), found->second.versions.end());
    }
    const auto base = writer->recordSaveBase(saveKey, plan.attachmentId, revision, *request.saveRevision,
                                             contentRevision(saved), saved.currentVersionId, former);
    // A version can't be based on itself, so a base equal to the new version's id is refused
    // before anything is prepared.
    if (base && sameId(*base, v)) refuseSave("Invalid save version identity");

    // The date Finder had when the user saved, for the version this save creates.
    if (request.modificationDate && saveTimes) saveTimes->recordSave(v, plan.spaceId, *request.modificationDate);

    const auto owner = expectedOwner(plan, *writer);
    OrvAttachmentNewVersion newVersion{*attachment,
                                       *version,
                                       base ? OrvUUID::parse(*base) : std::nullopt,
                                       plan.contentType,
                                       plan.size,
                                       asciiLowercased(digest),
                                       registrationClientModifiedText(request, *writer),
                                       owner};
    const OrvWriteOperation operation = writer->prepareNewVersion(newVersion, saveKey);
    if (owner && writer->preparedVersionLacksExpectedOwner(saveKey)) {
        // Prepared by an earlier attempt without an owner to check: the file must still be where
        // the save was made, as a fresh read shows.
        std::optional<OrvSpaceRows> fresh;
        // A failed read leaves `fresh` empty, which turns into a wait below, so nothing is
        // dispatched on unverified ownership.
        try {
            fresh = writer->freshRows(15);
        } catch (const std::exception&) {
        }
        const OrvFile* now = fresh && fresh->complete ? uploadedFile(*fresh, plan.attachmentId) : nullptr;
        if (!now) throw OrvMultipartError::wait("Waiting for a fresh read before saving");
        if (saveOwnerChanged(plan, *now, *fresh)) refuseSave(OrvMultipartError::saveOwnerMovedMessage);
    }
    if (!operation.isDurableAttachmentWrite()) throw OrvWriteError::notSent("Expected an attachment operation");
    // Two outcomes get their own handling: a conflicted copy whose reason carries the copy's id,
    // and a move of the file, recognised by the wording of the reason. Changing that wording on
    // either side would let the plain write error through instead.
    try {
        writer->dispatchAndWait(operation, false);
    } catch (const OrvWriteError& e) {
        if (e.is(OrvWriteError::Kind::conflictedCopy) && e.reason())
            return settleConflictedCopy(plan, request, digest, *e.reason(), revision, *writer);
        if (e.is(OrvWriteError::Kind::notApplied) && e.reason() &&
            e.reason()->find("the file moved since its upload started") != std::string::npos)
            refuseSave(OrvMultipartError::saveOwnerMovedMessage);
        throw;
    }
    // A dispatch that returns is not yet an answer; the version must also show in the rows and in
    // Finder's projection.
    return OrvUploadResponse::itemAnswer(confirmSave(plan, request, *writer));
}

// Answers with the original file's current entry plus the copy's id, once the journal's verdict, a
// fresh read and the projection agree.
OrvUploadResponse OrvSource::settleConflictedCopy(const OrvMultipartPlan& plan, const OrvUploadRequest& request,
                                                  const std::string& digest, const std::string& copyId,
                                                  std::int64_t revision, OrvAttachmentWriting& writer) {
    const auto unconfirmed = OrvMultipartError::conflictedCopy(copyId);
    try {
        const std::string saveKey = "save:" + request.identity;
        const auto verdict = writer.conflictedCopyVerdict(saveKey, plan.attachmentId);
        if (!verdict || *verdict != asciiLowercased(copyId)) throw unconfirmed;
        const OrvSpaceRows rows = writer.freshRows(15);
        const OrvFile* saved = attachmentBesideCopy(plan, digest, asciiLowercased(copyId), rows);
        if (!saved) throw unconfirmed;
        const std::int64_t savedRevision = contentRevision(*saved);
        stepRefresh("save conflict settled");
        checkReadAccess();
        std::optional<Entry> entry;
        {
            std::lock_guard guard(lock);
            entry = attachmentEntry(plan);
        }
        // The entry must show the revision of the fresh rows, and that must differ from the one
        // saved over. If the save was made over revision 5 and the rows now give 9, an entry at 9
        // passes and one still at 5 does not.
        if (!entry || entry->type != DomainService::EntryType::file || entry->parent != request.parent ||
            entry->version.content != savedRevision || savedRevision == revision)
            throw unconfirmed;
        return OrvUploadResponse::conflictedCopyAnswer(*entry, asciiLowercased(copyId));
    } catch (...) {
        // Whatever fails above, a read or a refresh included, reaches the caller as the same
        // conflicted-copy error.
        throw unconfirmed;
    }
}

// Confirms in two stages, first that the rows contain or have passed the written version, then
// that the refreshed entry matches the rows. Each stage that isn't reached yet throws a wait.
OrvSource::Entry OrvSource::confirmSave(const OrvMultipartPlan& plan, const OrvUploadRequest& request,
                                        OrvAttachmentWriting& writer) {
    if (!plan.versionId) refuseSave("Invalid save destination");
    const std::string saveKey = "save:" + request.identity;
    const std::string v = asciiLowercased(*plan.versionId);
    const OrvSpaceRows rows = writer.rows(false);
    const OrvFile* file = rows.complete ? uploadedFile(rows, plan.attachmentId) : nullptr;
    if (!file) throw OrvMultipartError::wait("Waiting for the saved content version");
    const bool landed = file->currentVersionId && sameId(*file->currentVersionId, v) && file->size == plan.size;
    if (!landed) {
        // Another current version is accepted if the rows are at least as new as the receipt,
        // since the save may have been replaced by a later one. With a receipt at sync id 120,
        // rows at 118 wait and rows at 121 go on.
        const auto receipt = writer.acknowledgedVersion(saveKey, asciiLowercased(plan.attachmentId), v);
        if (!rows.syncId || !receipt || receipt->syncId > *rows.syncId)
            throw OrvMultipartError::wait("Waiting for the saved content version");
    }
    stepRefresh("save acknowledged");
    checkReadAccess();
    // The rows are read again because they may have changed during the refresh, and the entry has
    // to be compared with the later state.
    const OrvSpaceRows again = writer.rows(false);
    const OrvFile* now = again.complete ? uploadedFile(again, plan.attachmentId) : nullptr;
    if (now) {
        const std::int64_t revision = contentRevision(*now);
        std::optional<Entry> entry;
        {
            std::lock_guard guard(lock);
            entry = attachmentEntry(plan);
        }
        // The planned size is required only while the entry shows this save's own version; a later
        // version may have another size.
        const bool confirmed = entry && entry->version.content == revision &&
                               (revision != OrvItemIdentity::contentRevision(v) || entry->size == plan.size);
        if (confirmed) {
            if (entry->parent == request.parent) return *entry;
            throw OrvMultipartError::wait("Waiting for the file manager to see the file's new place");
        }
    }
    throw OrvMultipartError::wait("Waiting for the saved item in the file manager");
}
