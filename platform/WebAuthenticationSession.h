#pragma once

// One browser sign-in at a time: the sign-in page opens in the user's browser, and the sign-in
// waits for the browser to hand back a callback address of this application's scheme (the
// "orvaledrive" desktop entry forwards it, and the owner passes it to deliver()).
//
// A callback is accepted only while a sign-in is pending, only once, and only with the expected
// scheme, host and path; anything else is dropped with a log line and never reaches the caller.
// A pending sign-in ends after its time-out; a new start cancels the pending one. The completion
// runs exactly once per start, on the session's own queue.

#include "platform/BrowserOpener.h"
#include "platform/Clock.h"
#include "platform/SerialQueue.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform {

// What a callback must be: scheme "orvaledrive", host "auth", path "/callback".
struct CallbackPattern {
    std::string scheme = "orvaledrive";
    std::string host = "auth";
    std::string path = "/callback";
};

class WebAuthenticationSession {
public:
    enum class Failure { cancelled, timedOut, couldNotOpen };

    struct Result {
        std::optional<std::string> callback;  // the accepted callback address
        std::optional<Failure> failure;
    };
    using Completion = std::function<void(const Result&)>;

    using Expected = CallbackPattern;

    static constexpr std::chrono::minutes defaultTimeout{10};

    explicit WebAuthenticationSession(std::shared_ptr<BrowserOpener> browser,
                                      std::shared_ptr<MonotonicClock> clock = systemMonotonicClock(),
                                      Duration timeout = defaultTimeout, Expected expected = {});
    ~WebAuthenticationSession();
    WebAuthenticationSession(const WebAuthenticationSession&) = delete;
    WebAuthenticationSession& operator=(const WebAuthenticationSession&) = delete;

    // Opens `url` (an http(s) address) and waits for the callback. A pending sign-in ends first,
    // as cancelled.
    void start(const std::string& url, Completion completion);
    // A callback address from outside; true when it completed the pending sign-in.
    bool deliver(const std::string& url);
    void cancel();
    bool isPending() const;

    // Whether `url` has the expected scheme, host and path (query and fragment are free).
    bool matches(const std::string& url) const;

private:
    void finish(std::uint64_t generation, Result result);

    std::shared_ptr<BrowserOpener> browser_;
    Duration timeout_;
    Expected expected_;
    SerialQueue queue_;  // runs the browser opener, time-outs and completions

    mutable std::mutex mutex_;  // guards the members below
    std::uint64_t generation_ = 0;
    Completion pending_;  // empty when no sign-in is pending
    WorkItem timeoutItem_;
};

}  // namespace platform
