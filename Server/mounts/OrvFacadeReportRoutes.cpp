// The facade's report and repair routes (see Common/OrvFacadeReports.h). Each runs on the
// connection's thread: a retry or a dismissal waits there for the feed's answer, a reconcile for
// fresh reads of up to 30 s a journal.
#include "Server/mounts/OrvFacadeBackend.h"

#include "Common/CommonError.h"
#include "Common/OrvFacadeReports.h"
#include "Server/journal/OrvWriteError.h"
#include "Server/mounts/OrvDocumentRepairs.h"
#include "Server/mounts/OrvFacadeScope.h"
#include "Server/mounts/OrvPendingWrites.h"
#include "Server/mounts/OrvReconcileWrites.h"
#include "Server/mounts/OrvTransferReport.h"
#include "Server/mounts/OrvUploadRecords.h"
#include "Server/session/OrvAuth.h"

#include "platform/WorkerPool.h"

#include <chrono>
#include <future>

namespace {

const char* signedOutText = "Sign in as this drive's account to do this (or the account changed meanwhile; try again)";

// Runs a facade call, turning its refusals into the local API's: a write refusal or a facade
// account check, or a file that could not be read, into `refused` with its text.
template <class F>
auto answering(F&& call) {
    // Each report and repair asks who is signed in several times: one keychain read answers them
    // until the command sends something to the service.
    OrvAuth::RequestScope oneKeychainRead;
    // Handlers are tried in order, so the general one stays last: placed earlier it could take a
    // CommonError and replace its case, such as invalidParameters, with a plain refusal.
    try {
        return call();
    } catch (const CommonError& error) {
        // A missing sign-in found by the call becomes a refusal with a text for the user; other
        // CommonErrors pass on unchanged.
        if (error.errorCase() == CommonError::Case::authenticationRequired) throw CommonError::refused(signedOutText);
        throw;
    } catch (const OrvWriteError& error) {
        throw CommonError::refused(error.description());
    } catch (const std::exception& error) {
        // Journals or records that could not be listed or opened; upload refusals.
        throw CommonError::refused(error.what());
    }
}

// Seconds since the clock's epoch with the fraction kept: a time 1500 ms after the epoch gives
// 1.5.
double seconds(platform::WallTime time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// The fields are filled by position, so their order has to follow OrvFacade::PendingRow. Two
// strings exchanged here would still compile and show up under each other's names.
OrvFacade::PendingRow pendingRow(const OrvPendingWrite& row) {
    return {row.id,     row.spaceId,   row.title,      row.action,     row.entityId,   row.destinationSpaceId,
            row.kind == OrvPendingWrite::Kind::upload ? "upload" : "write",    row.detail, row.canDiscard,
            row.canRetry, row.canDismiss, row.attempts};
}

// Filled by position like pendingRow; whether a row can be exported or needs attention is worked
// out by the row's own methods at this moment.
OrvFacade::DocumentRow documentRow(const OrvDocumentRecovery& row) {
    return {row.id,        row.spaceId,     row.title,       row.detail,         row.canRetry,
            row.canClear,  row.canExport(), row.needsAttention(), row.conflictCopyURL};
}

// Returns a reference into `rows`, so the caller has to keep the list alive while it uses the row.
// An id that has gone since the client listed it is refused with noSuchRow.
template <class Rows>
const auto& rowNamed(const Rows& rows, const std::string& id) {
    for (const auto& row : rows)
        if (row.id == id) return row;
    throw CommonError::refused(std::string(OrvFacade::noSuchRow));
}

}  // namespace

OrvFacade::PendingReturn OrvFacadeBackend::pending(const OrvFacade::PendingParameter&) {
    return answering([] {
        const auto report = OrvPendingWrites::report(OrvFacadeScope::current());
        OrvFacade::PendingReturn answer;
        for (const auto& row : report.writes) answer.writes.push_back(pendingRow(row));
        // The uploads' error travels beside the rows instead of refusing the call, so the writes
        // in the report are still shown.
        answer.uploadsError = report.uploadsError;
        return answer;
    });
}

OrvFacade::PendingActionReturn OrvFacadeBackend::pendingAction(const OrvFacade::PendingActionParameter& parameter) {
    // Checked before any journal is read. It also means that the last branch below can only be a
    // discard.
    if (parameter.action != "retry" && parameter.action != "dismiss" && parameter.action != "discard")
        throw CommonError::invalidParameters();
    return answering([&] {
        const auto scope = OrvFacadeScope::current();
        // The report is made again for each action, so the id is matched against the rows as they
        // are now, not as the client last saw them.
        const auto report = OrvPendingWrites::report(scope);
        const auto row = rowNamed(report.writes, parameter.id);
        OrvFacade::PendingActionReturn answer;
        if (parameter.action == "retry") {
            // Turns the callback into a wait on this thread. The callback borrows `done`, which
            // stays in scope because get() blocks until the result is set. It has to be called
            // exactly once: without a call the wait would not end, and a second set_value would
            // throw.
            std::promise<OrvWriteResult> done;
            OrvPendingWrites::retryWrite(scope, row, [&](const OrvWriteResult& result) { done.set_value(result); });
            const auto result = done.get_future().get();
            if (!result.isSuccess()) throw result.error();
            answer.syncId = result.receipt().syncId;
        } else if (parameter.action == "dismiss") {
            // Three results are possible: an error is thrown on with its own text, false means
            // that the row was not dismissed and is refused below, and true falls through to an
            // answer without a syncId.
            std::promise<std::variant<bool, OrvWriteError>> done;
            OrvPendingWrites::dismissWrite(scope, row, [&](const auto& result) { done.set_value(result); });
            const auto result = done.get_future().get();
            if (const auto* error = std::get_if<OrvWriteError>(&result)) throw *error;
            if (!std::get<bool>(result))
                throw CommonError::refused("This change was sent again since it was listed, so it was not dismissed");
        } else {
            // Here an empty optional means success. An error is rethrown on this thread, where
            // answering turns it into a refusal.
            std::promise<std::optional<OrvMultipartError>> done;
            OrvUploadRecords::discardUpload(scope, row, [&](const auto& result) { done.set_value(result); },
                                            platform::WorkerPool::shared());
            if (const auto error = done.get_future().get()) throw *error;
        }
        return answer;
    });
}

OrvFacade::DocumentsReturn OrvFacadeBackend::documents(const OrvFacade::DocumentsParameter&) {
    return answering([] {
        OrvFacade::DocumentsReturn answer;
        for (const auto& row : OrvDocumentRepairs::documentRecovery(OrvFacadeScope::current()))
            answer.rows.push_back(documentRow(row));
        return answer;
    });
}

OrvFacade::DocumentActionReturn OrvFacadeBackend::documentAction(const OrvFacade::DocumentActionParameter& parameter) {
    // As in pendingAction, an unknown action ends here, which leaves export as the only case for
    // the last branch.
    if (parameter.action != "retry" && parameter.action != "clear" && parameter.action != "export")
        throw CommonError::invalidParameters();
    return answering([&] {
        const auto scope = OrvFacadeScope::current();
        // Kept in a named variable because `row` refers into it until the action has finished.
        const auto rows = OrvDocumentRepairs::documentRecovery(scope);
        const auto& row = rowNamed(rows, parameter.id);
        OrvFacade::DocumentActionReturn answer;
        // The action decides which field is filled: retry sets conflictCopyUrl, export sets
        // markdown, and clear leaves both as they were.
        if (parameter.action == "retry")
            answer.conflictCopyUrl = OrvDocumentRepairs::retryDocumentSave(scope, row);
        else if (parameter.action == "clear")
            OrvDocumentRepairs::clearDocumentSave(scope, row);
        else
            answer.markdown = OrvDocumentRepairs::documentRecoveryMarkdown(scope, row);
        return answer;
    });
}

OrvFacade::ResetDocumentsReturn OrvFacadeBackend::resetDocuments(const OrvFacade::ResetDocumentsParameter& parameter) {
    const std::string space = requireUUID(parameter.space, "space");
    return answering([&] {
        const auto scope = OrvFacadeScope::current();
        const auto user = scope.signedInUserId();
        // answering turns this into the refusal that asks the user to sign in.
        if (!user) throw CommonError::authenticationRequired();
        OrvDocumentRepairs::resetDocumentEditing(scope, *user, space);
        return OrvFacade::ResetDocumentsReturn{};
    });
}

OrvFacade::TransfersReturn OrvFacadeBackend::transfers(const OrvFacade::TransfersParameter& parameter) {
    // Zero is allowed and sets the start of the period to now.
    if (parameter.sinceSeconds < 0) throw CommonError::invalidParameters();
    // This route does not go through answering, so it opens the shared keychain read itself.
    OrvAuth::RequestScope oneKeychainRead;
    const auto scope = OrvFacadeScope::current();
    // Read once, so the progress text and the start of the confirmed period are measured from the
    // same moment.
    const auto now = scope.now();
    OrvFacade::TransfersReturn answer;
    if (const auto summary = OrvTransferReport::transferSummary(scope, now)) {
        OrvFacade::TransferSummary out;
        out.waiting = summary->waiting;
        out.sending = summary->sending;
        out.awaitingConfirmation = summary->awaitingConfirmation;
        out.confirmed = summary->confirmed;
        out.unreadable = summary->unreadable;
        out.currentFile = summary->currentFile;
        if (summary->startedAt) out.startedAt = seconds(*summary->startedAt);
        out.menuDetail = summary->menuDetail();
        out.progressDetail = summary->progressDetail(now);
        answer.summary = std::move(out);
    }
    // The cap is 100 years of 365 days, 3,153,600,000 seconds. Even on a clock that counts
    // nanoseconds that is about 3.15e18, within a signed 64-bit count, whereas an unlimited value
    // from the client could overflow the subtraction.
    const auto since = now - std::chrono::seconds(std::min<std::int64_t>(parameter.sinceSeconds, 100LL * 365 * 86400));
    if (const auto confirmed = OrvTransferReport::confirmedUploads(scope, since)) {
        // Created before the loop, so an empty list (nothing confirmed in the period) differs from
        // an absent one (no list to give).
        answer.confirmed.emplace();
        for (const auto& upload : *confirmed)
            answer.confirmed->push_back(
                {upload.key, upload.spaceId, upload.itemId, upload.fileName, seconds(upload.completedAt)});
    }
    return answer;
}

OrvFacade::ReconcileReturn OrvFacadeBackend::reconcile(const OrvFacade::ReconcileParameter& parameter) {
    return answering([&] {
        OrvFacade::ReconcileReturn answer;
        // `apply` is handed on as the client sent it, and each outcome's verdict is answered as
        // its text.
        for (const auto& outcome : OrvReconcileWrites::reconcileWrites(OrvFacadeScope::current(), parameter.apply))
            answer.outcomes.push_back({outcome.opId, outcome.spaceId, outcome.action,
                                       std::string(OrvReconcileOutcome::text(outcome.verdict)), outcome.reason});
        return answer;
    });
}
