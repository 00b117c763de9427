/*
 * Turns upload histories into rows of the list and discards the upload a row names. The row's id
 * carries the history key, which `discardParkedUpload` looks up in a new scan; the state found
 * there, not the row's flags, decides between a refusal, a discard on this computer only and an
 * abort online. `discardUpload` wraps that decision for the pool, resolving the account, the
 * client and the source when the job runs rather than when it is queued.
 */
#include "Server/mounts/OrvUploadRecords.h"

#include "Server/journal/OrvUUID.h"
#include "Server/mounts/OrvPendingWrites.h"
#include "Server/tree/OrvSource.h"

#include "platform/Log.h"
#include "platform/WorkerPool.h"

#include <algorithm>

namespace {

using Phase = OrvMultipartCoordinator::Phase;

platform::Logger& discardLog() { return platform::Log::logger("upload-discard"); }

// `discardLocally` compares a record's `abortError` with this text to choose the reason it logs,
// so changing the wording here changes which records match.
constexpr std::string_view neverConfirmedText =
    "Discarded on this computer with nothing sent: its start was never confirmed online";
constexpr const char* finishing = "Finishing the upload: waiting for it to be confirmed online.";
constexpr const char* nothingOnline = "You can discard it: nothing online is changed.";

// Picks the text by phase first, then by digest, completion and whether the plan is a save. What
// it promises has to agree with the branches of `discardParkedUpload`: `nothingOnline` is used
// where that method discards locally, and the text about cancelling online where it aborts the
// session.
std::string parkedDetail(const OrvMultipartCoordinator::Parked& parked) {
    const bool save = parked.plan.isSave();
    const std::string remedy = save ? "Save the file again to upload it." : "To upload it, remove the file and add it again.";
    auto older = [&](const char* verb, const std::string& tail) {
        return std::string("An older version of Orvale ") + verb +
               " this upload without a fingerprint of the file, so it can't finish. " + tail + " " + remedy;
    };
    switch (parked.phase) {
    case Phase::creating:
        return "This upload could not be confirmed as started, and Orvale will not start it twice. You can discard it: "
               "nothing online is changed. " + remedy;
    case Phase::aborting:
        return "Discarding this upload was not confirmed (" + parked.abortError.value_or("no answer yet") +
               "). You can try again.";
    case Phase::uploading:
        // Without a digest, only a new file with no completion is cancelled online. A save, or an
        // upload that has a completion, is told that nothing online changes.
        if (!parked.hasDigest)
            return older("started", !save && !parked.hasCompletion
                                        ? "You can discard it: its unfinished upload is cancelled online."
                                        : nothingOnline);
        // Tested before `save`, so a save that already has a completion reads as finishing and not
        // as waiting for the next save.
        if (parked.hasCompletion) return finishing;
        if (save)
            return "Saving the new contents is not finished. Orvale resumes it on its own the next time this file is "
                   "saved.";
        // Nothing resumes it on its own: the file manager's side that uploads it is not ours.
        return "Upload not finished. Repeat the same orvctl put to finish it (it resumes from the parts already "
               "stored), or discard the upload.";
    case Phase::completing:
        if (!parked.hasDigest) return older("started", nothingOnline);
        return finishing;
    case Phase::completed:
        if (!parked.hasDigest) return older("sent", nothingOnline);
        return finishing;
    default:
        return finishing;
    }
}

std::string describe(const std::exception_ptr& error) { return OrvMultipartCoordinator::abortReason(error); }

// The failure a discard answers for `error`: the upload error itself, else the unconfirmed abort.
OrvMultipartError discardFailure(const std::exception_ptr& error) {
    // Rethrowing is how the stored exception's type is recovered. An error of any other type says
    // nothing certain about the outcome, so it is answered as an unconfirmed abort.
    try {
        std::rethrow_exception(error);
    } catch (const OrvMultipartError& failure) {
        return failure;
    } catch (...) {
        return OrvMultipartError::unconfirmed("abort");
    }
}

// The coordinators of a discard act for `account` only.
OrvMultipartCoordinator::Authorize requireUploadAccount(const std::string& account) {
    // The account is captured by value because the callable is handed to the coordinator. Only the
    // plan's side is folded, so `account` has to arrive in lower case, as `discardUpload` passes
    // it; "AB" would refuse even a plan owned by "AB".
    return [account](const OrvMultipartPlan& plan) {
        if (asciiLowercased(plan.ownerDomain) != account) throw OrvMultipartError::accountChanged();
    };
}

std::optional<OrvMultipartError> discardLocally(const OrvMultipartCoordinator::Parked& parked, const std::string& account,
                                                const std::filesystem::path& root, const OrvMultipartClient& client) {
    // Declared outside the try because the coordinator is used again below, once the discard has
    // succeeded.
    std::optional<OrvMultipartCoordinator> coordinator;
    try {
        coordinator.emplace(root, parked.plan, client, requireUploadAccount(account));
        coordinator->discard(true);
    } catch (...) {
        const auto error = std::current_exception();
        discardLog().error("❌ discarding upload %{public}s failed: %{public}s", parked.key, describe(error));
        return discardFailure(error);
    }
    // This second look at the record only chooses the words of the log line. The upload is already
    // discarded by then, so a failure to read the record is swallowed and the default reason
    // stands.
    std::string reason = "it had no saved digest";
    try {
        const auto record = OrvUploadRecords::withHostUploadRecord(
            *coordinator, [](OrvMultipartCoordinator::Record& record) { return record; });
        if (record.abortError == neverConfirmedText) reason = "its start was never confirmed";
    } catch (...) {
    }
    discardLog().info("upload %{public}s discarded on this computer; %{public}s, and nothing was sent", parked.key, reason);
    return std::nullopt;
}

}  // namespace

OrvPendingWrite OrvUploadRecords::unfinishedUploadRow(const OrvMultipartCoordinator::Parked& parked) {
    OrvPendingWrite row;
    // `discardParkedUpload` strips this prefix to get the key back, so the two have to change
    // together.
    row.id = "upload:" + parked.key;
    row.spaceId = parked.plan.spaceId;
    // Without a file name, the first eight characters of the attachment id stand in:
    // "3f2a9c41-77b0" is titled "Saving over file 3f2a9c41".
    row.title = parked.plan.fileName.value_or("Saving over file " + parked.plan.attachmentId.substr(0, 8));
    row.action = "upload";
    row.entityId = parked.plan.attachmentId;
    row.kind = OrvPendingWrite::Kind::upload;
    row.detail = parkedDetail(parked);
    row.canDiscard = parked.canDiscard();
    row.canRetry = true;
    row.canDismiss = false;
    row.attempts = 0;
    return row;
}

OrvPendingWrite OrvUploadRecords::unreadableUploadRow(const OrvMultipartCoordinator::Unreadable& record) {
    using Cause = OrvMultipartCoordinator::Unreadable::Cause;
    OrvPendingWrite row;
    // These rows share the upload kind with the parked ones, so this different prefix is what
    // makes `discardParkedUpload` refuse them.
    row.id = "unreadable-upload:" + record.key;
    row.spaceId = record.spaceId.value_or("");
    row.title = record.fileName.value_or("Upload " + record.objectId.substr(0, 8));
    row.action = "unreadable";
    row.entityId = record.objectId;
    row.kind = OrvPendingWrite::Kind::upload;
    switch (record.cause) {
    case Cause::newer:
        row.detail = "A newer version of Orvale saved this upload. This computer kept it as it is; update Orvale to finish it.";
        break;
    case Cause::damaged:
        row.detail = "The saved history for this upload is damaged. This computer kept it as it is; nothing was sent or discarded.";
        break;
    case Cause::transient:
        row.detail = "Its saved history could not be read just now. It will be checked again.";
        break;
    }
    row.canDiscard = false;
    row.canRetry = false;
    row.canDismiss = false;
    row.attempts = 0;
    return row;
}

std::vector<OrvPendingWrite> OrvUploadRecords::unfinishedUploadRows(const std::filesystem::path& root,
                                                                    const std::string& account) {
    const auto found = OrvMultipartCoordinator::parkedUploads(root, account);
    std::vector<OrvPendingWrite> rows;
    for (const auto& parked : found.parked) rows.push_back(unfinishedUploadRow(parked));
    for (const auto& record : found.unreadable) rows.push_back(unreadableUploadRow(record));
    return rows;
}

void OrvUploadRecords::discardUpload(const OrvFacadeScope& scope, const OrvPendingWrite& row,
                                     DiscardCompletion completion, platform::WorkerPool& pool) {
    // Everything is captured by value because the job may run after the caller's arguments are
    // gone. Each refusal returns straight after calling `completion`, which keeps it to one call
    // per path.
    pool.async([scope, row, completion = std::move(completion)] {
        const auto user = scope.signedInUserId();
        if (!user) return completion(OrvMultipartError::failed(OrvPendingWrites::signInToActMessage));
        const std::string account = asciiLowercased(*user);
        if (!scope.container || !scope.makeMultipartClient) return completion(OrvMultipartError::accountChanged());
        const auto source = scope.sourceOf(account);
        // The factory being set does not mean that it yields a client, so its result is checked
        // before it is dereferenced.
        const auto client = scope.makeMultipartClient();
        if (!client) return completion(OrvMultipartError::accountChanged());
        completion(discardParkedUpload(row, account, *scope.container / "upload-control", *client, source));
    });
}

std::optional<OrvMultipartError> OrvUploadRecords::discardParkedUpload(const OrvPendingWrite& row,
                                                                       const std::string& account,
                                                                       const std::filesystem::path& root,
                                                                       const OrvMultipartClient& client,
                                                                       const std::shared_ptr<OrvSource>& source) {
    constexpr std::string_view prefix = "upload:";
    // The kind alone is not enough: "unreadable-upload:a/b" is also of the upload kind but does
    // not start with "upload:". An accepted id such as "upload:a/b" gives the key "a/b".
    if (row.kind != OrvPendingWrite::Kind::upload || !row.id.starts_with(prefix))
        return OrvMultipartError::failed("Only an upload can be discarded");
    const std::string key = row.id.substr(prefix.size());
    OrvMultipartCoordinator::ParkedUploads listed;
    // The row may be older than the records on disk, so the uploads are listed again. A key
    // missing from the new list is answered as no longer waiting.
    try {
        listed = OrvMultipartCoordinator::parkedUploads(root, account);
    } catch (const std::exception& failure) {
        discardLog().error("❌ discarding upload %{public}s: its history could not be read: %{public}s", key,
                           std::string(failure.what()));
        return OrvMultipartError::failed("Upload history could not be read");
    }
    const auto found = std::find_if(listed.parked.begin(), listed.parked.end(),
                                    [&](const auto& parked) { return parked.key == key; });
    if (found == listed.parked.end()) return OrvMultipartError::failed("This upload is no longer waiting");
    const auto& parked = *found;
    const bool save = parked.plan.isSave();

    // The local discards are settled before `canDiscard` is asked, so its answer does not hold
    // them back.
    if (parked.phase == Phase::creating) return discardLocally(parked, account, root, client);
    // For example, without a digest a new file in `uploading` with no completion falls through to
    // the online abort, while a save in the same state is discarded here.
    if (!parked.hasDigest && (parked.phase == Phase::completing || parked.phase == Phase::completed ||
                              (parked.phase == Phase::uploading && (save || parked.hasCompletion))))
        return discardLocally(parked, account, root, client);
    if (parked.hasDigest && parked.phase == Phase::uploading && save)
        return OrvMultipartError::failed(
            "Saving over a file is not discarded here: it resumes the next time the file is saved");
    if (!parked.canDiscard()) return OrvMultipartError::failed("This upload is already finishing and cannot be discarded");
    // For a new file, an entry with the attachment's id in the live tree means the upload has
    // arrived, so there is nothing left to abort. A save is exempt because it writes over an
    // existing file, and without a source the question is not asked.
    if (source && !save && source->entryExists(parked.plan.attachmentId))
        return OrvMultipartError::failed("This file is already online");

    // Construction and abort share one try, so an error from either is logged and answered as a
    // reason, not thrown to the caller.
    try {
        OrvMultipartCoordinator coordinator(root, parked.plan, client, requireUploadAccount(account));
        coordinator.discard(false);
    } catch (...) {
        const auto error = std::current_exception();
        discardLog().error("❌ discarding upload %{public}s was not confirmed: %{public}s; it stays listed and can be "
                           "retried",
                           key, describe(error));
        return discardFailure(error);
    }
    discardLog().info("upload %{public}s discarded; its multipart session was aborted", key);
    return std::nullopt;
}
