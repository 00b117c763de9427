/*
 * Runs one browser sign-in at a time: start() stores the completion, arms a time-out and opens the
 * page on the queue; deliver(), cancel(), the time-out or a refused open then ends it. Each of
 * these passes the generation it belongs to into finish(), which takes the completion out under
 * the mutex, so the first one wins and later ones find nothing. Completions run on the queue with
 * the mutex released, so a completion may call start() again.
 */
#include "platform/WebAuthenticationSession.h"

#include "platform/AsciiText.h"
#include "platform/Log.h"

#include <cctype>

namespace platform {
namespace {

Logger& authLog() { return Log::logger("auth"); }

constexpr auto browserWait = std::chrono::seconds(10);

}  // namespace

WebAuthenticationSession::WebAuthenticationSession(std::shared_ptr<BrowserOpener> browser,
                                                   std::shared_ptr<MonotonicClock> clock, Duration timeout,
                                                   Expected expected)
    : browser_(browser ? std::move(browser) : std::make_shared<XdgOpenBrowser>()),
      timeout_(timeout),
      expected_(std::move(expected)),
      queue_("web authentication", std::move(clock)) {}

WebAuthenticationSession::~WebAuthenticationSession() {
    cancel();
    // The empty task waits for the closures queued before it, which use this, and for the
    // cancelled completion, before the members go away.
    queue_.sync([] {});
}

bool WebAuthenticationSession::matches(const std::string& url) const {
    const auto colon = url.find("://");
    if (colon == std::string::npos || asciiLowercased(url.substr(0, colon)) != expected_.scheme) return false;
    const std::string rest = url.substr(colon + 3);
    const auto end = rest.find_first_of("?#");
    const std::string target = rest.substr(0, end);
    const auto slash = target.find('/');
    if (slash == std::string::npos) return false;
    return asciiLowercased(target.substr(0, slash)) == expected_.host && target.substr(slash) == expected_.path;
}

void WebAuthenticationSession::start(const std::string& url, Completion completion) {
    std::uint64_t generation;
    Completion previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(pending_, std::move(completion));
        timeoutItem_.cancel();
        // A time-out or open failure left from an earlier start carries a smaller number, so
        // finish() ignores it.
        generation = ++generation_;
        timeoutItem_ = queue_.asyncAfter(timeout_, [this, generation] {
            authLog().error("browser sign-in timed out");
            finish(generation, {std::nullopt, Failure::timedOut});
        });
    }
    // The replaced completion no longer sits in pending_, so finish() cannot reach it; it is told
    // here.
    if (previous) queue_.async([previous] { previous({std::nullopt, Failure::cancelled}); });
    queue_.async([this, generation, url] {
        if (!BrowserOpener::isWebAddress(url) || browser_->open(url, browserWait) == BrowserOpener::Outcome::refused) {
            authLog().error("❌ the browser could not open the sign-in page");
            finish(generation, {std::nullopt, Failure::couldNotOpen});
        }
    });
}

bool WebAuthenticationSession::deliver(const std::string& url) {
    if (!matches(url)) {
        authLog().error("✋ dropped a callback that is not a sign-in callback");
        return false;
    }
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        if (!pending_) {
            authLog().error("✋ dropped a sign-in callback: no sign-in is waiting for one");
            return false;
        }
        generation = generation_;
    }
    finish(generation, {url, std::nullopt});
    return true;
}

void WebAuthenticationSession::cancel() {
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        if (!pending_) return;
        generation = generation_;
    }
    finish(generation, {std::nullopt, Failure::cancelled});
}

bool WebAuthenticationSession::isPending() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(pending_);
}

void WebAuthenticationSession::finish(std::uint64_t generation, Result result) {
    Completion completion;
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_ || !pending_) return;  // already finished, or a newer sign-in
        completion = std::exchange(pending_, nullptr);
        timeoutItem_.cancel();
    }
    queue_.async([completion, result] { completion(result); });
}

}  // namespace platform
