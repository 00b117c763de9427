/*
 * Limits how many usage reads go out and counts deletions for their notices. take() tests the
 * block first, then a list of send times trimmed to the current window; block() only sets the time
 * that take() compares with. noteUnchecked() keeps a separate window and count for each kind. One
 * mutex guards the changing state, while the limits come from constant settings.
 */
#include "Server/changes/OrvUsageBudget.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace {

// Truncated toward zero and kept inside the signed 64-bit range (a NaN counts as 0).
std::int64_t truncated(double value) {
    if (!(value == value)) return 0;
    // Just below 2^63 (about 9.223e18), because converting a double outside the 64-bit range is
    // undefined behaviour.
    constexpr double top = 9.2e18;
    return static_cast<std::int64_t>(std::clamp(std::trunc(value), -top, top));
}

std::chrono::system_clock::duration secondsOf(std::int64_t seconds) { return std::chrono::seconds(seconds); }

}  // namespace

OrvUsageBudget::OrvUsageBudget(Settings settings, std::shared_ptr<platform::WallClock> clock)
    : settings(settings), clock_(clock ? std::move(clock) : platform::systemWallClock()) {}

std::int64_t OrvUsageBudget::allowance() const {
    const double a = static_cast<double>(settings.rateLimit.limit) * settings.budgetFraction;
    // The max prevents a division by zero. Standard settings give 5700 / 5 = 1140 and (1140 - 120)
    // * 0.25 = 255, so the route's own 120 * 0.8 = 96 decides.
    const std::int64_t share = settings.bearerLimit.limit / std::max<std::int64_t>(settings.macsPerIP, 1);
    const double b = static_cast<double>(share - settings.presignLimit.limit) * settings.ipShareFraction;
    return std::max<std::int64_t>(1, std::min(truncated(b), truncated(a)));
}

bool OrvUsageBudget::take() {
    const std::int64_t allowed = allowance();
    std::lock_guard guard(lock_);
    const auto now = clock_->now();
    if (blockedUntil_ && now < *blockedUntil_) return false;
    const auto window = secondsOf(settings.rateLimit.windowSeconds);
    // Trimming before the size test frees expired slots: with a 60 s window, a read sent at 0 s
    // stops counting at exactly 60 s.
    std::erase_if(sent_, [&](platform::WallTime at) { return now - at >= window; });
    if (static_cast<std::int64_t>(sent_.size()) >= allowed) return false;
    sent_.push_back(now);
    ++sends_;
    return true;
}

void OrvUsageBudget::block() {
    std::lock_guard guard(lock_);
    blockedUntil_ = clock_->now() + secondsOf(settings.rateLimit.blockSeconds);
}

OrvUncheckedDeletes OrvUsageBudget::noteUnchecked(OrvUncheckedDeletes::Kind kind) {
    std::lock_guard guard(lock_);
    const auto now = clock_->now();
    auto start = uncheckedStart_.find(kind);
    // The window is fixed at its first deletion: deletions at 0, 30 and 59 s count 1, 2 and 3, and
    // one at 60 s starts again at 1.
    if (start != uncheckedStart_.end() && now - start->second < secondsOf(settings.rateLimit.windowSeconds)) {
        ++uncheckedCount_[kind];
    } else {
        uncheckedStart_.insert_or_assign(kind, now);
        uncheckedCount_.insert_or_assign(kind, 1);
    }
    const auto began = uncheckedStart_.at(kind);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(began.time_since_epoch()).count();
    return OrvUncheckedDeletes{"usage-" + std::string(OrvUncheckedDeletes::rawValue(kind)) + ":" + std::to_string(millis),
                               uncheckedCount_.at(kind), kind};
}

std::int64_t OrvUsageBudget::sends() const {
    std::lock_guard guard(lock_);
    return sends_;
}

std::optional<platform::WallTime> OrvUsageBudget::blockedUntil() const {
    std::lock_guard guard(lock_);
    return blockedUntil_;
}
