/*
 * Runs the three sign-in flows and turns their results into the `busy` and `status` values a form
 * displays. A flow starts by testing gated(), publishes busy and a progress text, hands the
 * blocking session call to background(), and ends in finishWith(), which sets the last text and
 * clears busy. The browser flow first waits for a callback on another queue, and the passkey flow
 * runs through a challenge, a ceremony and a final sign-in. Callbacks that may outlive the model
 * hold a weak pointer to `life_`, while `passkeyAttempt_` tells a current challenge from an
 * abandoned one.
 */
#include "app/menubar/OrvAccountModel.h"

#include "app/menubar/OrvMenuBarEnvironment.h"

#include "Server/session/OrvAuth.h"

#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "platform/WebAuthenticationSession.h"

#include <stdexcept>

namespace {

// The length of the space separator or tab at the start of `text`, 0 when none is there.
std::size_t spaceAt(std::string_view text) {
    if (text.empty()) return 0;
    const auto c = static_cast<unsigned char>(text[0]);
    if (c == ' ' || c == '\t') return 1;
    // substr clamps to the text's end, so a text shorter than the sequence compares unequal
    // instead of throwing.
    auto is = [&](std::string_view sequence) { return text.substr(0, sequence.size()) == sequence; };
    // U+00A0 takes two bytes in UTF-8, and the separators in the list below take three each.
    if (is("\u00A0")) return 2;
    for (std::string_view space : {"\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                   "\u2007", "\u2008", "\u2009", "\u200A", "\u202F", "\u205F", "\u3000"})
        if (is(space)) return 3;
    return 0;
}

// The length of the space separator or tab at the end of `text`, 0 when none is there.
std::size_t spaceBefore(std::string_view text) {
    // The suffix must be exactly one separator, hence the comparison with `length`. For " x" the
    // one-byte suffix gives 0 and the two-byte suffix gives 1, not 2, so the result is 0 and the
    // "x" is kept.
    for (std::size_t length : {1u, 2u, 3u})
        if (text.size() >= length && spaceAt(text.substr(text.size() - length)) == length) return length;
    return 0;
}

}  // namespace

OrvAccountModel& OrvAccountModel::shared() {
    // The instance is made once and never deleted, so its destructor does not run at process exit.
    static OrvAccountModel* instance = [] {
        const auto& environment = OrvMenuBarEnvironment::current();
        Context context;
        context.mainThread = environment.mainThread;
        context.workers = environment.workers;
        context.auth = &OrvAuth::shared();
        context.webSession = environment.webAuthentication;
        context.passkeys = environment.passkeys;
        context.keyQueue = std::make_shared<platform::SerialQueue>("passkeys");
        // The facade works over the same session object as `context.auth`, so both parts of the
        // model see the same signed-in user.
        context.facade = OrvAccountFacade::engine(OrvAuth::shared(), environment.defaults,
                                                  environment.notificationCenter,
                                                  OrvAccountFacade::webDomainOf(environment.website()));
        context.notificationCenter = environment.notificationCenter;
        auto* model = new OrvAccountModel(std::move(context));
        model->start();
        return model;
    }();
    return *instance;
}

OrvAccountModel::OrvAccountModel(Context context)
    : context_(std::move(context)),
      life_(std::make_shared<Life>(Life{this})),
      logger_(platform::Log::logger("account-ui")) {
    // Only these three are required here. A missing `webSession`, for instance, is handled by
    // signInWithBrowser() when it is used.
    if (!context_.mainThread || !context_.workers || !context_.auth)
        throw std::invalid_argument("the account model needs a main thread, workers and the session");
}

OrvAccountModel::~OrvAccountModel() {
    if (passkeyCeremony_) passkeyCeremony_->cancel();
}

// The text is stored as typed, and observers are notified even when it is unchanged. Trimming
// waits until signIn(), so the field does not change under the user's cursor.
void OrvAccountModel::setEmail(std::string email) { publish(email_, std::move(email)); }
void OrvAccountModel::setPassword(std::string password) { publish(password_, std::move(password)); }

// Both loops stop on an empty text because the helpers return 0 for it, so a text of spaces alone
// gives "". "\t a b " becomes "a b", while " \na" becomes "\na" since a line break ends the
// trimming.
std::string OrvAccountModel::trimmed(std::string_view text) {
    while (const auto n = spaceAt(text)) text.remove_prefix(n);
    while (const auto n = spaceBefore(text)) text.remove_suffix(n);
    return std::string(text);
}

std::string OrvAccountModel::errorText(const std::exception_ptr& error) {
    // Rethrowing is how the stored exception's type is found, so `error` must not be null. The
    // AuthError handler stands first so that its status is used even if the type is also a
    // std::exception.
    try {
        std::rethrow_exception(error);
    } catch (const OrvAuth::AuthError& e) {
        if (e.kind() != OrvAuth::AuthError::Kind::http) return e.description();
        // A 401 without a text gives "Sign-in failed.", while a 503 with the text "busy" gives
        // "HTTP 503: busy".
        if (e.status() == 400 || e.status() == 401) return e.text().empty() ? "Sign-in failed." : e.text();
        return "HTTP " + std::to_string(e.status()) + ": " + e.text();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Sign-in failed.";
    }
}

void OrvAccountModel::finishWith(std::string status) {
    // Each publish notifies, so observers see the final text while busy is still true, and then a
    // second change that frees the form.
    publish(status_, std::move(status));
    publish(busy_, false);
}

// ---- e-mail and password ----

void OrvAccountModel::signIn() {
    if (gated()) return;
    const auto email = trimmed(email_);
    // The password is tested only for being empty and is sent untrimmed, since spaces in it may be
    // meant.
    if (email.empty() || password_.empty()) return publish(status_, std::string(enterEmailAndPassword));
    publish(busy_, true);
    publish(status_, std::string(signingIn));
    // The worker gets copies, because the form may change both fields on the main thread while the
    // call runs.
    background([auth = context_.auth, email, password = password_] { return auth->signIn(email, password); },
               [this](OrvOutcome<OrvAuth::Session> signedIn) {
                   if (!signedIn.ok()) return finishWith(errorText(signedIn.error()));
                   // The password is dropped only on success. After a failure it stays in the form
                   // for another try.
                   publish(password_, std::string());
                   finishWith({});
               });
}

// ---- the browser ----

void OrvAccountModel::signInWithBrowser() {
    if (gated()) return;
    if (!context_.webSession) return publish(status_, std::string(couldNotOpenBrowser));
    // The same pair must serve both the address and the later exchange, as PKCE ties the code to
    // the verifier it was requested with.
    const auto pkce = OrvAuth::makePKCE();
    std::string address;
    try {
        address = context_.auth->authorizeURL("google", pkce);
    } catch (...) {
        // Busy is not set yet, so publishing the text is enough here.
        return publish(status_, errorText(std::current_exception()));
    }
    publish(busy_, true);
    publish(status_, std::string(waitingForBrowser));
    // The session answers on its own queue: the outcome is handed to the main thread.
    context_.webSession->start(address, [main = context_.mainThread, weak = std::weak_ptr<Life>(life_),
                                         pkce](const platform::WebAuthenticationSession::Result& result) {
        main->post([weak, pkce, result] {
            // The check is made on the main thread, where the model is used. Holding `life` keeps
            // only the small Life object alive, not the model itself.
            auto life = weak.lock();
            if (!life) return;
            auto& model = *life->model;
            using Failure = platform::WebAuthenticationSession::Failure;
            if (result.failure) {
                switch (*result.failure) {
                    case Failure::cancelled: return model.finishWith({});
                    case Failure::timedOut: return model.finishWith(browserTimedOut);
                    case Failure::couldNotOpen: return model.finishWith(couldNotOpenBrowser);
                }
            }
            if (!result.callback) return model.finishWith("No callback from the browser.");
            // Busy stays true through the exchange, so no other sign-in can start between the
            // callback and the session's answer.
            model.background([auth = model.context_.auth, callback = *result.callback,
                              pkce] { return auth->exchange(callback, pkce); },
                             [&model](OrvOutcome<OrvAuth::Session> exchanged) {
                                 model.finishWith(exchanged.ok() ? std::string() : errorText(exchanged.error()));
                             });
        });
    });
}

void OrvAccountModel::cancelBrowserSignIn() {
    // Busy and status are left alone here. They change when the callback given to start() reports
    // Failure::cancelled.
    if (context_.webSession && context_.webSession->isPending()) context_.webSession->cancel();
}

// ---- a passkey ----

void OrvAccountModel::signInWithPasskey(std::shared_ptr<OrvSignInAnchor> anchor) {
    if (gated() || !anchor) return;
    publish(busy_, true);
    publish(status_, std::string(waitingForPasskey));
    // Suppose this is attempt 1 and the window closes: the counter becomes 2, and the late
    // challenge for attempt 1 is ignored.
    const auto attempt = ++passkeyAttempt_;
    stopWatchingPasskeyAnchor();
    passkeyAnchorObserver_ = anchor->onClosing([weak = std::weak_ptr<Life>(life_)] {
        if (auto life = weak.lock()) life->model->passkeyAnchorClosed();
    });
    background([auth = context_.auth] { return auth->passkeyChallenge(); },
               [this, attempt, anchor](OrvOutcome<OrvPasskey::Challenge> challenge) {
                   // This returns without touching busy or the observer, since both may already
                   // belong to a newer attempt.
                   if (passkeyAttempt_ != attempt) return;  // the attempt was abandoned meanwhile
                   if (!challenge.ok()) {
                       stopWatchingPasskeyAnchor();
                       return finishWith(errorText(challenge.error()));
                   }
                   if (context_.auth->session()) {
                       // Someone signed in meanwhile: nothing left to do.
                       stopWatchingPasskeyAnchor();
                       return finishWith({});
                   }
                   if (!anchor->isVisible()) {
                       logger_.log("passkey challenge dropped: its window is not visible");
                       stopWatchingPasskeyAnchor();
                       return finishWith({});
                   }
                   startPasskeyCeremony(challenge.value(), anchor);
               });
}

void OrvAccountModel::startPasskeyCeremony(const OrvPasskey::Challenge& challenge,
                                           const std::shared_ptr<OrvSignInAnchor>& anchor) {
    // The ceremony is stored before begin(), so an outcome that arrives during that call already
    // finds it in `passkeyCeremony_`.
    passkeyCeremony_ = std::make_unique<OrvPasskeySignIn>(anchor->passkeySheet(), context_.passkeys,
                                                          context_.mainThread, context_.keyQueue);
    passkeyCeremony_->begin(challenge, [weak = std::weak_ptr<Life>(life_), challenge](const auto& outcome) {
        if (auto life = weak.lock()) life->model->finishPasskeyCeremony(outcome, challenge);
    });
}

void OrvAccountModel::finishPasskeyCeremony(const OrvPasskeySignIn::Outcome& outcome,
                                            const OrvPasskey::Challenge& challenge) {
    // The ceremony is done with: it goes once this call has returned to it.
    context_.mainThread->post([ceremony = std::shared_ptr<OrvPasskeySignIn>(std::move(passkeyCeremony_))] {});
    stopWatchingPasskeyAnchor();
    if (const auto* failed = std::get_if<OrvPasskeySignIn::Failed>(&outcome)) {
        logger_.error("passkey ceremony failed: %{public}s", failed->message);
        return finishWith(failed->message);
    }
    if (std::holds_alternative<OrvPasskeySignIn::Cancelled>(outcome)) return finishWith({});
    publish(status_, std::string(signingIn));
    // Failed and Cancelled have returned above, so the outcome holds the assertion that std::get
    // takes.
    background([auth = context_.auth, challenge, assertion = std::get<OrvPasskey::Assertion>(outcome)] {
        return auth->signIn(challenge, assertion);
    },
               [this](OrvOutcome<OrvAuth::Session> signedIn) {
                   finishWith(signedIn.ok() ? std::string() : errorText(signedIn.error()));
               });
}

// Covers both phases: while the challenge is being fetched there is no ceremony and the new
// attempt number does the work; later the ceremony itself is cancelled.
void OrvAccountModel::passkeyAnchorClosed() {
    stopWatchingPasskeyAnchor();
    ++passkeyAttempt_;  // a challenge still being fetched is dropped when it comes
    if (passkeyCeremony_) passkeyCeremony_->cancel();
    // Reset before finishWith(), so that observers told of busy being false also find no ceremony
    // running and can start a new sign-in.
    passkeyCeremony_.reset();
    finishWith({});
    logger_.log("passkey sign-in abandoned: its window closed");
}

void OrvAccountModel::stopWatchingPasskeyAnchor() { passkeyAnchorObserver_.reset(); }
