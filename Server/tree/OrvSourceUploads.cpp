// Upload control, the host side: the plan of each request of the extension, the record it works
// on, the steps of the upload's coordinator, and the answer the extension gets for every outcome.
#include "Server/tree/OrvSource.h"

#include "Server/contract/OrvText.h"
#include "Server/feed/OrvFeedWriting.h"
#include "Server/journal/OrvWriteError.h"
#include "Server/journal/OrvWriteOperation.h"
#include "Server/session/OrvAuth.h"
#include "Server/uploads/OrvMultipartCoordinator.h"

#include "Common/OrvCrashReporting.h"
#include "Common/OrvItemIdentity.h"
#include "platform/Log.h"

#include <cxxabi.h>

#include <algorithm>
#include <typeinfo>

namespace {

using Step = OrvUploadRequest::Command::Step;
using Phase = OrvMultipartCoordinator::Phase;

// Turns an upload request into an answer: a plan is derived from the request and the current tree,
// possibly replaced by a recorded or carried one, and given to a coordinator whose record links
// one step to the next. Ids are computed from the request identity, so a repeated request arrives
// at the same upload. Feed rows are the second source of evidence when the record is gone or lacks
// a digest. Refusals are thrown from the helpers and become answers in runUploadControl, and the
// shared maps are read under the lock in short scopes.
platform::Logger& uploadLog() { return platform::Log::logger("upload-control"); }

// Being noreturn, it may stand as the last statement of a function that returns a value, as in
// presignStep.
[[noreturn]] void refuseUpload(std::string_view text) { throw OrvMultipartError::failed(std::string(text)); }

// Plans hold lowercased ids while ids from rows and requests are taken as they come, so equality
// must ignore ASCII case.
bool sameLower(std::string_view a, std::string_view b) { return asciiLowercased(a) == asciiLowercased(b); }

// recoverStep tells this refusal from other failed errors by its exact text alone, so a reworded
// message must also be in the list.
bool isNoDigestText(const std::string& text) {
    const auto& texts = OrvMultipartError::noDigestMessages();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

constexpr std::string_view destinationChanged = "Upload destination changed";

// The refusal when `derived` and `other` name different destinations.
[[noreturn]] void refuseDestination(const OrvMultipartPlan& derived, const OrvMultipartPlan& other) {
    // The moved owner is tested first because it has a more precise message than the general one.
    if (derived.differsOnlyInSaveOwner(other)) refuseUpload(OrvMultipartError::saveOwnerMovedMessage);
    refuseUpload(destinationChanged);
}

// "Type.description up to its first ( or :", for the log line of an unexpected failure.
std::string unexpectedText(const std::exception& e) {
    int status = 0;
    // The demangled name is allocated with malloc, hence the free below, which also accepts the
    // null of a failed call; the mangled name is then used instead.
    char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string type = status == 0 && demangled ? demangled : typeid(e).name();
    std::free(demangled);
    // A std::runtime_error saying "open: denied" is logged as "runtime_error.open"; whatever
    // follows the cut in the message stays out of the log.
    if (auto colon = type.rfind("::"); colon != std::string::npos) type = type.substr(colon + 2);
    std::string what = e.what();
    if (auto cut = what.find_first_of("(:"); cut != std::string::npos) what = what.substr(0, cut);
    return type + "." + what;
}

}  // namespace

// ---- the entry ---------------------------------------------------------------------------------

OrvUploadResponse OrvSource::uploadControl(const OrvUploadRequest& request, const std::filesystem::path& controlFolder,
                                           const OrvMultipartClient& client) {
    // A monotonic clock keeps the measured duration right when the wall clock is adjusted.
    const auto start = monotonicClock_->now();
    OrvUploadResponse response = runUploadControl(request, controlFolder, client);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(monotonicClock_->now() - start).count();
    const std::string step(request.command.name());
    if (response.kind == OrvUploadResponse::Kind::failure) {
        {
            std::lock_guard guard(lock);
            knownPermissions.clear();  // the next step of any upload reads the write permission afresh
        }
        uploadLog().error("upload control %{public}s failed after %ld ms: %{public}s", step, static_cast<long>(ms),
                          response.failure ? std::string(response.failure->what()) : std::string());
        OrvCrashReporting::breadcrumb("upload", "host " + step + " failed", {{"ms", ms}}, true);
    } else {
        OrvCrashReporting::breadcrumb("upload", "host " + step, {{"ms", ms}}, false);
    }
    return response;
}

// The order matters: check the carried plan, derive the request's own, let a recorded or carried
// plan replace it, and only then run the step on the result. Errors leave as answers of two sorts:
// failed carries a refusal text, while wait lets the extension ask again.
OrvUploadResponse OrvSource::runUploadControl(const OrvUploadRequest& request, const std::filesystem::path& root,
                                              const OrvMultipartClient& client) {
    const auto& command = request.command;
    try {
        // A plan the extension carries is outside input: it is checked, and one of another domain
        // refused, before it names any record folder.
        if (command.plan) {
            command.plan->validate();
            if (!sameLower(command.plan->ownerDomain, domainIdentifier)) refuseUpload(destinationChanged);
        }
        // Recover and presign set the age limit of the write permission to 0; for other steps
        // uploadPlan falls back to uploadPermissionMaxAge. A save takes no limit from here.
        const std::optional<double> age =
            command.step == Step::recover || command.step == Step::presign ? std::optional<double>(0) : std::nullopt;
        OrvMultipartPlan plan = uploadPlan(request, age);

        // The rows show this upload as registered although no completed record is found, so going
        // on would upload it a second time. Registration is exempt because registerStep can answer
        // from the rows itself.
        if (command.plan && command.step != Step::registerUpload &&
            !OrvMultipartCoordinator::completedPlan(plan, root) && uploadProvenByRows(plan))
            refuseUpload(OrvMultipartError::historyLostRefusal(plan.isSave()));
        // A save that was prepared but not started keeps its recorded plan if that differs only in
        // the save's owner and still holds; a completed record is left to the next block.
        if (command.step == Step::prepare && plan.isSave() && !OrvMultipartCoordinator::completedPlan(plan, root)) {
            auto unstarted = OrvMultipartCoordinator::unstartedPlan(plan, root);
            if (unstarted && !(*unstarted == plan) && storedPlanStillHolds(*unstarted, plan, request)) plan = *unstarted;
        }
        // For a save, a completed record takes precedence in all steps: the file may have moved
        // since, and a freshly derived plan would then name another owner than the one the upload
        // finished under.
        if (plan.isSave()) {
            auto completed = OrvMultipartCoordinator::completedPlan(plan, root);
            if (completed && !(*completed == plan) && storedPlanStillHolds(*completed, plan, request)) plan = *completed;
        }
        // The carried plan may replace the chosen one in two cases: it equals the completed
        // record, or there is no such record and the step is registration. Even then it must pass
        // storedPlanStillHolds; otherwise the destination has changed and the request is refused.
        if (command.plan && !(*command.plan == plan)) {
            const auto& carried = *command.plan;
            const auto stored = OrvMultipartCoordinator::completedPlan(carried, root);
            const bool held = stored ? *stored == carried : command.step == Step::registerUpload;
            if (!held || !storedPlanStillHolds(carried, plan, request)) refuseDestination(plan, carried);
            plan = carried;
        }

        // The plan may by now come from the record or from the extension instead of uploadPlan, so
        // it is validated whatever its source.
        plan.validate();
        // The coordinator asks before each step that reaches the service whether the upload may
        // still go on: the first time for the plan chosen here, later for the plan the request
        // would get now.
        auto first = std::make_shared<bool>(true);
        const OrvMultipartPlan chosen = plan;
        // The flag sits behind a shared pointer so that copies of the callback agree on which call
        // is the first. The callback borrows this and the request, so it must not be kept beyond
        // this call.
        OrvMultipartCoordinator coordinator(root, plan, client, [this, first, chosen, &request, age](const OrvMultipartPlan& q) {
            const bool isFirst = std::exchange(*first, false);
            const OrvMultipartPlan now = isFirst ? chosen : uploadPlan(request, age);
            // Returning lets the step go on, throwing stops it. Equal plans pass at once; a
            // differing one passes only as a save whose owner moved.
            if (now == q || storedPlanStillHolds(q, now, request)) return;
            refuseDestination(now, q);
        });

        switch (command.step) {
            case Step::create: {
                auto [uploadId, urls] = coordinator.create(command.digest);
                return OrvUploadResponse::createdAnswer(std::move(uploadId), urls);
            }
            case Step::list: return OrvUploadResponse::partsAnswer(coordinator.listParts(*command.uploadId));
            case Step::sign:
                return OrvUploadResponse::signedAddressesAnswer(
                    coordinator.signParts(*command.uploadId, *command.partNumbers));
            case Step::complete:
                coordinator.complete(*command.uploadId, *command.parts, command.digest);
                return OrvUploadResponse::completedAnswer();
            case Step::recover: return recoverStep(plan, request, coordinator);
            case Step::presign: return presignStep(plan, request, coordinator);
            case Step::prepare: {
                // The record is copied under its lock and judged afterwards, so the lock is not
                // held while the answer is built.
                const auto record = coordinator.withLockedRecord([](OrvMultipartCoordinator::Record& r) { return r; });
                if (record.phase == Phase::aborting || record.phase == Phase::aborted)
                    refuseUpload("This upload was discarded");
                return OrvUploadResponse::planAnswer(plan);
            }
            case Step::registerUpload: return registerStep(plan, request, coordinator);
        }
        refuseUpload(OrvMultipartError::uploadNotAllowedMessage);
    } catch (const OrvMultipartError& e) {
        return OrvUploadResponse::failureAnswer(e);
    } catch (const OrvWriteError& e) {
        using Kind = OrvWriteError::Kind;
        // A change the service settled as refused is a refusal with its text; only an open
        // outcome, a parked change and a forbidden one wait for the extension to ask again.
        // A registration sent by an engine that is gone waits for the user (orvale-server pending).
        if (e.is(Kind::notSent) || e.is(Kind::notApplied) || e.isAwaitingUser() ||
            (e.is(Kind::rejected) && e.code() != OrvWriteError::transientRejection))
            return OrvUploadResponse::failureAnswer(OrvMultipartError::failed(e.description()));
        // What remains here is a rejection with the transient code or a kind not tested above; its
        // outcome may still change, so the answer is wait and not a refusal.
        uploadLog().error("upload control unexpected error: %{public}s [%{public}s %{public}ld]", unexpectedText(e),
                          std::string("OrvWriteError"), static_cast<long>(e.kind()));
        return OrvUploadResponse::failureAnswer(OrvMultipartError::wait(std::string(waitHostUploadControl)));
    } catch (const CommonError& e) {
        if (e.errorCase() == CommonError::Case::authenticationRequired)
            return OrvUploadResponse::failureAnswer(OrvMultipartError::accountChanged());
        // Only a request without a plan is refused for this. With a carried plan the same error is
        // logged and answered with wait.
        if (e.errorCase() == CommonError::Case::invalidParameters && !command.plan)
            return OrvUploadResponse::failureAnswer(
                OrvMultipartError::failed(std::string(OrvMultipartError::uploadNotAllowedMessage)));
        if (e.errorCase() == CommonError::Case::itemExists)
            return OrvUploadResponse::failureAnswer(
                OrvMultipartError::failed(std::string(OrvMultipartError::fileNameTakenMessage)));
        if (e.errorCase() == CommonError::Case::refused && e.message())
            return OrvUploadResponse::failureAnswer(OrvMultipartError::failed(*e.message()));
        uploadLog().error("upload control unexpected error: %{public}s [%{public}s %{public}ld]", unexpectedText(e),
                          std::string("CommonError"), static_cast<long>(e.caseNumber()));
    } catch (const OrvFeedError& e) {
        if (e.kind() == OrvFeedError::Kind::notAuthenticated)
            return OrvUploadResponse::failureAnswer(OrvMultipartError::accountChanged());
        uploadLog().error("upload control unexpected error: %{public}s [%{public}s %{public}ld]", unexpectedText(e),
                          std::string("OrvFeedError"), static_cast<long>(e.kind()));
    } catch (const OrvAuth::AuthError& e) {
        // No session, or one the service refused to renew: the user has to sign in again.
        if (e.kind() == OrvAuth::AuthError::Kind::notSignedIn || e.kind() == OrvAuth::AuthError::Kind::sessionRevoked)
            return OrvUploadResponse::failureAnswer(OrvMultipartError::accountChanged());
        uploadLog().error("upload control unexpected error: %{public}s [%{public}s %{public}ld]", unexpectedText(e),
                          std::string("OrvAuth.AuthError"), static_cast<long>(e.kind()));
    } catch (const std::system_error& e) {
        // Category and value identify a system error better than its text, so they take the place
        // of the kind in the log line.
        uploadLog().error("upload control unexpected error: %{public}s [%{public}s %{public}ld]", unexpectedText(e),
                          std::string(e.code().category().name()), static_cast<long>(e.code().value()));
    } catch (const std::exception& e) {
        // The error types that reach unexpectedText derive from std::exception, so this clause has
        // to stay the last one.
        uploadLog().error("upload control unexpected error: %{public}s [%{public}s %{public}ld]", unexpectedText(e),
                          std::string("exception"), 0L);
    }
    // The clauses that only log end up here. An unexpected error is no proof that the upload is
    // impossible, so the extension is told to wait.
    return OrvUploadResponse::failureAnswer(OrvMultipartError::wait(std::string(waitHostUploadControl)));
}

// ---- recover, presign, register ----------------------------------------------------------------

OrvUploadResponse OrvSource::recoverStep(const OrvMultipartPlan& plan, const OrvUploadRequest& request,
                                         OrvMultipartCoordinator& coordinator) {
    OrvMultipartRecovery recovery;
    try {
        recovery = coordinator.recover();
    } catch (const OrvMultipartError& e) {
        // A finished upload whose record holds no fingerprint: the rows may still prove it.
        if (e.kind() != OrvMultipartError::Kind::failed || !isNoDigestText(e.text())) throw;
        // Without proof from the rows the first error is rethrown unchanged, so the extension sees
        // the coordinator's own refusal.
        if (auto proof = proveCompletionFromRows(plan, request, coordinator))
            return OrvUploadResponse::recoveryAnswer(*proof);
        throw;
    }
    // The record says completed but gives no digest. The rows may supply one; if they don't, the
    // recovery goes back as it is, still without a digest.
    if (!recovery.uploadId.empty() && recovery.verdict == OrvMultipartRecovery::Verdict::completed && !recovery.digest)
        if (auto proof = proveCompletionFromRows(plan, request, coordinator))
            return OrvUploadResponse::recoveryAnswer(*proof);
    return OrvUploadResponse::recoveryAnswer(std::move(recovery));
}

// The coordinator offers either an address to upload to or the digest of content already uploaded.
// With neither, the rows are the last chance before the refusal.
OrvUploadResponse OrvSource::presignStep(const OrvMultipartPlan& plan, const OrvUploadRequest& request,
                                         OrvMultipartCoordinator& coordinator) {
    auto offer = coordinator.presign();
    // A single upload has no parts of its own, so its address travels as that of part 1.
    if (offer.uploadURL) return OrvUploadResponse::signedAddressesAnswer({{1, *offer.uploadURL}});
    if (offer.digest)
        return OrvUploadResponse::recoveryAnswer({std::string(OrvMultipartPlan::singlePutUploadId),
                                                  OrvMultipartRecovery::Verdict::completed, offer.digest});
    if (auto proof = proveCompletionFromRows(plan, request, coordinator)) return OrvUploadResponse::recoveryAnswer(*proof);
    refuseUpload(OrvMultipartError::noDigestRefusal(plan.isSave()));
}

// Tries the cheapest evidence first: an unstarted record is answered from the rows, a finishing
// one through registerCompletedUpload, and only a confirmed upload whose id and digest both match
// is registered or saved below.
OrvUploadResponse OrvSource::registerStep(const OrvMultipartPlan& plan, const OrvUploadRequest& request,
                                          OrvMultipartCoordinator& coordinator) {
    const auto& command = request.command;
    OrvMultipartCoordinator::checkDigest(command.digest);
    const std::string& digest = *command.digest;
    const auto record = coordinator.withLockedRecord([](OrvMultipartCoordinator::Record& r) { return r; });
    // Completing counts as well, so that an upload whose finish was begun but not confirmed also
    // gets its chance in registerCompletedUpload.
    const bool finishing = record.phase == Phase::completing || record.phase == Phase::completed;
    if (record.phase == Phase::aborting || record.phase == Phase::aborted) refuseUpload("This upload was discarded");
    // No upload was started under this record, so there is nothing to complete; only the rows can
    // show that the content arrived.
    if (record.phase == Phase::prepared && !record.uploadId)
        return OrvUploadResponse::itemAnswer(confirmUploadFromRows(plan, request, digest));
    const bool proven = record.digest && record.provenRegistered == true;
    // Two cases qualify: the record has no digest, or its digest was proven by an earlier
    // registration and equals the one sent. An empty result is no failure but leads on to the
    // stricter checks.
    if ((!record.digest || (proven && *record.digest == digest)) && finishing && record.uploadId == command.uploadId) {
        if (auto entry = registerCompletedUpload(plan, request, digest, record.phase, proven, coordinator))
            return OrvUploadResponse::itemAnswer(*entry);
    }
    // Past this point the upload is confirmed and is the one the command names. A record still
    // completing gets wait, because its outcome is open.
    if (record.phase != Phase::completed || !record.uploadId || record.uploadId != command.uploadId)
        throw OrvMultipartError::wait("Upload completion has not been confirmed");
    if (!record.digest) refuseUpload(OrvMultipartError::noDigestRefusal(plan.isSave()));
    if (*record.digest != digest) throw OrvMultipartError::contentMismatch();
    // Getting here with a proven record means the digests match and registerCompletedUpload found
    // no item: the file was registered once and has changed since, so registering it again is
    // refused.
    if (record.provenRegistered == true) refuseUpload(OrvMultipartError::registeredThenChanged(plan.isSave()));
    if (plan.isSave()) return completeSave(plan, request, digest);
    return OrvUploadResponse::itemAnswer(registerUpload(plan, request, digest, std::nullopt));
}

// ---- what the rows prove -------------------------------------------------------------------------

const OrvFile* OrvSource::provingRow(const OrvMultipartPlan& plan, const OrvSpaceRows& rows) {
    // The result points into rows, so the caller must keep them while using it. Incomplete rows
    // prove nothing, and a row with the right id that does not match the plan ends the search.
    if (!rows.complete) return nullptr;
    for (const auto& file : rows.files)
        if (sameLower(file.id, plan.attachmentId)) return registeredRowMatches(plan, file) ? &file : nullptr;
    return nullptr;
}

// Looks at ids alone, not at digest or size. A new upload is proven by the presence of its row, a
// save by its version. An unknown space or incomplete rows count as unproven.
bool OrvSource::uploadProvenByRows(const OrvMultipartPlan& plan) {
    std::shared_ptr<OrvFeed> feed;
    {
        std::lock_guard guard(lock);
        auto found = feeds.find(asciiLowercased(plan.spaceId));
        if (found == feeds.end()) return false;
        feed = found->second;
    }
    // The rows are read after the lock is released; the copied pointer keeps the feed alive
    // meanwhile.
    const OrvSpaceRows rows = feed->rows(false);
    if (!rows.complete) return false;
    for (const auto& file : rows.files) {
        if (!sameLower(file.id, plan.attachmentId)) continue;
        if (!plan.versionId) return true;
        if (file.currentVersionId && sameLower(*file.currentVersionId, *plan.versionId)) return true;
        // A save that was itself replaced still counts. If version A was saved and then B, the row
        // shows B as current, and A is found among the former versions.
        std::lock_guard guard(lock);
        auto former = formerVersions.entries.find(asciiLowercased(file.id));
        if (former == formerVersions.entries.end()) return false;
        for (const auto& version : former->second.versions)
            if (sameLower(version, *plan.versionId)) return true;
        return false;
    }
    return false;
}

// Accepts a plan that differs from the derived one in nothing but the save's owner, and only if it
// belongs to this very request and its version has landed or was acknowledged. New uploads have no
// version id and do not pass.
bool OrvSource::storedPlanStillHolds(const OrvMultipartPlan& stored, const OrvMultipartPlan& derived,
                                     const OrvUploadRequest& request) {
    if (!derived.differsOnlyInSaveOwner(stored) || !stored.versionId || !request.existingItem) return false;
    {
        std::lock_guard guard(lock);
        auto ref = refs.find(*request.existingItem);
        if (ref == refs.end() || ref->second.kind != OrvRef::Kind::attachment ||
            !sameLower(ref->second.id, stored.attachmentId))
            return false;
    }
    // The version id is computed again from the plan's own space and the request identity, so a
    // plan made for another request cannot be passed off as this one's.
    const std::string saveKey = "save:" + request.identity;
    if (nameBasedUUID(domainIdentifier, stored.spaceId, saveKey).text() != asciiLowercased(*stored.versionId)) return false;
    auto context = folderContext(request.parent, WriteKind::upload);
    auto writer = std::dynamic_pointer_cast<OrvAttachmentWriting>(context.writer);
    if (!writer) return false;
    const OrvSpaceRows rows = writer->rows(false);
    if (rows.complete) {
        for (const auto& file : rows.files) {
            if (!sameLower(file.id, stored.attachmentId) || file.source != "upload") continue;
            // Once the version is the current one, this answer is final and the acknowledgement
            // below is not asked: a row of another size without a live record means the plan no
            // longer holds.
            if (file.currentVersionId && sameLower(*file.currentVersionId, *stored.versionId))
                return writer->hasLiveRecord(saveKey) || file.size == stored.size;
            break;
        }
    }
    // Reached when the rows are incomplete, lack the file or show another version; the writer's
    // acknowledgement may be ahead of them.
    return writer->acknowledgedVersion(saveKey, asciiLowercased(stored.attachmentId), asciiLowercased(*stored.versionId))
        .has_value();
}

std::optional<OrvMultipartRecovery> OrvSource::proveCompletionFromRows(const OrvMultipartPlan& plan,
                                                                       const OrvUploadRequest& request,
                                                                       OrvMultipartCoordinator& coordinator) {
    auto context = folderContext(request.parent, WriteKind::upload, uploadPermissionMaxAge);
    const OrvSpaceRows rows = context.writer->rows(false);
    // The row points into the local rows, which therefore have to outlive it.
    const OrvFile* row = provingRow(plan, rows);
    if (!row || !row->contentHash) return std::nullopt;
    const std::string hash = asciiLowercased(*row->contentHash);
    // The hash comes from the service, so its form is checked before the record is changed on the
    // strength of it.
    if (!OrvMultipartCoordinator::isDigest(hash)) return std::nullopt;
    // The record is marked completed only after all checks have passed. It is given no digest; the
    // hash goes back in the answer alone.
    const std::string uploadId = coordinator.markCompleted(std::nullopt);
    return OrvMultipartRecovery{uploadId, OrvMultipartRecovery::Verdict::completed, hash};
}

// ---- plans ---------------------------------------------------------------------------------------

OrvMultipartPlan OrvSource::uploadPlan(const OrvUploadRequest& request, std::optional<double> permissionMaxAge) {
    // The limit counts bytes, and exactly 2048 is still accepted. The identity must not be empty
    // because the upload's ids are derived from it.
    if (request.identity.empty() || request.identity.size() > 2048) refuseUpload("Invalid upload request identity");
    if (request.size > OrvMultipartPlan::maximumSize) refuseUpload(OrvMultipartError::fileTooLargeMessage);
    if (request.existingItem) return savePlan(request);

    auto context = folderContext(request.parent, WriteKind::upload, permissionMaxAge.value_or(uploadPermissionMaxAge));
    // The same identity gives the same attachment id at each step, which lets plans derived later
    // compare equal. The domain stands where savePlan puts the space, so this id does not depend
    // on the space.
    const std::string attachmentId = nameBasedUUID(domainIdentifier, domainIdentifier, "upload:" + request.identity).text();
    if (auto refusal = fileNameRefusal(OrvText::nfc(request.name))) refuseUpload(*refusal);
    const std::string name =
        checkName(request.name, request.parent, OrvItemIdentity::itemId(attachmentId), /*isFolder*/ false);

    OrvMultipartPlan plan;
    // Ids are lowercased so that two plans for the same destination do not differ by case alone.
    plan.ownerDomain = asciiLowercased(domainIdentifier);
    plan.spaceId = asciiLowercased(context.space);
    plan.itemId = asciiLowercased(context.item.id);
    plan.subtask = context.item.parentId.has_value();
    plan.attachmentId = attachmentId;
    plan.size = request.size;
    plan.contentType = request.contentType;
    plan.fileName = name;
    // Without a folder the field stays unset, meaning that the file lies directly under the work
    // item.
    if (context.folder) plan.folderId = asciiLowercased(context.folder->id);
    plan.partSize = uploadPartSize;
    plan.validate();
    return plan;
}

// Plans a new version of an existing file. If that version has already landed, the plan is given
// again so that the request can finish; otherwise the file must still be where the request says,
// and the state the save starts from is recorded before the plan is returned.
OrvMultipartPlan OrvSource::savePlan(const OrvUploadRequest& request) {
    if (!request.existingItem) refuseUpload("Not a save");
    if (!isOn(fileSavesEnabled) || flat) refuseUpload("Saving is turned off");
    auto context = folderContext(request.parent, WriteKind::upload);
    auto writer = std::dynamic_pointer_cast<OrvAttachmentWriting>(context.writer);
    if (!writer || !writer->attachmentWritesAvailable()) refuseUpload("Saving is unavailable");
    const OrvSpaceRows rows = writer->rows(false);
    // Incomplete rows could make an existing file look missing, so this is a wait and not a
    // refusal.
    if (!rows.complete) throw OrvMultipartError::wait("Waiting for a complete snapshot");

    const std::string saveKey = "save:" + request.identity;
    // Here the space is part of the id: the same identity in another space names another version.
    const std::string versionId = nameBasedUUID(domainIdentifier, context.space, saveKey).text();
    const ItemIdentifier existing = *request.existingItem;

    std::optional<OrvRef> ref;
    {
        std::lock_guard guard(lock);
        if (auto found = refs.find(existing); found != refs.end()) ref = found->second;
    }
    // Points into rows. Only a row whose source is an upload qualifies, so for other attachments
    // it stays null and the save is refused further down.
    const OrvFile* file = nullptr;
    if (ref && ref->kind == OrvRef::Kind::attachment)
        for (const auto& row : rows.files)
            if (row.id == ref->id && row.source == "upload") {
                file = &row;
                break;
            }
    // The current version is the one this identity would create, so an earlier try of this same
    // save has already arrived.
    const bool landed = file && file->currentVersionId && sameLower(*file->currentVersionId, versionId);

    // Takes the work item from the request's parent and the attachment from the reference; without
    // a reference that parses there is no file to name, and the save is refused.
    auto build = [&]() {
        auto attachment = ref ? OrvUUID::parse(ref->id) : std::nullopt;
        if (!attachment) refuseUpload(OrvMultipartError::saveOwnerMovedMessage);
        OrvMultipartPlan plan;
        plan.ownerDomain = asciiLowercased(domainIdentifier);
        plan.spaceId = asciiLowercased(context.space);
        plan.itemId = asciiLowercased(context.item.id);
        plan.subtask = context.item.parentId.has_value();
        plan.attachmentId = attachment->text();
        plan.size = request.size;
        plan.contentType = request.contentType;
        plan.versionId = versionId;
        plan.partSize = uploadPartSize;
        plan.validate();
        return plan;
    };
    // The saved file now lies elsewhere: only a save that already landed (or was acknowledged)
    // finishes; the plan names the Finder parent's work item.
    auto landedOrAcknowledged = [&] {
        if (landed && (writer->hasLiveRecord(saveKey) || file->size == request.size)) return true;
        // Reads file without a test of its own, so callers must check it first, as both uses below
        // do.
        return writer->acknowledgedVersion(saveKey, asciiLowercased(file->id), versionId).has_value();
    };
    if (file && !sameLower(file->itemId, context.item.id)) {
        if (landedOrAcknowledged()) return build();
        refuseUpload(OrvMultipartError::saveOwnerMovedMessage);
    }
    const auto fileFolder = file ? liveFolderId(*file, rows) : std::nullopt;
    // Both sides are empty for a file outside any folder, so two empty values compare equal and
    // count as the same place.
    const std::optional<std::string> contextFolder =
        context.folder ? std::optional<std::string>(context.folder->id) : std::nullopt;
    // A file in another folder does not refuse at once: a save that landed or was acknowledged may
    // finish, and the others are refused by the check below.
    if (file && fileFolder != contextFolder && landedOrAcknowledged()) return build();

    // The reference was copied earlier and the lock released since, so the tree is asked again
    // whether the item is still a file under the requested parent.
    bool destinationHolds = false;
    {
        std::lock_guard guard(lock);
        auto again = refs.find(existing);
        auto entry = entries.find(existing);
        destinationHolds = again != refs.end() && again->second.kind == OrvRef::Kind::attachment &&
                           entry != entries.end() && entry->second.type == DomainService::EntryType::file &&
                           entry->second.parent == request.parent;
    }
    if (!destinationHolds || !file || !sameLower(file->itemId, context.item.id) || fileFolder != contextFolder ||
        !OrvUUID::parse(file->id))
        refuseUpload("Invalid save destination");
    const OrvMultipartPlan plan = build();

    // Nothing is left to write, so the plan goes back before a revision is demanded or a base
    // recorded.
    if (landed && file->size == request.size && !writer->hasLiveRecord(saveKey)) return plan;
    if (!request.saveRevision) refuseUpload("Missing save revision");
    std::int64_t revision = *request.saveRevision;
    // This revision stands for a file not yet synced, so the revision noted at its creation is
    // used when one is known. The writer gets both the resolved and the original value.
    if (revision == DomainService::Version::beforeFirstSyncComponent)
        if (auto created = createdRevision(existing)) revision = created->content;
    // Copied under the lock because the writer is called without it.
    std::vector<std::string> former;
    {
        std::lock_guard guard(lock);
        if (auto found = formerVersions.entries.find(asciiLowercased(file->id)); found != formerVersions.entries.end())
            former.assign(found->second.versions.begin(), found->second.versions.end());
    }
    const auto base = writer->recordSaveBase(saveKey, file->id, revision, *request.saveRevision, contentRevision(*file),
                                             file->currentVersionId, former);
    // A live record means that this save is already under way, so a repeated request gets its plan
    // and skips the two refusals below.
    if (writer->hasLiveRecord(saveKey)) return plan;
    // Equal size already returned above, so here the version id is in use for content of another
    // size.
    if (landed) refuseUpload("Invalid save version identity");
    // A version cannot be its own base.
    if (base && sameLower(*base, versionId)) refuseUpload("Invalid save version identity");
    return plan;
}
