// The GUI thread as an executor: work posted from any thread runs there in order, and delayed
// work waits on an injected monotonic clock, so tests drive time with a platform::ManualClock
// instead of sleeping.
//
// The application's parts post their results here: blocking work (the local API, the domain
// registry, D-Bus calls) runs on a worker pool and hands its outcome back with post().
#pragma once

#include "platform/Clock.h"

#include <functional>
#include <memory>

class UiExecutor {
public:
    virtual ~UiExecutor() = default;

    // Runs `work` on the GUI thread after the work posted before it. Any thread.
    virtual void post(std::function<void()> work) = 0;
    // Runs `work` on the GUI thread once `delay` has passed on clock(). Any thread.
    virtual void postAfter(platform::Duration delay, std::function<void()> work) = 0;
    // Whether the calling thread is the GUI thread.
    virtual bool isUiThread() const = 0;
    virtual const std::shared_ptr<platform::MonotonicClock>& clock() const = 0;
};

// The executor of Qt's GUI thread (the thread of the QApplication, which must exist). With a
// manual clock, delayed work is posted when an advance of the clock makes it due; with the real
// one, a timer of the GUI thread runs it. Work still waiting when the application ends is dropped.
std::shared_ptr<UiExecutor> makeQtUiExecutor(std::shared_ptr<platform::MonotonicClock> clock);
