/*
 * A token bucket behind one mutex decides which refusals are logged: an admitted line spends a
 * token, elapsed time earns tokens up to the burst, and lines turned away are counted until the
 * next admitted one reports them.
 */
#include "Server/api/RefusalLog.h"

#include "platform/Log.h"

#include <algorithm>

namespace api {

RefusalLog::RefusalLog(std::shared_ptr<platform::MonotonicClock> clock, double linesPerSecond, double burst)
    : clock_(std::move(clock)),
      linesPerSecond_(linesPerSecond),
      burst_(burst),
      tokens_(burst),
      refilled_(clock_->now()) {}

bool RefusalLog::admit(platform::Logger& logger) {
    std::uint64_t left;
    {
        std::lock_guard guard(mutex_);
        const platform::MonoTime now = clock_->now();
        const double elapsed = std::chrono::duration<double>(now - refilled_).count();
        if (elapsed > 0) {
            tokens_ = std::min(burst_, tokens_ + elapsed * linesPerSecond_);
            refilled_ = now;
        }
        // Tokens are fractional: at 10 lines per second, 50 ms after running dry the bucket holds
        // 0.5 and the line is left out; after 150 ms it holds 1.5, so one passes and 0.5 stays.
        if (tokens_ < 1) {
            ++omitted_;
            return false;
        }
        tokens_ -= 1;
        left = std::exchange(omitted_, 0);
    }
    // Logged outside the lock, so a slow logger does not block other callers.
    if (left > 0) logger.error("⛔️ %llu refused requests were not logged", static_cast<unsigned long long>(left));
    return true;
}

std::uint64_t RefusalLog::omitted() const {
    std::lock_guard guard(mutex_);
    return omitted_;
}

RefusalLog& RefusalLog::shared() {
    static RefusalLog log;
    return log;
}

std::string clippedForLog(std::string_view text) {
    if (text.size() <= maxLoggedValueBytes) return std::string(text);
    // Backs up over UTF-8 continuation bytes so that the cut falls between characters.
    std::size_t end = maxLoggedValueBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + "… (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace api
