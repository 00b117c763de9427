/*
 * Limits log lines per kind and shortens quoted text; admit() counts under the mutex and returns
 * before write() formats the line, so logging happens outside the lock.
 */
#include "Server/feed/OrvFrameLog.h"

OrvFrameLog::OrvFrameLog(std::shared_ptr<platform::MonotonicClock> clock) : OrvFrameLog(std::move(clock), Limits{}) {}

OrvFrameLog::OrvFrameLog(std::shared_ptr<platform::MonotonicClock> clock, Limits limits)
    : clock_(std::move(clock)), limits_(limits) {}

OrvFrameLog& OrvFrameLog::shared() {
    static auto* log = new OrvFrameLog(platform::systemMonotonicClock());  // never destroyed: used during exit
    return *log;
}

std::string OrvFrameLog::quote(std::string_view text) {
    if (text.size() <= quoteLimit) return std::string(text);
    // The text is longer than the limit, so text[end] exists. A three-byte character at bytes 199
    // to 201 moves end from 200 to 199.
    std::size_t end = quoteLimit;
    // Back up to the start of the character the limit falls in (continuation bytes are 10xxxxxx).
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + "\u2026";
}

bool OrvFrameLog::admit(std::string_view kind, std::int64_t& leftOut) {
    const auto now = clock_->now();
    const auto window = std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(limits_.windowSeconds));
    std::lock_guard lock(mutex_);
    auto found = windows_.find(kind);
    if (found == windows_.end()) found = windows_.emplace(std::string(kind), Window{}).first;
    Window& current = found->second;
    if (!current.started || now - current.start >= window) {
        current.started = true;
        current.start = now;
        // leftOut outlives the window: with 10 lines allowed, 25 calls in one window write 10, and
        // the next admitted line reports 15.
        current.written = 0;
    }
    if (current.written >= limits_.lines) {
        ++current.leftOut;
        return false;
    }
    ++current.written;
    leftOut = current.leftOut;
    current.leftOut = 0;
    return true;
}
