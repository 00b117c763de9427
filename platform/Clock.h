#pragma once

// Injected clocks. Every time-out in the system reads one of these, so tests can drive time
// with ManualClock / ManualWallClock instead of sleeping.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace platform {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// Calendar time (timestamps in records and logs).
class WallClock {
public:
    virtual ~WallClock() = default;
    virtual WallTime now() const = 0;
};

// A handle that keeps a clock-advance listener registered; destroying it unregisters the listener
// and waits for a running call of it to finish.
class ClockSubscription {
public:
    ClockSubscription() = default;
    explicit ClockSubscription(std::function<void()> release) : release_(std::move(release)) {}
    ClockSubscription(ClockSubscription&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
    ClockSubscription& operator=(ClockSubscription&& other) noexcept {
        if (this != &other) {
            reset();
            release_ = std::exchange(other.release_, nullptr);
        }
        return *this;
    }
    ClockSubscription(const ClockSubscription&) = delete;
    ClockSubscription& operator=(const ClockSubscription&) = delete;
    ~ClockSubscription() { reset(); }
    void reset() {
        if (release_) std::exchange(release_, nullptr)();
    }

private:
    std::function<void()> release_;
};

// Elapsed time (deadlines, back-off, timers).
class MonotonicClock {
public:
    virtual ~MonotonicClock() = default;
    virtual MonoTime now() const = 0;
    // True when time only moves when someone advances it: waiters must not block on real time
    // but wait for an advance notification instead.
    virtual bool isManual() const { return false; }
    // Calls `listener` after every manual advance of the clock (never for the real clock).
    virtual ClockSubscription onAdvance(std::function<void()> listener) {
        (void)listener;
        return {};
    }
};

class SystemWallClock final : public WallClock {
public:
    WallTime now() const override { return std::chrono::system_clock::now(); }
};

class SystemMonotonicClock final : public MonotonicClock {
public:
    MonoTime now() const override { return std::chrono::steady_clock::now(); }
};

// Process-wide real clocks, for code that is given no clock.
std::shared_ptr<WallClock> systemWallClock();
std::shared_ptr<MonotonicClock> systemMonotonicClock();

// Test double of the monotonic clock: time stands still until advance(); every advance notifies the
// listeners synchronously (a SerialQueue listening moves the work that became due onto its queue
// before advance() returns).
class ManualClock final : public MonotonicClock {
public:
    ManualClock();
    explicit ManualClock(MonoTime start);

    MonoTime now() const override;
    bool isManual() const override { return true; }
    ClockSubscription onAdvance(std::function<void()> listener) override;

    void advance(Duration by);
    void advanceTo(MonoTime to);  // never moves backwards

private:
    void notify();

    mutable std::mutex timeMutex_;
    MonoTime now_;  // guarded by timeMutex_

    // Lock order: listenersMutex_ before any lock a listener takes (e.g. a queue's lock).
    std::recursive_mutex listenersMutex_;
    std::map<std::uint64_t, std::function<void()>> listeners_;  // guarded by listenersMutex_
    std::uint64_t nextListener_ = 1;                             // guarded by listenersMutex_
};

// Test double of the wall clock.
class ManualWallClock final : public WallClock {
public:
    ManualWallClock();
    explicit ManualWallClock(WallTime start);
    WallTime now() const override;
    void set(WallTime to);
    void advance(std::chrono::system_clock::duration by);

private:
    mutable std::mutex mutex_;
    WallTime now_;  // guarded by mutex_
};

}  // namespace platform
