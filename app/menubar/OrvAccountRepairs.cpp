// The account model's repairs of its three lists: a pending write retried or dismissed, an
// unfinished upload discarded, a kept document save retried, cleared or copied out as Markdown.
// Each outcome lands only while the account that began it is still signed in.
#include "app/menubar/OrvAccountModel.h"

#include "Common/OrvUpload.h"
#include "Server/mounts/OrvPendingWrites.h"

#include "platform/AtomicFile.h"

namespace {

// These texts are shared by retryOutcome() and dismissOutcome(), and the latter puts "Not
// dismissed: " in front of them.
const char* const neverSaved =
    "This change was never saved online. It was checked and closed; make it again if you still want it.";
const char* const notAllowed = "This change wasn't allowed. Refresh the folder and check your access.";
const char* const conflicted =
    "Your edit was saved as a conflicted copy in the same folder. The original file keeps the other version.";
const char* const staleBase =
    "Someone else changed this item online before your change arrived, so theirs was kept. Check the item and "
    "make your change again if you still want it.";
// Used both when the kept Markdown cannot be read and when the chosen file cannot be written.
const char* const copyNotSaved = "The copy could not be saved. Your recovery history was kept.";

}  // namespace

// No error means the change is confirmed. Otherwise the error's kind picks the text, and only an
// unknown outcome needs `webDomain`, to tell the user where to look.
std::string OrvAccountModel::retryOutcome(const std::optional<OrvWriteError>& error, const std::string& webDomain) {
    if (!error) return "This change is confirmed online. The file manager is refreshing.";
    using Kind = OrvWriteError::Kind;
    switch (error->kind()) {
        case Kind::notSent:
        case Kind::deferred: return error->message();
        case Kind::rejected: return notAllowed;
        case Kind::outcomeUnknown:
            return "Orv still can't say whether this change was saved, and retrying won't change that. Check it on " +
                   webDomain + ", then choose Dismiss.";
        case Kind::notApplied:
            // With the reason "name taken", the text ends in "if you still want it. (name taken)";
            // without a reason the brackets are left out.
            return error->reason() ? std::string(neverSaved) + " (" + *error->reason() + ")" : std::string(neverSaved);
        case Kind::conflictedCopy: return conflicted;
        case Kind::staleBase: return staleBase;
    }
    // Reached only for a kind that the switch does not list.
    return neverSaved;
}

// The result has three cases: true when the write was dismissed, false when it had changed in the
// meantime and was left alone, and an error when the dismissal failed.
std::string OrvAccountModel::dismissOutcome(const std::variant<bool, OrvWriteError>& result,
                                            const std::string& webDomain) {
    if (const auto* closed = std::get_if<bool>(&result))
        return *closed ? "Dismissed. Nothing was changed on " + webDomain + " or on this computer."
                       : "This change was updated while you looked, so it was not dismissed. Check it again.";
    // The variant has just two alternatives and the bool has returned above, so this get finds the
    // error.
    const auto& error = std::get<OrvWriteError>(result);
    using Kind = OrvWriteError::Kind;
    std::string phrase;
    switch (error.kind()) {
        case Kind::notSent:
        case Kind::deferred: phrase = error.message(); break;
        case Kind::rejected: phrase = notAllowed; break;
        // The advice differs from the one in retryOutcome(), which sends the user to Dismiss; here
        // dismissing is what has just failed.
        case Kind::outcomeUnknown:
            phrase = "This change may already be saved online. Refresh and check before trying again.";
            break;
        case Kind::notApplied: phrase = neverSaved; break;
        case Kind::conflictedCopy: phrase = conflicted; break;
        case Kind::staleBase: phrase = staleBase; break;
    }
    return "Not dismissed: " + phrase;
}

// Gives a fragment without a capital of its own or a closing full stop, because discardOutcome()
// sets it in the middle of a sentence.
std::string OrvAccountModel::discardFailureReason(const OrvMultipartError& error) {
    using Kind = OrvMultipartError::Kind;
    switch (error.kind()) {
        case Kind::failed: return error.text();
        case Kind::http: return "the server answered HTTP " + std::to_string(error.status());
        case Kind::wait:
            // For this kind the error's text serves as a marker to compare, and is not shown to
            // the user.
            return error.text() == OrvMultipartError::controlBusyStage
                       ? "this upload is busy on this computer; try again in a moment"
                       : "it was not confirmed online";
        case Kind::accountChanged: return "the account changed";
        default: return "it could not be sent";
    }
}

std::string OrvAccountModel::discardOutcome(const std::optional<OrvMultipartError>& error,
                                            const std::string& webDomain) {
    if (!error) return "Upload discarded. Nothing was deleted on " + webDomain + " or on this computer.";
    // An HTTP error with status 503 reads "The upload was not discarded yet: the server answered
    // HTTP 503. It stays listed so you can try again."
    return "The upload was not discarded yet: " + discardFailureReason(*error) +
           ". It stays listed so you can try again.";
}

// ---- the write actions ----

template <class Result, class Body>
std::function<void(const Result&)> OrvAccountModel::onMainWhileAlive(Body body) {
    // The returned function may be called on any thread, so it touches nothing of the model
    // itself. It holds the main thread by shared pointer and copies the result, which is known to
    // be valid only during the call.
    return [main = context_.mainThread, weak = std::weak_ptr<Life>(life_), body](const Result& result) {
        main->post([weak, body, result] {
            // The model is looked up when the posted task runs, not when the result arrives, as it
            // may be destroyed in between.
            if (auto life = weak.lock()) body(*life->model, result);
        });
    };
}

// A write action: busy, its start text, the facade's call off the main thread; then, back on the
// main thread, not busy, and for the same account the outcome's text and a reload.
template <class Result, class Call, class Text>
void OrvAccountModel::writeRepair(std::string OrvAccountModel::*status, std::string startText, Call call, Text text) {
    // Taken before the work starts, so that the answer can be matched against whoever is signed in
    // when it comes back.
    const auto account = sessionUser();
    publish(recovering_, true);
    // `status` is a pointer to member that selects the line to write: `recoveryStatus_` for
    // pending writes, `uploadStatus_` for uploads. The outcome's text later goes to the same line.
    publish(this->*status, std::move(startText));
    auto done = onMainWhileAlive<Result>([account, status, text](OrvAccountModel& model, const Result& result) {
        // Cleared before the account is compared; otherwise a change of user during the repair
        // would leave the flag set for good.
        model.publish(model.recovering_, false);
        if (!model.sameAccount(account)) return;
        model.publish(model.*status, text(result, model.webDomain()));
        // The lists are read again after failures too, since the attempt may have altered the row.
        model.reloadRepairLists();
    });
    // The task holds its own reference to the facade and does not use the model. The facade
    // reports through `done`, which brings the result back to the main thread.
    runInBackground([facade = context_.facade, call, done] { call(*facade, done); });
}

void OrvAccountModel::retryWrite(const OrvPendingWrite& row) {
    // Without a signed-in user nothing is started; the status line asks for a sign-in instead, and
    // `recovering_` stays as it was.
    if (!signedInAs_)
        return publish(recoveryStatus_, std::string(OrvPendingWrites::signInToActMessage) + ".");
    writeRepair<std::optional<OrvWriteError>>(
        &OrvAccountModel::recoveryStatus_, "Checking the saved change\u2026",
        [row](OrvAccountFacade& facade, auto done) { facade.retryWrite(row, done); }, &retryOutcome);
}

void OrvAccountModel::dismissWrite(const OrvPendingWrite& row) {
    writeRepair<std::variant<bool, OrvWriteError>>(
        &OrvAccountModel::recoveryStatus_, "",
        [row](OrvAccountFacade& facade, auto done) { facade.dismissWrite(row, done); }, &dismissOutcome);
}

void OrvAccountModel::discardUpload(const OrvPendingWrite& row) {
    // The same test as in retryWrite(), but the request to sign in appears on the upload line,
    // next to the row it concerns.
    if (!signedInAs_) return publish(uploadStatus_, std::string(OrvPendingWrites::signInToActMessage) + ".");
    writeRepair<std::optional<OrvMultipartError>>(
        &OrvAccountModel::uploadStatus_, "Discarding the upload\u2026",
        [row](OrvAccountFacade& facade, auto done) { facade.discardUpload(row, done); }, &discardOutcome);
}

// ---- the document actions ----

void OrvAccountModel::retryDocumentSave(const OrvDocumentRecovery& row) {
    // `recoveringDocument_` admits one document action at a time, and retrying, clearing and
    // copying share it. A second request is ignored without a text.
    if (!signedInAs_ || recoveringDocument_) return;
    // Kept for the comparison in the callback, as `signedInAs_` may show another user by then.
    const auto account = sessionUser();
    publish(recoveringDocument_, true);
    publish(documentRecoveryStatus_, std::string("Checking the saved document edit\u2026"));
    facadeWork([facade = context_.facade, row] { return facade->retryDocumentSave(row); },
               [this, account](OrvOutcome<std::optional<std::string>> link) {
                   // The text would concern the former user's document, so only the flag is
                   // released.
                   if (!sameAccount(account)) return publish(recoveringDocument_, false);
                   // The outcome has two layers. A failed call means the result is not confirmed,
                   // a link means a conflict copy was made, and success without a link means the
                   // edit was confirmed. Only the link's presence counts here.
                   publish(documentRecoveryStatus_,
                           std::string(!link.ok()            ? "The result is not confirmed. Your edited copy is kept; "
                                                               "save a copy or retry later."
                                       : link.value().has_value() ? "Orvale kept your edit as a conflict copy. Open it "
                                                                    "below to review it."
                                                                  : "Orvale confirmed the edit."));
                   // The flag is released only after the lists are reloaded, so no new action can
                   // start from a row that this one has just settled.
                   reloadRepairLists([this] { publish(recoveringDocument_, false); });
               });
}

void OrvAccountModel::clearDocumentSave(const OrvDocumentRecovery& row) {
    if (!signedInAs_ || recoveringDocument_) return;
    const auto account = sessionUser();
    publish(recoveringDocument_, true);
    facadeWork(
        [facade = context_.facade, row] {
            // A failure shows as an exception, which facadeWork() turns into an outcome that is
            // not ok. The `true` after it is there because facadeWork() has to store a value and
            // cannot take a void result.
            facade->clearDocumentSave(row);
            return true;
        },
        [this, account](OrvOutcome<bool> cleared) {
            if (!sameAccount(account)) return publish(recoveringDocument_, false);
            publish(documentRecoveryStatus_,
                    std::string(cleared.ok() ? "The local recovery copy was cleared. Nothing online was changed."
                                             : "The recovery copy could not be cleared. It was kept; refresh and "
                                               "check again."));
            // As after a retry, the flag stays set until the lists are up to date, whether or not
            // the copy was cleared.
            reloadRepairLists([this] { publish(recoveringDocument_, false); });
        });
}

void OrvAccountModel::saveDocumentCopy(const OrvDocumentRecovery& row) {
    if (!signedInAs_ || recoveringDocument_) return;
    // Stays set through both reads, the open save panel and the write. Every path out of
    // copyRead() that ends the copy must therefore clear it while the model lives.
    publish(recoveringDocument_, true);
    // The account is read once here and handed along, so both passes are compared with the user
    // who asked for the copy.
    copyRead(row, sessionUser(), std::nullopt, std::nullopt);
}

// One read of the kept Markdown: the first (then the save panel), or the second once a file is
// chosen (then the write, when both reads agree).
void OrvAccountModel::copyRead(const OrvDocumentRecovery& row, std::optional<std::string> account,
                               std::optional<std::string> first, std::optional<std::filesystem::path> file) {
    // `first` and `file` are both empty on the first pass and both set on the second. An empty
    // `first` is thus what tells the passes apart, and `*file` below is valid whenever `first` is
    // set.
    facadeWork([facade = context_.facade, row] { return facade->documentRecoveryMarkdown(row); },
               [this, row, account, first, file](OrvOutcome<std::string> bytes) {
                   if (!bytes.ok()) {
                       // The text is for the same account only, but the flag is cleared in either
                       // case.
                       if (sameAccount(account)) publish(documentRecoveryStatus_, std::string(copyNotSaved));
                       return publish(recoveringDocument_, false);
                   }
                   if (!sameAccount(account)) return publish(recoveringDocument_, false);
                   if (!first) {
                       // Without a panel no file can be chosen, so the copy ends here.
                       if (!savePanel_) return publish(recoveringDocument_, false);
                       return savePanel_(
                           {"Document recovery.md",
                            "Save your edited Markdown outside Orvale. Its recovery history will be kept."},
                           [weak = std::weak_ptr<Life>(life_), row, account,
                            first = bytes.value()](std::optional<std::filesystem::path> chosen) {
                               // The panel may answer long after this callback has returned. The
                               // model's life is therefore checked anew, and `this` is not
                               // captured.
                               auto life = weak.lock();
                               if (!life) return;
                               auto& model = *life->model;
                               // Cancelling the panel and a change of user while it was open both
                               // end the copy with no new text.
                               if (!chosen || !model.sameAccount(account))
                                   return model.publish(model.recoveringDocument_, false);
                               // Starts the second pass with the first text and the chosen file.
                               // The Markdown is read again because the kept edit could have
                               // changed while the panel was open.
                               model.copyRead(row, account, first, chosen);
                           });
                   }
                   // The kept edit changed between the two reads: nothing is written.
                   if (bytes.value() != *first) return publish(recoveringDocument_, false);
                   facadeWork(
                       [file = *file, text = bytes.value()] {
                           // A failed write that throws arrives below as an outcome that is not
                           // ok. The text written is the one that both reads agreed on.
                           platform::AtomicFile::write(file, text);
                           return true;
                       },
                       [this, account](OrvOutcome<bool> written) {
                           if (written.ok())
                               publish(documentRecoveryStatus_,
                                       std::string("A Markdown copy was saved. Your recovery history was kept."));
                           else if (sameAccount(account))
                               publish(documentRecoveryStatus_, std::string(copyNotSaved));
                           // The last step of the copy releases the flag. The lists are not
                           // reloaded, as writing a separate file does not remove the kept edit
                           // from them.
                           publish(recoveringDocument_, false);
                       });
               });
}
