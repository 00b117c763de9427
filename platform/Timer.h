#pragma once

// A one-shot or repeating timer whose handler runs on a SerialQueue.
//
// schedule() (re-)arms the timer, replacing an earlier schedule; cancel() disarms it. Called on the
// timer's queue, cancel() and schedule() guarantee that no firing of the old schedule runs afterwards;
// called from another thread, a firing already under way on the queue may still reach the handler. A repeating timer that falls behind (e.g. a manual clock jumping ahead) fires once
// and continues at the next interval boundary still in the future. Destroying the timer cancels it.
//
// All members are guarded by State::mutex (internal); the timer may be used from any thread.

#include <functional>
#include <memory>
#include <optional>

#include "platform/Clock.h"
#include "platform/SerialQueue.h"

namespace platform {

class Timer {
public:
    Timer(SerialQueue& queue, std::function<void()> handler);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Fires after `delay`, then every `repeatInterval` when one is given (must be positive).
    void schedule(Duration delay, std::optional<Duration> repeatInterval = std::nullopt);
    void cancel();
    bool isScheduled() const;
    std::optional<MonoTime> nextFireTime() const;

    struct State;

private:
    SerialQueue& queue_;
    std::shared_ptr<State> state_;
};

}  // namespace platform
