/*
 * Runs a handler on a serial queue after a delay, once or repeatedly. schedule() and cancel()
 * raise a generation number under the mutex, and each queued item carries the number it was armed
 * with, so fire() drops an item that a later call has overtaken. Items refer to the state weakly
 * and do nothing once it is gone.
 */
#include "platform/Timer.h"

#include <mutex>
#include <stdexcept>

namespace platform {

struct Timer::State {
    mutable std::mutex mutex;
    SerialQueue* queue = nullptr;
    std::function<void()> handler;     // set once
    std::uint64_t generation = 0;      // guarded by mutex; bumped by every schedule and cancel
    std::optional<Duration> interval;  // guarded by mutex
    std::optional<MonoTime> deadline;  // guarded by mutex; absent when not scheduled
    WorkItem item;                     // guarded by mutex

    // Arms the timer for `at`; mutex must be held.
    static void armLocked(const std::shared_ptr<State>& self, MonoTime at) {
        const std::uint64_t generation = self->generation;
        std::weak_ptr<State> weak = self;
        self->deadline = at;
        self->item = self->queue->asyncAt(at, [weak, generation] { fire(weak, generation); });
    }

    static void fire(const std::weak_ptr<State>& weak, std::uint64_t generation) {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex);
            if (self->generation != generation || !self->deadline) return;
            if (self->interval) {
                // Next boundary strictly after now, counted from the planned deadline (no drift).
                const MonoTime now = self->queue->clock()->now();
                MonoTime next = *self->deadline + *self->interval;
                if (next <= now) {
                    // Missed boundaries are skipped, not made up for in a burst. With a deadline
                    // of 100 ms, an interval of 10 and now at 135, next is 110, behind is 25 / 10
                    // + 1 = 3, and next becomes 140.
                    const auto behind = (now - next) / *self->interval + 1;
                    next += *self->interval * behind;
                }
                // Armed before the handler runs, so a cancel() or schedule() inside the handler
                // acts on the coming round.
                armLocked(self, next);
            } else {
                self->deadline.reset();
                self->item = WorkItem();
            }
        }
        // Called without the mutex, because the handler may call schedule() or cancel(), which
        // take it. `self` keeps the state alive if the Timer is destroyed meanwhile; cancel() does
        // not wait for a running handler.
        self->handler();
    }
};

Timer::Timer(SerialQueue& queue, std::function<void()> handler) : queue_(queue), state_(std::make_shared<State>()) {
    state_->queue = &queue_;
    state_->handler = std::move(handler);
}

Timer::~Timer() { cancel(); }

void Timer::schedule(Duration delay, std::optional<Duration> repeatInterval) {
    // Checked before any change, so a refused call leaves the current schedule in place. fire()
    // divides by the interval and relies on it being positive.
    if (repeatInterval && *repeatInterval <= Duration::zero()) {
        throw std::invalid_argument("Timer: the repeat interval must be positive");
    }
    std::lock_guard lock(state_->mutex);
    state_->item.cancel();
    ++state_->generation;
    state_->interval = repeatInterval;
    // A negative delay counts as zero.
    State::armLocked(state_, queue_.clock()->now() + (delay > Duration::zero() ? delay : Duration::zero()));
}

void Timer::cancel() {
    std::lock_guard lock(state_->mutex);
    state_->item.cancel();
    ++state_->generation;
    state_->deadline.reset();
    state_->interval.reset();
    state_->item = WorkItem();
}

bool Timer::isScheduled() const {
    std::lock_guard lock(state_->mutex);
    return state_->deadline.has_value();
}

std::optional<MonoTime> Timer::nextFireTime() const {
    std::lock_guard lock(state_->mutex);
    return state_->deadline;
}

}  // namespace platform
