/*
 * Ties each exchange with the service to the signed-in account and to the journal. An export is
 * checked before and after the request, then recorded under the journal's lock. A save is marked
 * uncertain on disk, sent, checked again and only then completed, so an interruption at any point
 * leaves a record of it. Stopping only sets a flag that the session's requests poll through
 * `stopping_`.
 */
#include "Server/documents/OrvDocumentEditTransport.h"

#include "Server/journal/OrvWriteError.h"
#include "platform/AsciiText.h"
#include "Server/documents/OrvDocumentEditLog.h"

OrvDocumentEditTransport::OrvDocumentEditTransport(std::shared_ptr<Session> session, std::string_view account,
                                                   std::string_view space,
                                                   std::unique_ptr<OrvDocumentEditJournal> journal)
    : session_(std::move(session)),
      account_(platform::asciiLowercased(account)),
      space_(platform::asciiLowercased(space)),
      journal_(std::move(journal)) {}

void OrvDocumentEditTransport::checkAccount() {
    const auto user = session_->storedUserId();
    if (!user || platform::asciiLowercased(*user) != account_) session_->failNotSignedIn();
}

OrvDocumentEditBase OrvDocumentEditTransport::exportBase(const std::string& documentId) {
    checkAccount();
    OrvDocumentEditBase base = session_->exportEditBase(documentId, space_, account_, stopping_);
    // Signed out or switched account while the export ran: the base is not kept.
    checkAccount();
    std::lock_guard guard(journal_->lock);
    journal_->recordBase(base);
    return base;
}

OrvDocumentSaveReceipt OrvDocumentEditTransport::send(const OrvDocumentSaveRequest& request) {
    checkAccount();
    if (request.accountId != account_ || request.spaceId != space_)
        throw OrvWriteError::notSent("Foreign document save");
    try {
        // Inside the try on purpose: a refusal by the journal also reaches the caller as
        // outcomeUnknown, while the account and space checks above keep their own errors.
        if (auto answered = journal_->beginSend(request)) return *answered;
        // "uncertain" is on disk: from here the save may have reached the service.
        OrvDocumentSaveReceipt receipt = session_->sendExternalSave(request, stopping_);
        // If the account changed during the request, the receipt is not journaled and the save
        // stays uncertain.
        checkAccount();
        journal_->completeSave(request, receipt);
        return receipt;
    } catch (const std::exception& error) {
        documentEditLog().error("❌ document save %{public}s not confirmed: %{public}s", request.saveId, std::string(error.what()));
        throw OrvWriteError::outcomeUnknown(request.saveId);
    } catch (...) {
        documentEditLog().error("❌ document save %{public}s not confirmed", request.saveId);
        throw OrvWriteError::outcomeUnknown(request.saveId);
    }
}

void OrvDocumentEditTransport::resetBases() {
    std::lock_guard sending(sendLock);
    checkAccount();
    {
        std::lock_guard guard(journal_->lock);
        journal_->dropUnusedBases();
    }
    // A failure here does not bring the bases back: the drop is already on disk.
    checkAccount();
}

void OrvDocumentEditTransport::stop() { stopped_ = true; }
