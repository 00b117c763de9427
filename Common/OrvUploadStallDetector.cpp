/*
 * Compares each look with the sample held from earlier ones, so a stall is found only when observe
 * is called, by the caller's clock.
 */
#include "Common/OrvUploadStallDetector.h"

OrvUploadStallDetector::OrvUploadStallDetector(std::chrono::seconds threshold) : threshold_(threshold) {}

std::optional<OrvDriveSignal> OrvUploadStallDetector::observe(const Sample& sample, Time now) {
    // Either count alone keeps the watch going.
    if (sample.unfinished < 1 && sample.uploads < 1) {
        last_.reset();
        signalled_ = false;
        return std::nullopt;
    }
    if (!last_ || *last_ != sample) {
        last_ = sample;
        since_ = now;
        signalled_ = false;
        return std::nullopt;
    }
    // Cut to whole seconds: with a threshold of 600, 599.9 s counts as 599 and gives no signal.
    const auto stood = std::chrono::duration_cast<std::chrono::seconds>(now - since_);
    if (signalled_ || stood < threshold_) return std::nullopt;
    signalled_ = true;
    return OrvDriveSignal{"uploadStalled",
                          {{"unfinished", sample.unfinished},
                           {"confirmed", sample.confirmed},
                           {"uploads", sample.uploads},
                           {"completedUnits", sample.completedUnits},
                           {"seconds", stood.count()}}};
}
