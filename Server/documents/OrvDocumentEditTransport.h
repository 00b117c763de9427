// The one way a space's document edits reach the service, for one account in one space: it exports
// edit bases into the journal and sends journaled saves in durable steps. The space's feed makes it
// on first need and keeps it; the tree builder, the document save path and the recovery rows' repairs
// go through it.
//
// Lock order: `sendLock`, then the journal's `lock`, then the journal's file lock. The session's own
// lock is taken only for the short read of the account check.
#pragma once

#include "Server/documents/OrvDocumentEdit.h"
#include "Server/documents/OrvDocumentEditJournal.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class OrvDocumentEditTransport {
public:
    // The signed-in session as document editing needs it. The session client answers it in the
    // engine; its failures pass through the transport unchanged.
    class Session {
    public:
        virtual ~Session() = default;
        // The stored session's user id as the keychain holds it now (a sign-out or another sign-in
        // made by another process counts); none when nobody is signed in. Never renews a token.
        virtual std::optional<std::string> storedUserId() = 0;
        // Throws the session's own "not signed in" failure.
        [[noreturn]] virtual void failNotSignedIn() = 0;
        // The editable export of a document as `account`, validated into an edit base.
        // `cancelled`, asked while each request waits, ends it as a failure once it answers true.
        virtual OrvDocumentEditBase exportEditBase(const std::string& documentId, const std::string& space,
                                                   const std::string& account, const std::function<bool()>& cancelled) = 0;
        // POSTs the request's body unchanged and reads the receipt against the request.
        virtual OrvDocumentSaveReceipt sendExternalSave(const OrvDocumentSaveRequest& request,
                                                        const std::function<bool()>& cancelled) = 0;
    };

    // `account` and `space` are lower-cased here.
    OrvDocumentEditTransport(std::shared_ptr<Session> session, std::string_view account, std::string_view space,
                             std::unique_ptr<OrvDocumentEditJournal> journal);
    OrvDocumentEditTransport(const OrvDocumentEditTransport&) = delete;
    OrvDocumentEditTransport& operator=(const OrvDocumentEditTransport&) = delete;

    const std::string& account() const { return account_; }
    const std::string& space() const { return space_; }
    OrvDocumentEditJournal& journal() { return *journal_; }

    // Throws the session's not-signed-in failure unless the stored session's user (lower-cased)
    // is the transport's account.
    void checkAccount();
    // Exports the document's edit base and keeps it in the journal (a base kept under the same key
    // stays); answers the export itself.
    OrvDocumentEditBase exportBase(const std::string& documentId);
    // Sends a journaled save; the caller holds `sendLock`. A save answered before answers its kept
    // receipt without reaching the service. Every failure once the journal is involved is
    // OrvWriteError::outcomeUnknown with the save's id: the save stays "uncertain" (or as it was).
    OrvDocumentSaveReceipt send(const OrvDocumentSaveRequest& request);
    // Drops the bases no kept save needs (document editing switched off). Takes `sendLock`.
    void resetBases();
    // Its feed is stopping: the session's request in flight ends at once, and so does every later
    // one. An export then fails; a save fails as when its answer is lost, kept "uncertain".
    void stop();

    // Held around every send, clear and base reset: one at a time per account and space.
    std::mutex sendLock;

private:
    std::shared_ptr<Session> session_;
    const std::string account_;
    const std::string space_;
    std::unique_ptr<OrvDocumentEditJournal> journal_;
    std::atomic<bool> stopped_{false};
    const std::function<bool()> stopping_ = [this] { return stopped_.load(); };
};
