// The log lines of refused requests. Anyone on the machine can make the local API refuse without
// any credential, so these lines are bounded: a burst, then a steady rate. The first line written
// after some were left out is preceded by one that counts them, so the trail keeps its numbers.
// Values from requests that go into such lines are clipped to a few KiB.
#pragma once

#include "platform/Clock.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace platform {
class Logger;
}

namespace api {

class RefusalLog {
public:
    static constexpr double defaultLinesPerSecond = 10;
    static constexpr double defaultBurst = 100;

    explicit RefusalLog(std::shared_ptr<platform::MonotonicClock> clock = platform::systemMonotonicClock(),
                        double linesPerSecond = defaultLinesPerSecond, double burst = defaultBurst);

    // True when one more refusal line may be written to `logger` now; before saying so, writes the
    // count of the lines left out since the last one. False counts the line as left out.
    bool admit(platform::Logger& logger);

    // Lines left out so far and not yet reported.
    std::uint64_t omitted() const;

    // The process's refusal log (every local API server and backend share it).
    static RefusalLog& shared();

private:
    std::shared_ptr<platform::MonotonicClock> clock_;
    const double linesPerSecond_;
    const double burst_;
    mutable std::mutex mutex_;  // guards everything below
    double tokens_;
    platform::MonoTime refilled_;
    std::uint64_t omitted_ = 0;
};

// The most of a value from a request that goes into a log line.
inline constexpr std::size_t maxLoggedValueBytes = 4096;

// `text` as it goes into a log line: whole when short, else its first maxLoggedValueBytes bytes
// (whole characters) and the full length.
std::string clippedForLog(std::string_view text);

}  // namespace api
