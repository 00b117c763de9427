#include "platform/Sleeper.h"

#include <thread>

namespace platform {

void SystemSleeper::sleep(Duration duration) {
    if (duration > Duration::zero()) std::this_thread::sleep_for(duration);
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
