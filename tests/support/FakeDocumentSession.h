// A scripted session for document editing's transport: who is signed in, the edit exports the
// service answers (an export of the current revision of a scripted document) and the external saves
// it applies, with every call recorded. Thread-safe.
#pragma once

#include "Server/contract/OrvFeedError.h"
#include "Server/documents/OrvDocumentEditTransport.h"
#include "platform/AsciiText.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class FakeDocumentSession final : public OrvDocumentEditTransport::Session {
public:
    // The failure of a call made while nobody (or someone else) is signed in.
    struct NotSignedIn : std::runtime_error {
        NotSignedIn() : std::runtime_error("not signed in") {}
    };

    explicit FakeDocumentSession(std::function<std::optional<std::string>()> signedInUser)
        : signedInUser_(std::move(signedInUser)) {}

    // The document as the service holds it: its title, timestamp, revision, token and Markdown.
    void setDocument(const std::string& docId, OrvDocumentEditBase current) {
        std::lock_guard lock(mutex_);
        documents_.insert_or_assign(platform::asciiLowercased(docId), std::move(current));
    }
    // Answers every save instead of the default (an applied receipt of the request's document).
    void onSave(std::function<OrvDocumentSaveReceipt(const OrvDocumentSaveRequest&)> answer) {
        std::lock_guard lock(mutex_);
        save_ = std::move(answer);
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    std::optional<std::string> storedUserId() override { return signedInUser_(); }
    [[noreturn]] void failNotSignedIn() override { throw NotSignedIn(); }
    // Whether the save the session is answering now was cancelled by its transport.
    bool saveCancelled() const {
        std::function<bool()> cancelled;
        {
            std::lock_guard lock(mutex_);
            cancelled = saveCancelled_;
        }
        return cancelled && cancelled();
    }

    OrvDocumentEditBase exportEditBase(const std::string& documentId, const std::string& space,
                                       const std::string& account, const std::function<bool()>&) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("export " + documentId);
        auto found = documents_.find(platform::asciiLowercased(documentId));
        if (found == documents_.end()) throw OrvFeedError::unavailable("no such document scripted");
        OrvDocumentEditBase base = found->second;
        base.accountId = platform::asciiLowercased(account);
        base.spaceId = platform::asciiLowercased(space);
        base.docId = platform::asciiLowercased(documentId);
        base.finderContentRevision.reset();
        return base;
    }
    OrvDocumentSaveReceipt sendExternalSave(const OrvDocumentSaveRequest& request,
                                            const std::function<bool()>& cancelled) override {
        std::function<OrvDocumentSaveReceipt(const OrvDocumentSaveRequest&)> answer;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back("save " + request.saveId);
            answer = save_;
            saveCancelled_ = cancelled;
        }
        if (answer) return answer(request);
        OrvDocumentSaveReceipt receipt;
        receipt.docId = request.docId;
        return receipt;
    }

private:
    std::function<std::optional<std::string>()> signedInUser_;
    mutable std::mutex mutex_;
    std::map<std::string, OrvDocumentEditBase> documents_;
    std::function<OrvDocumentSaveReceipt(const OrvDocumentSaveRequest&)> save_;
    std::function<bool()> saveCancelled_;
    std::vector<std::string> calls_;
};
