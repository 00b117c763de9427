/*
 * Blocks the calling thread for a time, with a way to give up early. The base class asks
 * `cancelled` around one sleep(), and RecordingSleeper keeps that version while only noting the
 * wait and advancing its clocks. SystemSleeper really sleeps, and cuts a cancellable wait into
 * slices.
 */
#include "platform/Sleeper.h"

#include <algorithm>
#include <thread>

namespace platform {

bool Sleeper::sleepUnlessCancelled(Duration duration, const std::function<bool()>& cancelled) {
    if (cancelled && cancelled()) return false;
    sleep(duration);
    return !(cancelled && cancelled());
}

void SystemSleeper::sleep(Duration duration) {
    if (duration > Duration::zero()) std::this_thread::sleep_for(duration);
}

bool SystemSleeper::sleepUnlessCancelled(Duration duration, const std::function<bool()>& cancelled) {
    if (!cancelled) {
        sleep(duration);
        return true;
    }
    // `cancelled` is a question, not a signal: the wait asks it between short slices.
    const auto deadline = std::chrono::steady_clock::now() + duration;
    for (;;) {
        // Asked before the time check, so a cancellation during the last slice still gives false.
        if (cancelled()) return false;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= Duration::zero()) return true;
        // The smaller value keeps the last slice from passing the deadline: 120 ms is waited as
        // 50, 50 and about 20 ms.
        std::this_thread::sleep_for(std::min<Duration>(left, cancelPollInterval));
    }
}

std::shared_ptr<Sleeper> systemSleeper() {
    static const std::shared_ptr<Sleeper> sleeper = std::make_shared<SystemSleeper>();
    return sleeper;
}

void RecordingSleeper::sleep(Duration duration) {
    {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(duration);
    }
    if (clock_) clock_->advance(duration);
    if (wallClock_) wallClock_->advance(std::chrono::duration_cast<std::chrono::system_clock::duration>(duration));
}

std::vector<Duration> RecordingSleeper::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

}  // namespace platform
