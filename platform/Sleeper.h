#pragma once

// Blocking waits of a calling thread (back-off before a retry, pacing), injected so tests can
// record the waits instead of sleeping through them.

#include "platform/Clock.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual void sleep(Duration duration) = 0;
    // Waits `duration` unless `cancelled` answers true first (its owner is stopping): false when it
    // did, before or during the wait. An empty `cancelled` never answers true. This default asks
    // before and after one sleep(); the real sleeper also asks during the wait, every
    // cancelPollInterval.
    virtual bool sleepUnlessCancelled(Duration duration, const std::function<bool()>& cancelled);

    static constexpr Duration cancelPollInterval = std::chrono::milliseconds(50);
};

class SystemSleeper final : public Sleeper {
public:
    void sleep(Duration duration) override;
    bool sleepUnlessCancelled(Duration duration, const std::function<bool()>& cancelled) override;
};

std::shared_ptr<Sleeper> systemSleeper();

// Test double: returns at once, records each wait and, when given a manual clock, moves it on by
// the wait, so code that reads the clock after sleeping sees the time pass. A cancellable wait is
// recorded whole unless `cancelled` answered true before it began.
class RecordingSleeper final : public Sleeper {
public:
    explicit RecordingSleeper(std::shared_ptr<ManualClock> clock = nullptr, std::shared_ptr<ManualWallClock> wallClock = nullptr)
        : clock_(std::move(clock)), wallClock_(std::move(wallClock)) {}
    void sleep(Duration duration) override;
    std::vector<Duration> sleeps() const;

private:
    std::shared_ptr<ManualClock> clock_;
    std::shared_ptr<ManualWallClock> wallClock_;
    mutable std::mutex mutex_;
    std::vector<Duration> sleeps_;  // guarded by mutex_
};

}  // namespace platform
