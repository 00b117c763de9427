// The registration of an uploaded file: the attachment.register write, the registered row and
// Finder entry, the rename that gives the file the name Finder wants, and the proofs from the
// rows that let a repeated register step answer without writing twice.
#include "Server/tree/OrvSource.h"

#include "Server/contract/OrvText.h"
#include "Server/feed/OrvFeedWriting.h"
#include "Server/journal/OrvAttachmentMutation.h"
#include "Server/journal/OrvWireRules.h"
#include "Server/journal/OrvWriteError.h"
#include "Server/journal/OrvWriteJournal.h"
#include "Server/journal/OrvWriteOperation.h"
#include "Server/uploads/OrvMultipartCoordinator.h"

#include "Common/OrvItemIdentity.h"

namespace {

using Phase = OrvMultipartCoordinator::Phase;

// Ends the step with the `failed` kind; conditions that time may cure throw `wait` instead.
// Because it does not return, callers may dereference what they have just checked.
[[noreturn]] void refuseRegistration(std::string_view text) { throw OrvMultipartError::failed(std::string(text)); }

// For ids and digests, where letter case carries no meaning. File names are compared with ==
// instead, since a change of case is a real rename.
bool sameText(std::string_view a, std::string_view b) { return asciiLowercased(a) == asciiLowercased(b); }

}  // namespace

// ---- row checks (the registration's and the save's) ---------------------------------------------

bool OrvSource::registeredRowMatches(const OrvMultipartPlan& plan, const OrvFile& row) {
    if (!sameText(row.id, plan.attachmentId) || row.source != "upload") return false;
    // The plan keeps its ids in lower case; the rows as the service spells them.
    if (!sameText(row.itemId, plan.itemId) || row.size != plan.size) return false;
    // The version counts only when the plan names one; a row without a current version then fails
    // the match.
    if (plan.versionId && (!row.currentVersionId || !sameText(*row.currentVersionId, *plan.versionId))) return false;
    return true;
}

// True when the file now hangs on another item, or when its item's having a parent no longer
// agrees with plan.subtask: an item that has a parentId while the plan says false gives true.
// Incomplete rows, or rows without that item, prove nothing and give false.
bool OrvSource::saveOwnerChanged(const OrvMultipartPlan& plan, const OrvFile& row, const OrvSpaceRows& rows) {
    if (!rows.complete) return false;
    if (!sameText(row.itemId, plan.itemId)) return true;
    for (const auto& item : rows.items)
        if (sameText(item.id, row.itemId)) return item.parentId.has_value() != plan.subtask;
    return false;
}

// Without a date in the request, or with a feed that does not take such times, the registration
// goes out with no modification time.
std::optional<std::string> OrvSource::registrationClientModifiedText(const OrvUploadRequest& request,
                                                                     OrvAttachmentWriting& feed) {
    if (!request.modificationDate || !feed.clientModifiedTimesAvailable()) return std::nullopt;
    return wireTimestamp(request.modificationDate->secondsSince1970());
}

// Hashing gives the prefix a fixed length and keeps the raw identity out of the request id. The
// same identity always yields the same prefix, which is how finishRegistration finds earlier
// renames in the journal.
std::string OrvSource::registerRenameKeyPrefix(std::string_view identity) {
    return "register-rename:" + OrvText::sha256Hex(identity) + ":";
}

// Sends one rename and returns only when the rows show the new name. The request id is a digest of
// `after`, the id and the target name, so repeating the same attempt repeats the same id, while a
// new `after`, set once an earlier rename has settled, makes a new one.
void OrvSource::renameRegisteredAttachment(const OrvFile& row, const std::string& wantedName, const OrvUUID& attachment,
                                           const std::string& prefix, const std::optional<std::string>& after,
                                           OrvAttachmentWriting& feed) {
    const json::Json fields{{"after", after ? json::Json(*after) : json::Json(nullptr)},
                            {"id", asciiLowercased(row.id)},
                            {"to", wantedName}};
    const std::string requestId = prefix + requestDigest(fields);
    const auto operation = feed.prepareAttachmentMutation(OrvAttachmentMutation{OrvAttachmentMutation::Rename{attachment, wantedName}}, requestId);
    // Checked before the dispatch, so that notSent is true: nothing has left yet.
    if (!operation.isDurableAttachmentWrite()) throw OrvWriteError::notSent("Expected an attachment operation");
    feed.dispatchAndWait(operation, false);
    // A dispatch that returned is not enough: until complete rows carry the wanted name, the step
    // ends in `wait` and can be taken up again.
    const OrvSpaceRows rows = feed.rows(false);
    if (rows.complete)
        for (const auto& file : rows.files)
            if (file.id == row.id) {
                if (file.name == wantedName) return;
                break;
            }
    throw OrvMultipartError::wait("Waiting for the renamed attachment");
}

// ---- the projection ------------------------------------------------------------------------------

std::optional<OrvSource::Entry> OrvSource::attachmentEntry(const OrvMultipartPlan& plan) const {
    // Takes no lock itself; refreshedAttachmentEntry calls it with `lock` held and gets a copy
    // that outlives the lock.
    auto found = entries.find(OrvItemIdentity::itemId(plan.attachmentId));
    if (found == entries.end()) return std::nullopt;
    return found->second;
}

// The refresh comes first so the entry reflects the latest rows. Access is checked after it, since
// the session may have ended meanwhile, and before the guard, since checkReadAccess takes `lock`
// itself.
std::optional<OrvSource::Entry> OrvSource::refreshedAttachmentEntry(const OrvMultipartPlan& plan, const std::string& reason) {
    stepRefresh(reason);
    checkReadAccess();
    std::lock_guard guard(lock);
    return attachmentEntry(plan);
}

// Derived from domain, space and attachment alone, so a repeated step computes the same id and can
// recognise its own registration in the rows without having stored anything. Lower-casing makes
// "AB12" and "ab12" give one id.
std::string OrvSource::firstVersionId(const OrvMultipartPlan& plan) const {
    return nameBasedUUID(domainIdentifier, plan.spaceId, "version1:" + asciiLowercased(plan.attachmentId)).text();
}

// The result points into `rows`, which the caller must keep alive while using it. Null covers
// incomplete rows, no such row and a row that differs in any checked field, so it never proves
// that the file is absent.
const OrvFile* OrvSource::registeredRow(const OrvMultipartPlan& plan, const std::string& versionId,
                                        const OrvSpaceRows& rows) {
    if (!rows.complete) return nullptr;
    for (const auto& file : rows.files) {
        if (file.id != plan.attachmentId) continue;
        // Both folders must be absent, or both present and equal. The has_value comparison comes
        // first, so the plan's folder is dereferenced only when it exists.
        const bool folderMatches = file.folderId.has_value() == plan.folderId.has_value() &&
                                   (!file.folderId || sameText(*file.folderId, *plan.folderId));
        if (sameText(file.itemId, plan.itemId) && folderMatches && file.size == plan.size && file.source == "upload" &&
            file.currentVersionId && sameText(*file.currentVersionId, versionId))
            return &file;
        return nullptr;
    }
    return nullptr;
}

OrvAttachmentRegistration OrvSource::registrationOf(const OrvMultipartPlan& plan, const OrvUploadRequest& request,
                                                    const std::string& digest, OrvAttachmentWriting& writer) const {
    auto id = OrvUUID::parse(plan.attachmentId);
    auto item = OrvUUID::parse(plan.itemId);
    auto folder = plan.folderId ? OrvUUID::parse(*plan.folderId) : std::nullopt;
    // A missing folder is fine, but a folder id that does not parse is refused; otherwise the file
    // would be registered as if no folder had been asked for.
    if (!id || !item || (plan.folderId && !folder) || !plan.fileName) refuseRegistration("Invalid attachment destination");
    return OrvAttachmentRegistration{*id,          *item,  folder,    OrvUUID(firstVersionId(plan)),
                                     *plan.fileName, plan.contentType, plan.size, plan.path(),
                                     digest,       registrationClientModifiedText(request, writer)};
}

// ---- confirm from rows ---------------------------------------------------------------------------

OrvSource::Entry OrvSource::confirmUploadFromRows(const OrvMultipartPlan& plan, const OrvUploadRequest& request,
                                                  const std::string& digest) {
    // Settles an upload without sending any registration: the rows alone must prove that it
    // arrived with the right size, version and content. Missing proof ends in `wait` while
    // something may still change, and in a refusal once nothing is pending.
    auto context = folderContext(request.parent, WriteKind::upload, uploadPermissionMaxAge);
    auto writer = std::dynamic_pointer_cast<OrvAttachmentWriting>(context.writer);
    if (!writer) refuseRegistration(OrvMultipartError::historyLostRefusal(plan.isSave()));
    const OrvSpaceRows rows = writer->rows(false);
    if (!rows.complete) throw OrvMultipartError::wait("Waiting for a complete snapshot");
    // A plan with its own version id is held to that one; otherwise the derived first version is
    // expected.
    const std::string version = plan.versionId ? asciiLowercased(*plan.versionId) : firstVersionId(plan);

    const OrvFile* row = nullptr;
    for (const auto& file : rows.files)
        if (sameText(file.id, plan.attachmentId)) {
            row = &file;
            break;
        }
    // The item is compared only for a new file. A saved file may have moved to another item
    // meanwhile; its version still proves the save, and the parent check further down deals with
    // the new place.
    const bool proves = row && row->source == "upload" && row->size == plan.size && row->currentVersionId &&
                        sameText(*row->currentVersionId, version) && (plan.isSave() || sameText(row->itemId, plan.itemId));
    if (!proves) {
        const std::string key = (plan.isSave() ? "save:" : "register:") + request.identity;
        // While the write under this key is unsettled its row may still appear, so the step waits;
        // once it is settled, waiting would not bring the proof.
        if (writer->isUnsettled(key)) throw OrvMultipartError::wait("Upload completion has not been confirmed");
        refuseRegistration(OrvMultipartError::historyLostRefusal(plan.isSave()));
    }
    // A missing or malformed hash can neither confirm nor contradict the content, so it is a
    // refusal and not a mismatch.
    if (!row->contentHash || !OrvMultipartCoordinator::isDigest(asciiLowercased(*row->contentHash)))
        refuseRegistration(OrvMultipartError::historyLostRefusal(plan.isSave()));
    if (asciiLowercased(digest) != asciiLowercased(*row->contentHash)) throw OrvMultipartError::contentMismatch();

    if (plan.isSave()) {
        auto entry = refreshedAttachmentEntry(plan, "save proven from rows");
        if (!entry || entry->size != row->size) throw OrvMultipartError::wait("Waiting for the saved item in the file manager");
        // The save itself is proven here; only the tree still shows the file under another parent
        // than the request names.
        if (entry->parent != request.parent) throw OrvMultipartError::wait("Waiting for the file manager to see the file's new place");
        return *entry;
    }
    auto entry = refreshedAttachmentEntry(plan, "upload proven registered");
    if (!entry || entry->size != row->size) throw OrvMultipartError::wait("Waiting for the registered item in the file manager");
    return recordCreatedRevision(*entry, "register:" + request.identity, *writer);
}

// ---- a completed upload --------------------------------------------------------------------------

std::optional<OrvSource::Entry> OrvSource::registerCompletedUpload(const OrvMultipartPlan& plan,
                                                                   const OrvUploadRequest& request,
                                                                   const std::string& digest, Phase phase,
                                                                   bool provenRegistered,
                                                                   OrvMultipartCoordinator& coordinator) {
    // Finishes an upload that may already be registered. The journaled registration is tried
    // first, then the proving row, then the bare rows if the caller knows it was registered. An
    // empty result means there was no attachment writer or no sign of a registration, and nothing
    // was sent.
    auto context = folderContext(request.parent, WriteKind::upload, uploadPermissionMaxAge);
    auto writer = std::dynamic_pointer_cast<OrvAttachmentWriting>(context.writer);
    if (!writer) return std::nullopt;
    const OrvSpaceRows rows = writer->rows(false);
    const OrvFile* proving = provingRow(plan, rows);
    // Only a hash that is present and different is a mismatch; a proving row without a hash goes
    // on.
    if (proving && proving->contentHash && !sameText(*proving->contentHash, digest))
        throw OrvMultipartError::contentMismatch();
    // Keeps the entry as a created revision (new files) and marks the record proven.
    auto finish = [&](Entry entry) {
        // The record is marked completed last: if keeping the revision throws, it stays unmarked
        // and the step can be repeated.
        if (!plan.isSave()) entry = recordCreatedRevision(entry, "register:" + request.identity, *writer);
        coordinator.markCompleted(digest);
        return entry;
    };
    auto provenEntry = [&](std::int64_t size) {
        auto entry = refreshedAttachmentEntry(plan, "upload proven registered");
        if (!entry || entry->size != size) throw OrvMultipartError::wait("Waiting for the registered item in the file manager");
        return finish(*entry);
    };

    // Replaying is for new files only, and only with a sign that the registration went out: a
    // proving row or a completed phase. The journaled operation is passed on as it is, so no
    // second registration is prepared.
    if (!plan.isSave() && (proving || phase == Phase::completed)) {
        const auto registration = registrationOf(plan, request, digest, *writer);
        const std::string key = "register:" + request.identity;
        if (auto journaled = writer->journaledRegistration(registration, key)) {
            try {
                auto entry = registerUpload(plan, request, digest, journaled);
                coordinator.markCompleted(digest);
                return entry;
            } catch (const OrvMultipartError& e) {
                // Only `wait` is looked into. If the rows do not yet include the acknowledged
                // write, waiting goes on. Once they do, the expected row will not come by waiting,
                // so the rows decide now: either the file is recognised below or the step is
                // refused.
                if (e.kind() != OrvMultipartError::Kind::wait) throw;
                const OrvSpaceRows again = writer->rows(false);
                if (!rowsIncludeAcknowledged({key}, again, *writer)) throw;
                const std::string first = firstVersionId(plan);
                for (const auto& file : again.files) {
                    if (!sameText(file.id, plan.attachmentId)) continue;
                    // Folder and name are left out on purpose of the comparison, so a file moved
                    // or renamed since its registration still counts. Either its first version or
                    // the proving row's content hash is enough to recognise it.
                    const bool same = sameText(file.itemId, plan.itemId) && file.source == "upload" &&
                                      file.size == plan.size &&
                                      ((file.currentVersionId && sameText(*file.currentVersionId, first)) ||
                                       (proving && proving->contentHash && file.contentHash &&
                                        sameText(*file.contentHash, *proving->contentHash)));
                    if (same) return provenEntry(file.size);
                }
                refuseRegistration(provenRegistered ? OrvMultipartError::registeredThenChanged(false)
                                                    : OrvMultipartError::noDigestRefusal(false));
            }
        }
    }
    if (!proving) {
        // Without a proving row or earlier proof the caller gets an empty result. With earlier
        // proof, incomplete rows mean waiting, and only complete rows without a match mean that
        // the file changed after it was registered.
        if (!provenRegistered) return std::nullopt;
        if (!rows.complete) throw OrvMultipartError::wait("Waiting for a complete snapshot");
        const std::string version = plan.versionId ? asciiLowercased(*plan.versionId) : firstVersionId(plan);
        for (const auto& file : rows.files)
            if (sameText(file.id, plan.attachmentId) && sameText(file.itemId, plan.itemId) && file.source == "upload" &&
                file.size == plan.size && file.currentVersionId && sameText(*file.currentVersionId, version))
                return provenEntry(file.size);
        refuseRegistration(OrvMultipartError::registeredThenChanged(plan.isSave()));
    }
    const bool sameFolder = proving->folderId.has_value() == plan.folderId.has_value() &&
                            (!proving->folderId || sameText(*proving->folderId, *plan.folderId));
    if (!plan.isSave() && sameFolder && plan.fileName && OrvUUID::parse(plan.attachmentId)) {
        // No registered name is known on this path, so finishRegistration renames only if the
        // journal shows that the row's present name came from one of this upload's own renames.
        auto entry = finishRegistration(*proving, plan, request, *plan.fileName, std::nullopt, *writer);
        coordinator.markCompleted(digest);
        return entry;
    }
    // Saves, and new files now in another folder, keep the name and place they have; only the
    // tree's entry and its size are awaited.
    return provenEntry(plan.size);
}

// ---- register ------------------------------------------------------------------------------------

OrvSource::Entry OrvSource::registerUpload(const OrvMultipartPlan& plan, const OrvUploadRequest& request,
                                           const std::string& digest, std::optional<OrvWriteOperation> journaled) {
    // Sends the registration, or sends a journaled one again, and then requires the row to appear
    // before finishRegistration settles the name.
    auto context = folderContext(request.parent, WriteKind::upload, uploadPermissionMaxAge);
    auto writer = std::dynamic_pointer_cast<OrvAttachmentWriting>(context.writer);
    if (!writer) refuseRegistration("Invalid attachment destination");
    const auto registration = registrationOf(plan, request, digest, *writer);
    // Recorded before the dispatch, so the date is already kept if the answer is lost and the step
    // finishes from the rows.
    if (request.modificationDate && saveTimes)
        saveTimes->recordSave(registration.versionId.text(), plan.spaceId, *request.modificationDate);
    const std::string key = "register:" + request.identity;
    // A journaled operation is used unchanged, so a repeat stays the same write; only without one
    // is a new operation prepared under the key.
    const OrvWriteOperation operation = journaled ? *journaled : writer->prepareRegistration(registration, key);
    // The name the operation itself carries. finishRegistration needs it to tell a name stored by
    // this registration from one given to the file later.
    const auto registeredName = OrvWriteOperation::registeredFileName(operation);
    if (!registeredName) refuseRegistration("Invalid attachment registration");
    if (!operation.isDurableAttachmentWrite()) throw OrvWriteError::notSent("Expected an attachment operation");
    try {
        writer->dispatchAndWait(operation, false);
    } catch (const OrvWriteError& e) {
        // An earlier send may have reached the service with its answer lost (the engine stopped
        // before the acknowledgement came). The rows then show this upload's own registration (its
        // first version id is this upload's alone), and the step finishes from them; otherwise
        // the outcome stays open.
        if (!e.is(OrvWriteError::Kind::outcomeUnknown)) throw;
        const OrvSpaceRows rows = writer->rows(false);
        const OrvFile* row = registeredRow(plan, registration.versionId.text(), rows);
        // Rethrows the unknown outcome: a row that is not there yet does not prove that the write
        // failed.
        if (!row) throw;
        if (row->contentHash && !sameText(*row->contentHash, digest)) throw OrvMultipartError::contentMismatch();
        const OrvFile registered = *row;
        logger.info("registration of %{public}s found in the rows after an open outcome", plan.attachmentId);
        return finishRegistration(registered, plan, request, *plan.fileName, registeredName, *writer);
    }
    const OrvSpaceRows rows = writer->rows(false);
    const OrvFile* row = registeredRow(plan, registration.versionId.text(), rows);
    // The write was accepted but the rows lag behind; `wait` lets the step be repeated, and the
    // derived version id will recognise the row then.
    if (!row) throw OrvMultipartError::wait("Waiting for the registered attachment");
    const OrvFile registered = *row;
    return finishRegistration(registered, plan, request, *plan.fileName, registeredName, *writer);
}

// Brings the stored name to the wanted one where that is still this upload's business, then
// returns only when the refreshed tree shows the file with the expected parent, size and name.
OrvSource::Entry OrvSource::finishRegistration(const OrvFile& row, const OrvMultipartPlan& plan,
                                               const OrvUploadRequest& request, const std::string& wantedName,
                                               const std::optional<std::string>& registeredName,
                                               OrvAttachmentWriting& writer) {
    bool renamed = row.name == wantedName;
    bool refused = false;
    if (!renamed) {
        // The service stored the file under another name; it takes the Finder name unless a rename
        // to it was already refused.
        const std::string prefix = registerRenameKeyPrefix(request.identity);
        const auto journal = writer.journaledRenames(prefix);
        bool attempt = true;
        // A name that is neither the wanted nor the registered one may have been given by someone
        // else. If the file was registered as "a_b.txt" and the row says "c.txt", it is renamed
        // only when the journal holds a rename to "c.txt" that was acknowledged or may have gone
        // through; otherwise "c.txt" stays.
        if (!registeredName || row.name != *registeredName) {
            attempt = false;
            for (const auto& rename : journal)
                if (rename.name == row.name &&
                    (rename.state == "acknowledged" || rename.state == "submitted" || rename.state == "uncertain"))
                    attempt = true;
        }
        if (attempt) {
            // The last settled rename in journal order becomes `after` and so changes the request
            // id. While an earlier rename is still open, `after` stays as it was and the same
            // request id is used again instead of a second rename being written.
            std::optional<std::string> after;
            for (const auto& rename : journal)
                if (rename.state == "acknowledged" || rename.state == "not_applied") after = rename.opId;
            try {
                // A `wait` from here is not an OrvWriteError and passes straight up, so `renamed`
                // becomes true only when the rows already show the new name.
                renameRegisteredAttachment(row, wantedName, *OrvUUID::parse(row.id), prefix, after, writer);
                renamed = true;
            } catch (const OrvWriteError& e) {
                using Kind = OrvWriteError::Kind;
                // These outcomes are open or may pass, so the step ends and can be repeated. Any
                // other error is final for the rename but not for the upload: the file keeps its
                // stored name.
                if (e.is(Kind::notSent) || e.is(Kind::deferred) || e.is(Kind::outcomeUnknown) ||
                    (e.is(Kind::rejected) && e.code() == OrvWriteError::transientRejection))
                    throw;
                refused = true;
            }
        }
    }
    // After a refused or skipped rename the tree must show the stored name; waiting for the wanted
    // one would never end.
    const std::string expectedName = renamed ? wantedName : row.name;
    auto entry = refreshedAttachmentEntry(plan, "attachment acknowledged");
    if (!entry || entry->parent != request.parent || entry->size != plan.size || entry->name != expectedName)
        throw OrvMultipartError::wait("Waiting for the registered item in the file manager");
    // Posted only after the entry has been checked, so it carries the name the file really kept.
    // The upload still succeeds.
    if (refused) postSnapBack(*entry, OrvRefusal::Verb::rename, OrvRefusal::Cause::refused);
    return recordCreatedRevision(*entry, "register:" + request.identity, writer);
}
