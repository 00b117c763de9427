// The account model behind the sign-in form of the welcome window and of the settings window's
// Account tab: the e-mail and password the form edits, one status line, the busy flag, and the
// three ways to sign in (e-mail and password, the browser with PKCE, a passkey). The flows only
// drive `busy` and `status`; who is signed in reaches the application through the session's
// change notification, never from here.
//
// The settings window completes this model (the spaces, the repair lists, sign-out).
//
// Main thread only; the calls into the session block, so they run on the worker pool and their
// results come back to the main thread, where a result is applied only while the model lives.
#pragma once

#include "app/menubar/OrvMainThread.h"
#include "app/menubar/OrvObservable.h"
#include "app/menubar/OrvPasskeySignIn.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
    };

    static constexpr const char* enterEmailAndPassword = "Enter your email and password.";
    static constexpr const char* signingIn = "Signing in\u2026";
    static constexpr const char* waitingForBrowser = "Waiting for the browser\u2026";
    static constexpr const char* couldNotOpenBrowser = "Could not open the browser session.";
    static constexpr const char* browserTimedOut = "Browser sign-in failed: the browser did not answer in time.";
    static constexpr const char* waitingForPasskey = "Waiting for your passkey\u2026";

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
};
