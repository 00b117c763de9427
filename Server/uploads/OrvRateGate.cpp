/*
 * Keeps the end time of each hold under its account and route, and tells how much of it is left.
 * hold turns a Retry-After into an end time and keeps the later of that and the stored one;
 * remaining subtracts the clock and rounds up. Both work under one lock, and an ended entry stays
 * in the table.
 */
#include "Server/uploads/OrvRateGate.h"

#include <algorithm>
#include <cmath>

OrvRateGate::OrvRateGate(std::function<platform::WallTime()> now) : now_(std::move(now)) {}

OrvRateGate& OrvRateGate::shared() {
    static OrvRateGate gate([] { return platform::systemWallClock()->now(); });
    return gate;
}

std::string OrvRateGate::key(std::string_view account, std::string_view route) {
    std::string out(account);
    out += ' ';
    out += route;
    return out;
}

double OrvRateGate::holdSeconds(std::optional<std::int64_t> retryAfter) {
    // A Retry-After of 0 gives 2, 30 gives 31, and 1000 is cut to 300.
    if (!retryAfter) return 61;
    // In floating point: a Retry-After near the 64-bit limit must not overflow the + 1.
    return std::min(std::max(static_cast<double>(*retryAfter), 1.0) + 1.0, 300.0);
}

void OrvRateGate::hold(std::string_view account, std::string_view route, std::optional<std::int64_t> retryAfter) {
    const auto duration = std::chrono::duration_cast<platform::WallTime::duration>(
        std::chrono::duration<double>(holdSeconds(retryAfter)));
    std::lock_guard guard(lock_);
    const auto candidate = now_() + duration;
    auto [entry, inserted] = until_.try_emplace(key(account, route), candidate);
    if (!inserted && !(entry->second > candidate)) entry->second = candidate;
}

std::optional<std::int64_t> OrvRateGate::remaining(std::string_view account, std::string_view route) {
    std::lock_guard guard(lock_);
    auto entry = until_.find(key(account, route));
    if (entry == until_.end()) return std::nullopt;
    const double left = std::chrono::duration<double>(entry->second - now_()).count();
    // With 0.2 seconds left the answer is 1, so 0 is not returned.
    if (!(left > 0)) return std::nullopt;
    return static_cast<std::int64_t>(std::ceil(left));
}
