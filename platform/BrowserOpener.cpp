/*
 * Tests whether a string is a web address, and hands an address to an opener program whose exit
 * status becomes the outcome. open() starts the child, then sleeps until the reaping thread of
 * startProcess() delivers the status or the wait runs out.
 */
#include "platform/BrowserOpener.h"

#include "platform/AsciiText.h"
#include "platform/ChildProcess.h"
#include "platform/Log.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {

bool BrowserOpener::isWebAddress(const std::string& url) {
    auto startsWith = [&](std::string_view scheme) {
        if (url.size() <= scheme.size()) return false;
        for (std::size_t i = 0; i < scheme.size(); ++i)
            if (asciiLowercased(url[i]) != scheme[i]) return false;
        return true;
    };
    if (!startsWith("http://") && !startsWith("https://")) return false;
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and get refused as
    // control characters.
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

BrowserOpener::Outcome XdgOpenBrowser::open(const std::string& url, std::chrono::milliseconds wait) {
    std::vector<std::string> arguments = command_;
    arguments.push_back(url);
    struct Answer {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<int> status;  // guarded by mutex
    };
    // Shared with the callback, which may still run after open() has returned noAnswer and its
    // locals are gone.
    auto answer = std::make_shared<Answer>();
    // The child gets no descriptor, stream or blocked signal of the engine's (see startProcess):
    // an inherited listening socket or connection would keep the port taken and the reply open.
    std::string failure;
    const bool started = startProcess(
        arguments,
        [answer](int status) {
            std::lock_guard lock(answer->mutex);
            answer->status = status;
            answer->done.notify_all();
        },
        &failure);
    if (!started) {
        Log::logger("server").error("❌ cannot start %s: %s", arguments.front(), failure);
        return Outcome::refused;
    }
    std::unique_lock lock(answer->mutex);
    // The predicate also catches a child that ended before this wait began, whose notification
    // nobody heard.
    if (!answer->done.wait_for(lock, wait, [&] { return answer->status.has_value(); })) return Outcome::noAnswer;
    return *answer->status == 0 ? Outcome::opened : Outcome::refused;
}

}  // namespace platform
