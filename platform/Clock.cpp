/*
 * Supplies the shared real clocks and the hand-driven ones. ManualClock changes its time under one
 * mutex and then calls its listeners under another, while ManualWallClock just stores a time that
 * now() reads back.
 */
#include "platform/Clock.h"

namespace platform {

std::shared_ptr<WallClock> systemWallClock() {
    // Built on first use; the language makes this initialisation thread-safe.
    static const auto clock = std::make_shared<SystemWallClock>();
    return clock;
}

std::shared_ptr<MonotonicClock> systemMonotonicClock() {
    static const auto clock = std::make_shared<SystemMonotonicClock>();
    return clock;
}

ManualClock::ManualClock() : ManualClock(MonoTime{} + std::chrono::hours(1)) {}

ManualClock::ManualClock(MonoTime start) : now_(start) {}

MonoTime ManualClock::now() const {
    std::lock_guard lock(timeMutex_);
    return now_;
}

ClockSubscription ManualClock::onAdvance(std::function<void()> listener) {
    std::uint64_t id;
    {
        std::lock_guard lock(listenersMutex_);
        id = nextListener_++;
        listeners_.emplace(id, std::move(listener));
    }
    // The release function captures this, so the clock must outlive the subscription.
    return ClockSubscription([this, id] {
        std::lock_guard lock(listenersMutex_);
        listeners_.erase(id);
    });
}

void ManualClock::advance(Duration by) {
    {
        // Released before notify(), because a listener that calls now() takes this mutex and would
        // deadlock if it were still held.
        std::lock_guard lock(timeMutex_);
        // A zero or negative step leaves the time alone but still notifies the listeners.
        if (by > Duration::zero()) now_ += by;
    }
    notify();
}

void ManualClock::advanceTo(MonoTime to) {
    {
        std::lock_guard lock(timeMutex_);
        if (to > now_) now_ = to;
    }
    notify();
}

void ManualClock::notify() {
    // Listeners are called under the listeners lock so that unsubscribing waits for a running call.
    std::lock_guard lock(listenersMutex_);
    for (auto& [id, listener] : listeners_) listener();
}

ManualWallClock::ManualWallClock() : ManualWallClock(WallTime{} + std::chrono::seconds(1'800'000'000)) {}

ManualWallClock::ManualWallClock(WallTime start) : now_(start) {}

WallTime ManualWallClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

// Unlike ManualClock::advanceTo(), this may move the time backwards.
void ManualWallClock::set(WallTime to) {
    std::lock_guard lock(mutex_);
    now_ = to;
}

void ManualWallClock::advance(std::chrono::system_clock::duration by) {
    std::lock_guard lock(mutex_);
    now_ += by;
}

}  // namespace platform
