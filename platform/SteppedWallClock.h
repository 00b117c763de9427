#pragma once

// The system's wall clock moved on by a number of seconds that a file holds, read again whenever
// the file changes. A test that runs the engine as a process lets hours pass for it by writing
// the file, without waiting for them. Builds with test hooks give it to an engine whose
// environment names the file (stepClockVariable); other builds never make one.

#include "platform/Clock.h"

#include <filesystem>
#include <mutex>
#include <string_view>

namespace platform {

class SteppedWallClock final : public WallClock {
public:
    static constexpr std::string_view stepClockVariable = "ORVALE_TEST_CLOCK_STEP_FILE";

    explicit SteppedWallClock(std::filesystem::path file);
    // The system's time plus the file's whole seconds; a missing or unreadable file, or one that
    // does not hold a whole number, adds nothing.
    WallTime now() const override;

private:
    std::filesystem::path file_;
    mutable std::mutex mutex_;
    mutable std::filesystem::file_time_type seenWrite_{};  // guarded by mutex_
    mutable std::uintmax_t seenSize_ = 0;                  // guarded by mutex_
    mutable std::int64_t step_ = 0;                        // seconds; guarded by mutex_
};

}  // namespace platform
