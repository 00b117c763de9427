/*
 * Runs a ceremony across two threads that share a Request object. begin shows the sheet and queues
 * the blocking key request; its result is turned into an outcome and posted back to the main
 * thread, where complete hands it to the finish. The flags under the request's lock settle whether
 * a cancel comes before, during or after the key is asked. Comparing request_ with the ceremony's
 * own request keeps late results of an earlier ceremony out.
 */
#include "app/menubar/OrvPasskeySignIn.h"

#include "platform/Log.h"

OrvPasskeySignIn::OrvPasskeySignIn(std::shared_ptr<OrvPasskeySheet> sheet, std::shared_ptr<platform::Passkeys> passkeys,
                                   std::shared_ptr<OrvMainThread> mainThread,
                                   std::shared_ptr<platform::SerialQueue> keyQueue)
    : sheet_(std::move(sheet)),
      passkeys_(std::move(passkeys)),
      mainThread_(std::move(mainThread)),
      keyQueue_(std::move(keyQueue)),
      logger_(platform::Log::logger("passkey")),
      life_(std::make_shared<Life>(Life{this})) {}

// Cancels a key request still in flight; the finish is dropped, not called.
OrvPasskeySignIn::~OrvPasskeySignIn() { cancel(); }

OrvPasskeySignIn::Outcome OrvPasskeySignIn::outcomeOf(const platform::Passkeys::Assertion& answer) {
    return OrvPasskey::assertionFrom(answer);
}

// Decides between the two unsuccessful outcomes: a failure for which sheetFailureMessage has no
// text counts as cancelled, the others carry their message. The user's own cancel is not logged.
OrvPasskeySignIn::Outcome OrvPasskeySignIn::outcomeOf(const platform::Passkeys::Error& error, platform::Logger& log) {
    if (error.kind() != platform::Passkeys::Error::Kind::cancelled)
        log.error("passkey sheet error %{public}s %{public}ld: %{public}s", "platform::Passkeys",
                  static_cast<long>(error.kind()), error.what());
    auto message = OrvPasskey::sheetFailureMessage(OrvPasskey::sheetFailure(error));
    if (!message) return Cancelled{};
    return Failed{std::move(*message)};
}

// Cancels the key request of the ceremony in flight, if it was asked; one not yet asked never is.
void OrvPasskeySignIn::dropRequest() {
    if (!request_) return;
    bool asked = false;
    {
        // Both flags are handled under one lock, so the queued job either sees the cancel and
        // returns, or has already set `started` and is cancelled through the key.
        std::lock_guard guard(request_->lock);
        request_->cancelled = true;
        asked = request_->started && !request_->ended;
    }
    if (asked) passkeys_->cancel();
    request_.reset();
}

void OrvPasskeySignIn::begin(const OrvPasskey::Challenge& challenge, Finish finish) {
    // A ceremony still running gives the key up first, and never hears of its outcome.
    dropRequest();
    finish_ = std::move(finish);
    auto request = std::make_shared<Request>();
    // Must be set before the sheet is presented, because the sheet's cancel compares request_ with
    // its own request.
    request_ = request;
    if (sheet_)
        sheet_->present([weak = std::weak_ptr<Life>(life_), request] {
            // The user's cancel is the authenticator's: the request ends as cancelled.
            auto life = weak.lock();
            if (!life || life->controller->request_ != request) return;
            bool asked = false;
            {
                std::lock_guard guard(request->lock);
                asked = request->started && !request->ended;
                // Set only when the key is not busy. During a running request it stays false,
                // otherwise the job would swallow the Cancelled outcome that this ceremony is
                // still waiting for.
                if (!asked) request->cancelled = true;
            }
            if (asked) {
                life->controller->passkeys_->cancel();
            } else {
                // No answer from the key will deliver the cancel here, so it is completed
                // directly; an outcome already posted then finds request_ changed and is dropped.
                life->controller->complete(Cancelled{});
            }
        });
    // The job holds shared copies of the key and main thread objects and only a weak handle on the
    // controller, which may be destroyed while the key waits.
    keyQueue_->async([passkeys = passkeys_, main = mainThread_, weak = std::weak_ptr<Life>(life_), request,
                      asked = OrvPasskey::authenticatorRequest(challenge), &log = logger_] {
        {
            std::lock_guard guard(request->lock);
            if (request->cancelled) return;
            request->started = true;
        }
        std::optional<Outcome> outcome;
        try {
            outcome = outcomeOf(passkeys->assertion(asked));
        } catch (const platform::Passkeys::Error& e) {
            outcome = outcomeOf(e, log);
        } catch (const std::exception& e) {
            // Other exceptions are wrapped as kind `other`, so they get the same log line and
            // message lookup as the key's own errors.
            outcome = outcomeOf(platform::Passkeys::Error(platform::Passkeys::Error::Kind::other, e.what()), log);
        }
        {
            std::lock_guard guard(request->lock);
            request->ended = true;
            // The ceremony was already dropped or completed, so its cancel needs no trip to the
            // main thread. Other outcomes are still posted and stopped by the comparison there.
            if (request->cancelled && std::holds_alternative<Cancelled>(*outcome)) return;
        }
        main->post([weak, request, outcome = std::move(*outcome)] {
            auto life = weak.lock();
            // An outcome of a ceremony that was replaced or abandoned goes nowhere.
            if (!life || life->controller->request_ != request) return;
            life->controller->complete(outcome);
        });
    });
}

void OrvPasskeySignIn::complete(const Outcome& outcome) {
    // The finish is taken out, the request cleared and the sheet dismissed before the call, so a
    // finish that begins a new ceremony does not have its state or sheet torn down afterwards. A
    // second complete finds no finish.
    auto finish = std::exchange(finish_, nullptr);
    request_.reset();
    if (sheet_) sheet_->dismiss();
    if (finish) finish(outcome);
}

// Clearing the finish first makes running() false at once and leaves nothing for a late outcome to
// call. With no ceremony running, only the sheet's dismiss is called.
void OrvPasskeySignIn::cancel() {
    finish_ = nullptr;
    dropRequest();
    if (sheet_) sheet_->dismiss();
}
