// The holds of the service's multipart-upload routes. When a route answers 429, or 503 with a
// usable Retry-After, the host stops calling that route for that account for a while: the
// multipart client asks the gate before every call and answers a held call itself, as a 429
// carrying the seconds left. One table serves the whole process, so a hold one upload set applies
// to every upload of the account. Nothing is persisted: a new process starts with no holds.
#pragma once

#include "platform/Clock.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class OrvRateGate {
public:
    // The clock is fixed at construction (the wall clock: holds end at a moment of calendar time).
    explicit OrvRateGate(std::function<platform::WallTime()> now);

    // The process's one table, made on first use, on the system's wall clock.
    static OrvRateGate& shared();

    // How long `route` of `account` is still held, in whole seconds rounded up; none when it is
    // not held (no entry, or its end passed).
    std::optional<std::int64_t> remaining(std::string_view account, std::string_view route);
    // Holds the route after a 429 (or a 503 with Retry-After): for `retryAfter` + 1 seconds (at
    // least 2, at most 300), 61 without a Retry-After. A hold is never shortened.
    void hold(std::string_view account, std::string_view route, std::optional<std::int64_t> retryAfter);

    // The hold that a Retry-After of `retryAfter` seconds gives (see hold).
    static double holdSeconds(std::optional<std::int64_t> retryAfter);

private:
    static std::string key(std::string_view account, std::string_view route);

    std::mutex lock_;                                   // guards until_ and the calls of now_
    std::map<std::string, platform::WallTime> until_;  // "<account> <route>" -> end of its hold
    const std::function<platform::WallTime()> now_;
};
