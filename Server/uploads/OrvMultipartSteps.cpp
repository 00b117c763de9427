// The steps that move an upload through its life, each inside the record's lock. Before a route
// call that may change the service's state the record is saved in a phase that says the call is in
// flight ("creating", "completing", "aborting"); after the answer, in the phase the answer proves;
// when no answer proves anything the in-flight phase stays, so the next step knows the outcome is
// open. Only a definite refusal (isDefiniteRefusal) counts as the service's answer that it did not
// act.
#include "Common/CommonError.h"
#include "Server/uploads/OrvMultipartCoordinator.h"
#include "Server/uploads/OrvUploadsDetail.h"

#include "platform/AsciiText.h"

#include <algorithm>
#include <limits>

namespace {

using Phase = OrvMultipartCoordinator::Phase;
using Record = OrvMultipartCoordinator::Record;

using orvuploads::logger;
using orvuploads::refuse;

// The refusal for a record already in aborting or aborted. create, presign, recover and the
// single-request branch of complete share it, so a discarded upload gets the same words in each of
// them.
constexpr std::string_view discardedText = "This upload was discarded";
constexpr std::string_view identityMismatchText = "Upload identity does not match host history";
// This text and the next are stored as abortError by the two branches of discard that close a
// record without calling the abort route, which is why both can say that nothing was sent.
constexpr std::string_view neverConfirmedText =
    "Discarded on this computer with nothing sent: its start was never confirmed online";
constexpr std::string_view noFingerprintText =
    "Discarded on this computer with nothing sent: an older version of Orvale saved it without the file's fingerprint";

// Puts the parts in number order so that two lists can be compared index by index. The sort is
// stable: parts with the same number keep the order they came in.
void sortParts(std::vector<OrvMultipartPart>& parts) {
    std::stable_sort(parts.begin(), parts.end(),
                     [](const OrvMultipartPart& a, const OrvMultipartPart& b) { return a.partNumber < b.partNumber; });
}

// Exact comparison, ETag spelling included, index by index, so both lists must already be sorted.
// complete sorts its argument first, and the completions that complete and recover store were
// sorted before the save.
bool equalParts(const std::vector<OrvMultipartPart>& a, const std::vector<OrvMultipartPart>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].partNumber != b[i].partNumber || a[i].etag != b[i].etag || a[i].size != b[i].size) return false;
    return true;
}

// Brings two spellings of one ETag together: "AB12" in quotes and a bare ab12 both become ab12.
// The length test keeps a lone quote mark from counting as both the opening and the closing one,
// where size() - 2 would wrap around.
std::string normalizedETag(const std::string& etag) {
    std::string_view text = etag;
    if (text.size() > 1 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    return platform::asciiLowercased(text);
}

}  // namespace

// ---- shared checks -----------------------------------------------------------------------------

bool OrvMultipartCoordinator::isDefiniteRefusal(const std::exception_ptr& error) {
    // An exception_ptr cannot be looked into directly, so the error is thrown again here and
    // sorted by the handlers below. Neither handler lets it out; the answer is just true or false.
    try {
        std::rethrow_exception(error);
    } catch (const OrvMultipartError& e) {
        switch (e.kind()) {
            case OrvMultipartError::Kind::failed:
            case OrvMultipartError::Kind::accountChanged: return true;
            case OrvMultipartError::Kind::http:
                // A status outside the list leaves the outcome open. A 409 to create returns true
                // and the record goes back to prepared; a 503 returns false and the record stays
                // in creating, because the service may have acted before it failed.
                switch (e.status()) {
                    case 400: case 401: case 403: case 404: case 409: case 413: case 422: case 429: return true;
                    default: return false;
                }
            default: return false;
        }
    } catch (...) {
        return false;
    }
}

// The gate in front of listParts, signParts and the multipart path of complete: it passes a record
// in uploading whose upload id matches. An in-flight phase gives unconfirmed and not a refusal,
// since the upload may still turn out to be alive or finished.
void OrvMultipartCoordinator::requireAcceptingParts(const Record& record, const std::string& uploadId) {
    if (!record.uploadId || *record.uploadId != uploadId) refuse(identityMismatchText);
    switch (record.phase) {
        case Phase::uploading: return;
        case Phase::creating: throw OrvMultipartError::unconfirmed("create");
        case Phase::completing: throw OrvMultipartError::unconfirmed("complete");
        case Phase::completed:
            // With a digest on record the answer is unconfirmed, and recover can then report the
            // upload as completed. Without one the caller gets a plain refusal.
            if (record.digest) throw OrvMultipartError::unconfirmed("complete");
            refuse("Upload is not accepting parts");
        default: refuse("Upload is not accepting parts");
    }
}

// Takes both lists by value, so sorting leaves the caller's lists alone. Looser than equalParts:
// recover compares the service's own listing with the stored completion, and there the quotes or
// letter case of an ETag may differ for the same part.
bool OrvMultipartCoordinator::samePartLists(std::vector<OrvMultipartPart> a, std::vector<OrvMultipartPart> b) {
    sortParts(a);
    sortParts(b);
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].partNumber != b[i].partNumber || a[i].size != b[i].size ||
            normalizedETag(a[i].etag) != normalizedETag(b[i].etag))
            return false;
    return true;
}

// Turns the failure of an abort call into the short text that discard keeps in abortError. An
// exception of another type gets the same general words as a kind not listed here.
std::string OrvMultipartCoordinator::abortReason(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const OrvMultipartError& e) {
        switch (e.kind()) {
            case OrvMultipartError::Kind::failed: return e.text();
            case OrvMultipartError::Kind::http: return "the server answered HTTP " + std::to_string(e.status());
            case OrvMultipartError::Kind::wait:
                // The wait kind covers two cases that only its text tells apart: the record is
                // busy on this computer, where a new try soon helps, or the service's answer was
                // not confirmed.
                if (e.text() == OrvMultipartError::controlBusyStage)
                    return "this upload is busy on this computer; try again in a moment";
                return "it was not confirmed online";
            case OrvMultipartError::Kind::accountChanged: return "the account changed";
            default: return "it could not be sent";
        }
    } catch (...) {
        return "it could not be sent";
    }
}

// Tells from a parked record's summary whether a discard may be offered. A missing digest opens
// the later phases, because discard closes such records locally. For example, an upload in
// uploading that is no save and has no completion can be discarded; once a completion is on
// record, it can be only while it has no digest.
bool OrvMultipartCoordinator::Parked::canDiscard() const {
    switch (phase) {
        case Phase::creating:
        case Phase::aborting: return true;
        case Phase::uploading:
            if (!hasCompletion && !plan.isSave()) return true;
            return !hasDigest;
        case Phase::completing:
        case Phase::completed: return !hasDigest;
        case Phase::prepared:
        case Phase::aborted: return false;
    }
    return false;
}

// ---- create, presign, complete -----------------------------------------------------------------

std::pair<std::string, std::map<std::int64_t, std::string>> OrvMultipartCoordinator::create(
    const std::optional<std::string>& digest) {
    // Checked before the lock is taken, so a digest rejected here leaves the record as it was.
    checkDigest(digest);
    return withLockedRecord([&](Record& record) -> std::pair<std::string, std::map<std::int64_t, std::string>> {
        switch (record.phase) {
            case Phase::prepared: {
                // Phase and digest are saved before the route is called. If the process ends
                // during the call, the next create finds creating and throws unconfirmed; without
                // this save it would find prepared and start a second upload at the service.
                record.phase = Phase::creating;
                record.digest = digest;
                save(record);
                std::pair<std::string, std::map<std::int64_t, std::string>> created;
                try {
                    created = client_.create(plan_);
                } catch (...) {
                    const auto error = std::current_exception();
                    // After a definite refusal the record is as good as new: the digest goes too,
                    // so a later create may bring another one. Any other failure leaves creating
                    // in place, and the upload can then be closed through discard.
                    if (isDefiniteRefusal(error)) {
                        record.phase = Phase::prepared;
                        record.digest.reset();
                        save(record);
                    }
                    std::rethrow_exception(error);
                }
                // The id is stored together with the move to uploading. The other methods read
                // uploadId without a test in uploading, completing and completed, so no record may
                // reach those phases without one. The save comes before authorize_, so a throw
                // there does not lose the id.
                record.uploadId = created.first;
                record.phase = Phase::uploading;
                save(record);
                authorize_(plan_);
                return created;
            }
            case Phase::creating: throw OrvMultipartError::unconfirmed("create");
            case Phase::uploading:
            case Phase::completing:
            case Phase::completed:
                // A repeated create for the same content gets the id it already has and an empty
                // URL map, with no route called; the URLs then come from signParts. A different
                // digest means the file is not the one this upload was started for.
                if (record.digest == digest) return {*record.uploadId, {}};
                if (record.digest) throw OrvMultipartError::contentMismatch();
                throw OrvMultipartError::unconfirmed("create");
            case Phase::aborting:
            case Phase::aborted: refuse(discardedText);
        }
        // refuse has to leave by an exception: the lambda has no value to return after this point,
        // which is reached only by a phase value outside the enum.
        refuse(discardedText);
    });
}

// Offers the URL for sending the whole file in one request. The phase is not changed, so presign
// can be repeated while the record is prepared; the record moves on when complete is called with
// singlePutUploadId.
OrvSinglePutOffer OrvMultipartCoordinator::presign() {
    return withLockedRecord([&](Record& record) -> OrvSinglePutOffer {
        if (record.phase == Phase::aborting || record.phase == Phase::aborted) refuse(discardedText);
        OrvSinglePutOffer offer;
        // A single-request upload that has finished is reported with its digest and without a new
        // URL, so the caller can see that nothing has to be sent again. A completed multipart
        // upload does not match and is refused below.
        if (record.phase == Phase::completed && record.uploadId == OrvMultipartPlan::singlePutUploadId) {
            offer.alreadyCompleted = true;
            offer.digest = record.digest;
            return offer;
        }
        if (record.phase != Phase::prepared) refuse(OrvMultipartError::singlePutUnavailableMessage);
        offer.uploadURL = client_.uploadURL(plan_);
        authorize_(plan_);
        return offer;
    });
}

void OrvMultipartCoordinator::complete(const std::string& uploadId, std::vector<OrvMultipartPart> parts,
                                       const std::optional<std::string>& digest) {
    // Both checks on the argument come before the lock. Sorting here makes the later equalParts
    // independent of the order in which the caller collected its parts.
    if (!plan_.missingParts(parts).empty()) refuse("Upload is incomplete");
    sortParts(parts);

    if (uploadId == OrvMultipartPlan::singlePutUploadId) {
        // A single-request upload finished the upload by itself: no route is called.
        if (plan_.size != 0 && plan_.partCount() != 1) refuse("Upload is incomplete");
        // The one part must be number 1 and carry the whole size: for a plan of 5000 bytes, a part
        // 1 of 4999 bytes is refused. A plan of size 0 gets past the part count test above but is
        // refused under prepared below.
        if (parts.size() != 1 || parts[0].partNumber != 1 || parts[0].size != plan_.size) refuse("Upload is incomplete");
        checkDigest(digest);
        withLockedRecord([&](Record& record) {
            switch (record.phase) {
                case Phase::aborting:
                case Phase::aborted: refuse(discardedText);
                case Phase::prepared:
                    if (plan_.isSave() || plan_.size < 1 || plan_.size > OrvMultipartPlan::singlePutMaximumSize)
                        refuse(OrvMultipartError::singlePutUnavailableMessage);
                    // Id, parts, digest and the completed phase are saved in one step. No
                    // in-flight phase is needed, as there is no call whose answer could be lost.
                    record.uploadId = std::string(OrvMultipartPlan::singlePutUploadId);
                    record.completion = parts;
                    record.digest = digest;
                    record.phase = Phase::completed;
                    save(record);
                    authorize_(plan_);
                    return;
                case Phase::completed:
                    if (record.uploadId == OrvMultipartPlan::singlePutUploadId) {
                        // A repeat with the same digest succeeds without touching the record. A
                        // different digest is a mismatch, and a record without one cannot prove
                        // which content was stored.
                        if (record.digest == digest) return;
                        if (record.digest) throw OrvMultipartError::contentMismatch();
                        throw OrvMultipartError::unconfirmed("complete");
                    }
                    refuse(identityMismatchText);
                default: refuse(identityMismatchText);
            }
        });
        return;
    }

    checkDigest(digest);
    withLockedRecord([&](Record& record) {
        if (!record.uploadId || *record.uploadId != uploadId) refuse(identityMismatchText);
        // Once a completion is on record, a new attempt must bring exactly the same parts. This
        // also holds after a definite refusal, which reopens the upload but keeps the completion.
        if (record.completion && !equalParts(*record.completion, parts)) refuse("Completion parts do not match host history");
        if (!record.digest) throw OrvMultipartError::unconfirmed("complete");
        if (*record.digest != *digest) throw OrvMultipartError::contentMismatch();
        // Has to stand before requireAcceptingParts, which throws unconfirmed for a completed
        // record with a digest. Here the id, the parts and the digest have already matched, so a
        // repeated complete simply succeeds.
        if (record.phase == Phase::completed) return;
        requireAcceptingParts(record, uploadId);
        // The parts are saved with the in-flight phase because recover needs them if the answer is
        // lost: it sends them to the recover route and compares them with the service's listing.
        record.completion = parts;
        record.phase = Phase::completing;
        save(record);
        try {
            client_.complete(plan_, uploadId, parts);
        } catch (...) {
            const auto error = std::current_exception();
            try {
                std::rethrow_exception(error);
            } catch (const OrvMultipartError& e) {
                // Tested ahead of isDefiniteRefusal, which counts the failed kind as a refusal and
                // would put the record back in uploading, although this upload no longer exists at
                // the service.
                if (e.isFailed(OrvMultipartError::storageLimitMessage)) {
                    // The service gave the upload up itself: nothing to abort.
                    record.completion.reset();
                    record.phase = Phase::aborted;
                    record.abortError = e.text();
                    save(record);
                    logger().error(
                        "upload %{public}s refused at completion: the space is over its storage limit; Orv aborted the session",
                        plan_.attachmentId);
                    // Leaves the whole lambda: the catch-all after this handler belongs to the
                    // same try and does not take what a handler throws. That catch-all only lets
                    // the other errors go on to the test below.
                    throw;
                }
            } catch (...) {
            }
            if (isDefiniteRefusal(error)) {
                // The service did not complete the upload, so parts may be listed, signed and
                // completed again. The completion stays on record, and discard refuses the upload
                // while it is there.
                record.phase = Phase::uploading;
                save(record);
            }
            std::rethrow_exception(error);
        }
        // If this save fails, the stored record still says completing, and recover can ask the
        // service for the outcome.
        record.phase = Phase::completed;
        save(record);
        authorize_(plan_);
    });
}

// ---- mark completed, recover, discard ----------------------------------------------------------

std::string OrvMultipartCoordinator::markCompleted(const std::optional<std::string>& digest) {
    if (digest) checkDigest(digest);
    return withLockedRecord([&](Record& record) -> std::string {
        // A digest on record must be matched by the argument. Passing none is therefore accepted
        // only for a record that has none either.
        if (record.digest && record.digest != digest) throw OrvMultipartError::unconfirmed("complete");
        if ((record.phase != Phase::completing && record.phase != Phase::completed) || !record.uploadId)
            throw OrvMultipartError::unconfirmed("complete");
        bool changed = false;
        if (record.phase == Phase::completing) {
            record.phase = Phase::completed;
            changed = true;
        }
        // The digest is written when the record has none or when provenRegistered is not yet true,
        // unset and false being treated alike. A repeat with the same digest changes nothing and
        // skips the save.
        if (digest && (!record.digest || record.provenRegistered != true)) {
            record.digest = digest;
            record.provenRegistered = true;
            changed = true;
        }
        if (changed) save(record);
        return *record.uploadId;
    });
}

// Answers from the record alone wherever its phase settles the matter. Only completing goes on to
// ask the service, first whether the upload was completed and then, if not, which parts it still
// holds.
OrvMultipartRecovery OrvMultipartCoordinator::recover() {
    return withLockedRecord([&](Record& record) -> OrvMultipartRecovery {
        switch (record.phase) {
            case Phase::prepared: return {std::string(), OrvMultipartRecovery::Verdict::notStarted, std::nullopt};
            case Phase::creating: throw OrvMultipartError::unconfirmed("create");
            case Phase::uploading: return {*record.uploadId, OrvMultipartRecovery::Verdict::openForParts, record.digest};
            case Phase::completed: return {*record.uploadId, OrvMultipartRecovery::Verdict::completed, record.digest};
            case Phase::aborting:
            case Phase::aborted: refuse(discardedText);
            case Phase::completing: break;
        }
        if (!record.digest) refuse(OrvMultipartError::noDigestRefusal(plan_.isSave()));
        bool completed = false;
        try {
            completed = client_.recover(plan_, *record.uploadId, *record.completion);
        } catch (...) {
            logger().error("upload %{public}s recover: Orv's recover route gave no verdict (%{public}s)", plan_.attachmentId,
                           describeFailure(std::current_exception()));
            throw;
        }
        if (completed) {
            authorize_(plan_);
            record.phase = Phase::completed;
            save(record);
            return {*record.uploadId, OrvMultipartRecovery::Verdict::completed, record.digest};
        }
        std::optional<std::vector<OrvMultipartPart>> listed;
        // A failed listing is not reported as such: listed stays empty, and the method ends in the
        // same unconfirmed error as for a listing that differs.
        try {
            listed = client_.listParts(plan_, *record.uploadId);
        } catch (...) {
        }
        if (listed && samePartLists(*listed, *record.completion)) {
            // The service upload is still open with every part in place: the extension completes again.
            authorize_(plan_);
            // The stored completion takes over the service's ETag spelling. The next complete
            // compares exactly, so parts taken from listParts will match it even where the old
            // record had other quotes or letter case.
            sortParts(*listed);
            record.completion = std::move(*listed);
            record.phase = Phase::uploading;
            save(record);
            return {*record.uploadId, OrvMultipartRecovery::Verdict::openForParts, record.digest};
        }
        // Nothing was saved on this path: the record stays in completing, and a later recover asks
        // both questions again.
        logger().error("upload %{public}s recover: no object yet, and list-parts failed or differs; stays unknown",
                       plan_.attachmentId);
        throw OrvMultipartError::unconfirmed("complete");
    });
}

void OrvMultipartCoordinator::discard(bool changed) {
    withLockedRecord([&](Record& record) {
        // Discarding twice is no error. The stored abortError of the first time is left as it is.
        if (record.phase == Phase::aborted) return;
        // No upload id is on record in this phase, so there is nothing an abort call could name;
        // the record is closed on this computer alone.
        if (record.phase == Phase::creating) {
            record.abortError = std::string(neverConfirmedText);
            record.completion.reset();
            record.phase = Phase::aborted;
            save(record);
            return;
        }
        // Without a digest these records cannot be recovered, so they are closed locally as well.
        // An uploading record counts here only if it has a completion or its plan is a save; any
        // other goes on to the abort call.
        if (!record.digest &&
            (record.phase == Phase::completing || record.phase == Phase::completed ||
             (record.phase == Phase::uploading && (record.completion || plan_.isSave())))) {
            record.abortError = std::string(noFingerprintText);
            record.completion.reset();
            record.phase = Phase::aborted;
            save(record);
            return;
        }
        // Stands after the local endings on purpose of order: they send nothing and go through
        // even when the caller reports a change. From here on the service would be called.
        if (changed) refuse("This upload changed on this computer while it was being discarded. Nothing was sent: try again");
        if (record.phase != Phase::aborting) {
            if (record.phase != Phase::uploading) refuse("Only an unfinished upload can be discarded");
            if (record.completion) refuse("This upload is already finishing and cannot be discarded");
        }
        if (!record.uploadId) refuse("Missing host upload identity");
        // Saved before the call, with the attempt counted: a first try turns a missing count into
        // 1, a repeat after a failure into 2. A record left in aborting can come back here, as the
        // phase test above lets it through.
        record.phase = Phase::aborting;
        // Counts saturate: a stored count at the 64-bit limit stays there.
        const std::int64_t attempts = record.abortAttempts.value_or(0);
        record.abortAttempts = attempts < std::numeric_limits<std::int64_t>::max() ? attempts + 1 : attempts;
        save(record);
        try {
            client_.abort(plan_, *record.uploadId);
        } catch (...) {
            const auto error = std::current_exception();
            // Unlike create and complete, a definite refusal does not move the phase back. The
            // record stays in aborting with the reason for the last failure, and the next discard
            // sends the abort again.
            record.abortError = abortReason(error);
            save(record);
            std::rethrow_exception(error);
        }
        record.phase = Phase::aborted;
        record.abortError.reset();
        save(record);
    });
}

// ---- list and sign parts -----------------------------------------------------------------------

std::vector<OrvMultipartPart> OrvMultipartCoordinator::listParts(const std::string& uploadId) {
    return withLockedRecord([&](Record& record) -> std::vector<OrvMultipartPart> {
        requireAcceptingParts(record, uploadId);
        if (!record.digest) refuse(OrvMultipartError::noDigestRefusal(plan_.isSave()));
        std::vector<OrvMultipartPart> parts;
        try {
            parts = client_.listParts(plan_, uploadId);
        } catch (...) {
            const auto error = std::current_exception();
            // With no completion on record a failed listing says nothing about the phase, so the
            // error goes out unchanged. The same holds for a definite refusal, which is a real
            // answer.
            if (!record.completion || isDefiniteRefusal(error)) std::rethrow_exception(error);
            // The parts of an earlier complete attempt are on record and the service gave no
            // definite answer: the completion's outcome is open, and recover settles it.
            record.phase = Phase::completing;
            save(record);
            throw OrvMultipartError::unconfirmed("complete");
        }
        authorize_(plan_);
        return parts;
    });
}

std::map<std::int64_t, std::string> OrvMultipartCoordinator::signParts(const std::string& uploadId,
                                                                       const std::vector<std::int64_t>& parts) {
    return withLockedRecord([&](Record& record) -> std::map<std::int64_t, std::string> {
        requireAcceptingParts(record, uploadId);
        if (!record.digest) refuse(OrvMultipartError::noDigestRefusal(plan_.isSave()));
        // Reached only in uploading with a digest on record. Signing changes nothing in the
        // record, so a failure here can simply be tried again.
        auto urls = client_.signParts(plan_, uploadId, parts);
        authorize_(plan_);
        return urls;
    });
}
