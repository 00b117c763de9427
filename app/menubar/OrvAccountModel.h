// The account model behind the sign-in form of the welcome window and of the settings window's
// Account tab: the e-mail and password the form edits, one status line, the busy flag, and the
// three ways to sign in (e-mail and password, the browser with PKCE, a passkey). The flows only
// drive `busy` and `status`; who is signed in reaches the application through the session's
// change notification, never from here.
//
// The settings window's part: who is signed in, the account's spaces with their projects and
// switches, the five change switches and "Show documents", the repair lists with their repairs,
// document editing per space and sign-out, over the engine through OrvAccountFacade. It re-reads
// only when made (start()) and when the session's user changes; a read or repair whose answer
// comes back for another account than the one it began with is dropped.
//
// Main thread only; the calls into the session block, so they run on the worker pool and their
// results come back to the main thread, where a result is applied only while the model lives.
#pragma once

#include "app/menubar/OrvAccountFacade.h"
#include "app/menubar/OrvMainThread.h"
#include "app/menubar/OrvObservable.h"
#include "app/menubar/OrvPasskeySignIn.h"

#include "Server/documents/OrvDocumentRecovery.h"
#include "Server/journal/OrvPendingWrite.h"
#include "platform/NotificationCenter.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class OrvAuth;
namespace platform {
class Logger;
class Passkeys;
class SerialQueue;
class WebAuthenticationSession;
}  // namespace platform

// The window a passkey sheet attaches to, as the account model needs it.
class OrvSignInAnchor {
public:
    virtual ~OrvSignInAnchor() = default;
    virtual bool isVisible() const = 0;
    // `closing` runs when the window is about to close.
    [[nodiscard]] virtual OrvObservable::Subscription onClosing(std::function<void()> closing) = 0;
    // The passkey sheet over this window.
    virtual std::shared_ptr<OrvPasskeySheet> passkeySheet() = 0;
};

class OrvAccountModel {
public:
    struct Context {
        std::shared_ptr<OrvMainThread> mainThread;
        platform::WorkerPool* workers = nullptr;
        OrvAuth* auth = nullptr;  // outlives the model
        std::shared_ptr<platform::WebAuthenticationSession> webSession;
        std::shared_ptr<platform::Passkeys> passkeys;
        std::shared_ptr<platform::SerialQueue> keyQueue;  // the passkey requests, one at a time
        // The settings' part: the engine; unset, the model signs in only.
        std::shared_ptr<OrvAccountFacade> facade;
        // Where the session's change notification arrives; unset: start() follows nothing.
        platform::NotificationCenter* notificationCenter = nullptr;
    };

    struct ProjectRow {
        std::string id;
        std::string title;
        bool enabled = true;
        friend bool operator==(const ProjectRow&, const ProjectRow&) = default;
    };
    struct SpaceRow {
        std::string id;  // as the listing gives it
        std::string name;
        bool archived = false;
        bool enabled = true;
        std::vector<ProjectRow> projects;
        bool documentEditing = false;
        friend bool operator==(const SpaceRow&, const SpaceRow&) = default;
    };

    // The save panel of a Markdown copy: asked with its proposed name and message, it answers once,
    // on the main thread, with the chosen file or none when cancelled.
    struct SaveRequest {
        std::string proposedName;
        std::string message;
    };
    using SavePanel = std::function<void(const SaveRequest&, std::function<void(std::optional<std::filesystem::path>)>)>;

    static constexpr const char* enterEmailAndPassword = "Enter your email and password.";
    static constexpr const char* signingIn = "Signing in\u2026";
    static constexpr const char* waitingForBrowser = "Waiting for the browser\u2026";
    static constexpr const char* couldNotOpenBrowser = "Could not open the browser session.";
    static constexpr const char* browserTimedOut = "Browser sign-in failed: the browser did not answer in time.";
    static constexpr const char* waitingForPasskey = "Waiting for your passkey\u2026";
    static constexpr const char* mountPreferencesDidChange = "io.orvale.drive.mountPreferencesDidChange";
    static constexpr const char* savedChangesUnreadable =
        "Saved changes could not be read. Your recovery history has been kept.";
    static constexpr const char* documentRecoveryUnreadable =
        "Document recovery could not be read. Your edited copies were kept.";

    // The process's model, made on first use from the application's environment.
    static OrvAccountModel& shared();
    explicit OrvAccountModel(Context context);
    ~OrvAccountModel();
    OrvAccountModel(const OrvAccountModel&) = delete;
    OrvAccountModel& operator=(const OrvAccountModel&) = delete;

    // ---- published ----
    const std::string& email() const { return email_; }
    const std::string& password() const { return password_; }
    // The progress or the failure of the last attempt; "" when there is nothing to say.
    const std::string& status() const { return status_; }
    bool busy() const { return busy_; }
    OrvObservable& changes() { return changes_; }

    // The form's fields.
    void setEmail(std::string email);
    void setPassword(std::string password);

    // ---- signing in ----
    // Each does nothing while `busy` or while a passkey ceremony runs.
    void signIn();
    void signInWithBrowser();
    // Ends a browser sign-in that waits for the browser, as cancelled.
    void cancelBrowserSignIn();
    void signInWithPasskey(std::shared_ptr<OrvSignInAnchor> anchor);
    bool passkeyCeremonyRunning() const { return static_cast<bool>(passkeyCeremony_); }

    // The text shown for a failure: the service's message for a refused sign-in (400, 401), "HTTP
    // <status>: <message>" for other statuses, the error's own description otherwise.
    static std::string errorText(const std::exception_ptr& error);
    // `text` without the spaces and tabs at its ends (Unicode space separators too), line breaks kept.
    static std::string trimmed(std::string_view text);

    // ---- the settings' part (needs Context::facade) ----
    // Reads the switches, refreshes, and follows the session's changes from now on.
    void start();

    const std::optional<std::string>& signedInAs() const { return signedInAs_; }
    const std::vector<SpaceRow>& spaces() const { return spaces_; }
    const std::vector<OrvPendingWrite>& pendingWrites() const { return pendingWrites_; }
    const std::string& recoveryStatus() const { return recoveryStatus_; }
    const std::vector<OrvDocumentRecovery>& documentRecovery() const { return documentRecovery_; }
    const std::string& documentRecoveryStatus() const { return documentRecoveryStatus_; }
    bool recoveringDocument() const { return recoveringDocument_; }
    const std::string& uploadStatus() const { return uploadStatus_; }
    const std::optional<std::string>& uploadsReadError() const { return uploadsReadError_; }
    bool recovering() const { return recovering_; }
    bool folderChanges() const { return folderChanges_; }
    bool fileUploads() const { return fileUploads_; }
    bool fileOrganization() const { return fileOrganization_; }
    bool fileDeletion() const { return fileDeletion_; }
    bool fileSaves() const { return fileSaves_; }
    bool showDocs() const { return showDocs_; }
    const std::string& webDomain() const;

    // Re-reads who is signed in, the spaces and the repair lists.
    void refresh();
    // Lists the spaces again; `done` (optional) runs on the main thread when it is over.
    void loadSpaces(std::function<void()> done = nullptr);
    // Reloads the pending writes, the upload note and the kept document saves.
    void reloadRepairLists(std::function<void()> done = nullptr);
    void setSpace(const std::string& space, bool enabled);
    void setProject(const std::string& project, const std::string& space, bool enabled);
    void setDocumentEditing(bool on, const std::string& space);
    void resetDocumentEditing(const std::string& space);
    // The switches: the flag at once, then the facade's setter.
    void setFolderChanges(bool on);
    void setFileUploads(bool on);
    void setFileOrganization(bool on);
    void setFileDeletion(bool on);
    void setFileSaves(bool on);
    void setShowDocs(bool on);
    // Ends the session; `busy` stays true until the logout returns (the caller set it).
    void signOut();
    // The caller's half: busy at once, then the sign-out.
    void beginSignOut();

    // ---- repairs ----
    void retryWrite(const OrvPendingWrite& row);
    void dismissWrite(const OrvPendingWrite& row);
    void discardUpload(const OrvPendingWrite& row);
    void retryDocumentSave(const OrvDocumentRecovery& row);
    void clearDocumentSave(const OrvDocumentRecovery& row);
    void saveDocumentCopy(const OrvDocumentRecovery& row);
    void setSavePanel(SavePanel panel) { savePanel_ = std::move(panel); }

    // The status texts of the repairs' outcomes.
    static std::string retryOutcome(const std::optional<OrvWriteError>& error, const std::string& webDomain);
    static std::string dismissOutcome(const std::variant<bool, OrvWriteError>& result, const std::string& webDomain);
    static std::string discardOutcome(const std::optional<OrvMultipartError>& error, const std::string& webDomain);
    static std::string discardFailureReason(const OrvMultipartError& error);

protected:
    // The settings window's part of the model publishes through these too.
    template <class T>
    void publish(T& field, T value) {
        field = std::move(value);
        changes_.notify();
    }
    template <class Work, class Then>
    void background(Work work, Then then) {
        offMain(*context_.workers, context_.mainThread, std::weak_ptr<Life>(life_), std::move(work), std::move(then));
    }

    Context context_;

private:
    struct Life {
        OrvAccountModel* model;
    };

    bool gated() const { return busy_ || passkeyCeremony_; }
    void finishWith(std::string status);
    void startPasskeyCeremony(const OrvPasskey::Challenge& challenge, const std::shared_ptr<OrvSignInAnchor>& anchor);
    void finishPasskeyCeremony(const OrvPasskeySignIn::Outcome& outcome, const OrvPasskey::Challenge& challenge);
    void passkeyAnchorClosed();
    void stopWatchingPasskeyAnchor();

    std::shared_ptr<Life> life_;
    platform::Logger& logger_;
    OrvObservable changes_;

    std::string email_;
    std::string password_;
    std::string status_;
    bool busy_ = false;

    std::unique_ptr<OrvPasskeySignIn> passkeyCeremony_;
    std::int64_t passkeyAttempt_ = 0;
    OrvObservable::Subscription passkeyAnchorObserver_;

    // ---- the settings' part ----
    OrvAccountFacade& facade() const;
    // The facade's background executor, else the worker pool.
    void runInBackground(std::function<void()> work);
    // Runs `work` on the facade's background executor; `then` gets its outcome on the main
    // thread while the model lives.
    template <class Work, class Then>
    void facadeWork(Work work, Then then);
    // Whether the session's user is still `account` (both none counts as the same).
    bool sameAccount(const std::optional<std::string>& account) const;
    std::optional<std::string> sessionUser() const;
    std::vector<std::string> stringList(const std::string& key) const;
    SpaceRow spaceRow(const OrvAuth::Space& space, const std::vector<std::string>& disabled) const;
    void setSwitch(bool& field, std::string_view key, bool on);
    void reloadDocuments(const std::optional<std::string>& account, std::function<void()> done);
    // A completion for the facade, any thread: `body(model, result)` on the main thread while the
    // model lives.
    template <class Result, class Body>
    std::function<void(const Result&)> onMainWhileAlive(Body body);
    template <class Result, class Call, class Text>
    void writeRepair(std::string OrvAccountModel::*status, std::string startText, Call call, Text text);
    void copyRead(const OrvDocumentRecovery& row, std::optional<std::string> account, std::optional<std::string> first,
                  std::optional<std::filesystem::path> file);

    std::optional<std::string> signedInAs_;
    std::vector<SpaceRow> spaces_;
    std::vector<OrvPendingWrite> pendingWrites_;
    std::string recoveryStatus_;
    std::vector<OrvDocumentRecovery> documentRecovery_;
    std::string documentRecoveryStatus_;
    bool recoveringDocument_ = false;
    std::string uploadStatus_;
    std::optional<std::string> uploadsReadError_;
    bool recovering_ = false;
    bool folderChanges_ = false;
    bool fileUploads_ = false;
    bool fileOrganization_ = false;
    bool fileDeletion_ = false;
    bool fileSaves_ = false;
    bool showDocs_ = false;
    SavePanel savePanel_;
    platform::ObserverToken sessionObserver_;
};

template <class Work, class Then>
void OrvAccountModel::facadeWork(Work work, Then then) {
    using T = std::invoke_result_t<Work&>;
    auto run = [main = context_.mainThread, weak = std::weak_ptr<Life>(life_), work = std::move(work),
                then = std::move(then)]() mutable {
        std::optional<OrvOutcome<T>> outcome;
        try {
            outcome.emplace(work());
        } catch (...) {
            outcome.emplace(std::current_exception());
        }
        main->post([weak, then = std::move(then), outcome = std::move(*outcome)]() mutable {
            if (weak.expired()) return;
            then(std::move(outcome));
        });
    };
    runInBackground(std::move(run));
}
