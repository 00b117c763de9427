#include "platform/ClockSemaphore.h"

#include <algorithm>

namespace platform {

ClockSemaphore::ClockSemaphore(std::shared_ptr<MonotonicClock> clock, std::int64_t count)
    : clock_(clock ? std::move(clock) : systemMonotonicClock()), count_(count) {}

void ClockSemaphore::signal() {
    {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    changed_.notify_one();
}

bool ClockSemaphore::waitUntil(MonoTime deadline, const std::function<bool()>& cancelled) {
    // A manual clock moves only when advanced: each advance wakes every waiter to look again.
    // The subscription is made and dropped without holding mutex_ (the clock calls its listeners
    // under its own lock, and the listener takes mutex_).
    ClockSubscription advances;
    if (clock_->isManual()) advances = clock_->onAdvance([this] {
        { std::lock_guard lock(mutex_); }
        changed_.notify_all();
    });

    std::unique_lock lock(mutex_);
    ++waiting_;
    bool taken = false;
    for (;;) {
        if (count_ > 0) {
            --count_;
            taken = true;
            break;
        }
        if (clock_->now() >= deadline) break;
        if (cancelled) {
            // Asked unlocked (it may take locks of its own); a signal meanwhile is seen next round.
            lock.unlock();
            const bool stop = cancelled();
            lock.lock();
            if (stop) break;
            if (count_ > 0) continue;
        }
        // `cancelled` is a question, not a signal: with one, no single wait is longer than the poll.
        if (clock_->isManual()) {
            if (cancelled) changed_.wait_for(lock, cancelPollInterval);
            else changed_.wait(lock);
        } else {
            auto left = deadline - clock_->now();
            if (cancelled) left = std::min<Duration>(left, cancelPollInterval);
            changed_.wait_until(lock, std::chrono::steady_clock::now() + left);
        }
    }
    --waiting_;
    lock.unlock();
    return taken;
}

std::int64_t ClockSemaphore::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

}  // namespace platform
