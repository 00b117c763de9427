/*
 * Forwards document-edit calls to the feed's transport and its journal under one of two locks: the
 * journal's own for matching bases with Finder revisions, the transport's send lock for sending
 * and retiring saves.
 */
#include "Server/feed/OrvFeedWriting.h"

#include "Server/documents/OrvDocumentEditTransport.h"

OrvDocumentEditBase OrvDocumentEditing::exportEditBase(const std::string& documentId) {
    return documentEditTransport()->exportBase(documentId);
}

void OrvDocumentEditing::verifyEditBase(const OrvDocumentEditBase& base, std::int64_t finderContentRevision) {
    auto transport = documentEditTransport();
    transport->checkAccount();
    auto& journal = transport->journal();
    std::lock_guard lock(journal.lock);
    journal.attachFinderRevision(base, finderContentRevision);
}

OrvDocumentEditBase OrvDocumentEditing::prepareDocumentSave(const std::string& documentId,
                                                            std::int64_t finderContentRevision) {
    auto transport = documentEditTransport();
    transport->checkAccount();
    auto& journal = transport->journal();
    std::lock_guard lock(journal.lock);
    return journal.baseForSave(documentId, finderContentRevision);
}

OrvDocumentSaveReceipt OrvDocumentEditing::sendDocumentSave(const OrvDocumentSaveRequest& request) {
    // Declared before the lock, so destroyed after it: the shared pointer keeps the mutex's owner
    // alive until the unlock.
    auto transport = documentEditTransport();
    std::lock_guard lock(transport->sendLock);
    return transport->send(request);
}

void OrvDocumentEditing::clearDocumentSave(const OrvDocumentEditJournal::Record& record) {
    auto transport = documentEditTransport();
    std::lock_guard lock(transport->sendLock);
    // Checked under the send lock, so no sendDocumentSave on this transport runs between the check
    // and the clearing.
    transport->checkAccount();
    transport->journal().clearSave(record);
}
