// One passkey ceremony for a challenge the service issued: the authenticator is asked on a queue
// of its own (one request at a time, so a new ceremony never finds the key busy with an old one),
// the sheet over the anchor window shows while it waits, and exactly one outcome comes back on the
// main thread: the assertion, a message for the user, or cancelled. It knows nothing of the
// service; the account model fetches the challenge and signs in with the assertion.
//
// A second begin replaces the ceremony: the first one's key request is cancelled and its finish is
// never called. After cancel() no outcome is delivered.
//
// Main thread only.
#pragma once

#include "app/menubar/OrvMainThread.h"

#include "Server/session/OrvPasskey.h"

#include "platform/Passkeys.h"
#include "platform/SerialQueue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace platform {
class Logger;
}

// The sheet over the anchor window while the key waits: a touch prompt with Cancel (and a PIN
// field when the key asks for one, through the authenticator's PIN prompt). The window's toolkit
// implements it.
class OrvPasskeySheet {
public:
    virtual ~OrvPasskeySheet() = default;
    // Shows the prompt; `cancel` runs when the user cancels it.
    virtual void present(std::function<void()> cancel) = 0;
    virtual void dismiss() = 0;
};

class OrvPasskeySignIn {
public:
    struct Failed {
        std::string message;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct Cancelled {
        friend bool operator==(const Cancelled&, const Cancelled&) = default;
    };
    using Outcome = std::variant<OrvPasskey::Assertion, Failed, Cancelled>;
    using Finish = std::function<void(const Outcome&)>;

    // `sheet` may be none (nothing is shown); `keyQueue` runs the authenticator's requests.
    OrvPasskeySignIn(std::shared_ptr<OrvPasskeySheet> sheet, std::shared_ptr<platform::Passkeys> passkeys,
                     std::shared_ptr<OrvMainThread> mainThread, std::shared_ptr<platform::SerialQueue> keyQueue);
    ~OrvPasskeySignIn();
    OrvPasskeySignIn(const OrvPasskeySignIn&) = delete;
    OrvPasskeySignIn& operator=(const OrvPasskeySignIn&) = delete;

    void begin(const OrvPasskey::Challenge& challenge, Finish finish);
    // Abandons the ceremony without an outcome; its key request is cancelled.
    void cancel();
    // Delivers `outcome` to the ceremony's finish, once; later outcomes are dropped.
    void complete(const Outcome& outcome);
    bool running() const { return static_cast<bool>(finish_); }

    // The outcome of what the authenticator answered or threw (the log line of a failure that is
    // not the user's cancel included).
    static Outcome outcomeOf(const platform::Passkeys::Assertion& answer);
    static Outcome outcomeOf(const platform::Passkeys::Error& error, platform::Logger& log);

private:
    // What one ceremony shares with its request on the key queue.
    struct Request {
        std::mutex lock;
        bool cancelled = false;  // guarded by lock
        bool started = false;    // guarded by lock: the authenticator was asked
        bool ended = false;      // guarded by lock
    };
    struct Life {
        OrvPasskeySignIn* controller;
    };

    void dropRequest();

    std::shared_ptr<OrvPasskeySheet> sheet_;
    std::shared_ptr<platform::Passkeys> passkeys_;
    std::shared_ptr<OrvMainThread> mainThread_;
    std::shared_ptr<platform::SerialQueue> keyQueue_;
    platform::Logger& logger_;
    std::shared_ptr<Life> life_;
    std::shared_ptr<Request> request_;  // the ceremony in flight
    Finish finish_;
};
