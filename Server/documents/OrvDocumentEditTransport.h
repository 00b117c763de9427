// The two pieces of external document editing a space's feed hands its callers: the journal of
// the account's document saves in one space, and the transport that exports edit bases and sends
// saves. The feed makes one transport per space on first need, through a factory.
#pragma once

#include "Server/documents/OrvDocumentEdit.h"

#include <cstdint>
#include <mutex>
#include <string>

// The saves of one account in one space that are not yet known to have reached the service.
// Callers hold `lock` around attachFinderRevision and baseForSave, and the transport's `sendLock`
// around clearSave.
class OrvDocumentEditJournal {
public:
    virtual ~OrvDocumentEditJournal() = default;

    // Ties an exported base to the content revision Finder was given for it.
    virtual void attachFinderRevision(const OrvDocumentEditBase& base, std::int64_t finderContentRevision) = 0;
    // The base a save of the document at `finderContentRevision` is made over.
    virtual OrvDocumentEditBase baseForSave(const std::string& documentId, std::int64_t finderContentRevision) = 0;
    // Forgets a save that reached its end.
    virtual void clearSave(const OrvDocumentSaveRequest& request) = 0;

    std::mutex lock;
};

// The service calls of document editing for one account (lower case) in one space (lower case).
class OrvDocumentEditTransport {
public:
    virtual ~OrvDocumentEditTransport() = default;

    virtual OrvDocumentEditJournal& journal() = 0;
    // Throws unless the stored session belongs to the transport's account.
    virtual void checkAccount() = 0;
    virtual OrvDocumentEditBase exportBase(const std::string& documentId) = 0;
    virtual OrvDocumentSaveReceipt send(const OrvDocumentSaveRequest& request) = 0;

    // Held around send and clearSave: one save at a time reaches the service per space.
    std::mutex sendLock;
};
