// Watches the progress of uploads for a stall: while uploads are unfinished, the same sample of
// counts seen for the threshold's length (600 s in the application) is a stall, answered with one
// signal. A change of any count starts the watch again, and so does a time with nothing unfinished;
// a stall that goes on is not signalled again.
#pragma once

#include "Common/OrvCrashReporting.h"

#include <chrono>
#include <cstdint>
#include <optional>

class OrvUploadStallDetector {
public:
    using Time = std::chrono::system_clock::time_point;

    // The counts of one look, in this order: the host's unfinished uploads, the uploads it saw
    // confirmed, the files the system still counts as uploading, and the units it reports done.
    struct Sample {
        std::int64_t unfinished = 0;
        std::int64_t confirmed = 0;
        std::int64_t uploads = 0;
        std::int64_t completedUnits = 0;
        friend bool operator==(const Sample&, const Sample&) = default;
    };

    explicit OrvUploadStallDetector(std::chrono::seconds threshold);

    // The signal "uploadStalled" (the four counts and the seconds the sample stood) when this
    // look finds a stall not signalled yet; none otherwise.
    std::optional<OrvDriveSignal> observe(const Sample& sample, Time now);

private:
    std::chrono::seconds threshold_;
    std::optional<Sample> last_;  // the sample watched, none while nothing is unfinished
    Time since_{};                // when it was first seen
    bool signalled_ = false;
};
