#pragma once

// A counting semaphore whose timed wait follows an injected monotonic clock: with the system
// clock the wait blocks until the deadline in real time; with a ManualClock it blocks until the
// clock has been advanced to the deadline, so tests drive time-outs without sleeping.
//
// All members are guarded by an internal mutex; the semaphore may be used from any thread.

#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/Clock.h"

namespace platform {

class ClockSemaphore {
public:
    explicit ClockSemaphore(std::shared_ptr<MonotonicClock> clock, std::int64_t count = 0);
    ClockSemaphore(const ClockSemaphore&) = delete;
    ClockSemaphore& operator=(const ClockSemaphore&) = delete;

    // Adds one to the count and wakes one waiter.
    void signal();
    // Takes one from the count, waiting until `deadline` of the clock for it to become positive.
    // False when the deadline passed first.
    // Also false, at once, when `cancelled` answers true (its owner is stopping): it is asked
    // before the wait and every cancelPollInterval of real time during it, without the lock held.
    bool waitUntil(MonoTime deadline, const std::function<bool()>& cancelled = nullptr);
    bool waitFor(Duration timeout, const std::function<bool()>& cancelled = nullptr) {
        return waitUntil(clock_->now() + timeout, cancelled);
    }

    static constexpr Duration cancelPollInterval = std::chrono::milliseconds(50);

    // Threads blocked in waitUntil right now (for tests that must know a waiter is waiting).
    std::int64_t waiting() const;

private:
    const std::shared_ptr<MonotonicClock> clock_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::int64_t count_;     // guarded by mutex_
    std::int64_t waiting_ = 0;  // guarded by mutex_
};

}  // namespace platform
