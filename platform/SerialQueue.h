#pragma once

// A serial work queue: one thread runs the queue's work one item at a time, in order.
//
//  - async(fn) queues fn; an exception thrown by it is logged (category "queue") and the queue goes on.
//  - sync(fn) runs fn on the queue and returns its value (or rethrows its exception). Called on the
//    queue's own thread it throws std::logic_error instead of deadlocking.
//  - asyncAfter(delay, fn) / asyncAt(deadline, fn) queue fn once the queue's monotonic clock reaches the
//    deadline and return a WorkItem whose cancel() guarantees fn never runs unless it already started.
//    With a ManualClock the queue waits for clock advances instead of real time: every advance moves the
//    work that became due onto the queue before advance() returns, so `clock.advance(..); queue.sync([]{})`
//    observes it.
//  - Destruction stops accepting work, runs the work already queued and cancels delayed work that is not
//    yet due. It may happen on the queue's own thread (the thread then finishes on its own).

#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/Clock.h"

namespace platform {

// A handle on one piece of delayed work. Copies share the same work.
class WorkItem {
public:
    WorkItem() = default;

    // Prevents the work from running. True when this call stopped it; false when it had already
    // started, finished or been cancelled.
    bool cancel();
    bool isCancelled() const;
    bool hasStarted() const;  // started or finished
    bool isFinished() const;
    explicit operator bool() const { return static_cast<bool>(state_); }

    struct State;
    explicit WorkItem(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

class SerialQueue {
public:
    explicit SerialQueue(std::string label, std::shared_ptr<MonotonicClock> clock = systemMonotonicClock());
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const;
    const std::shared_ptr<MonotonicClock>& clock() const;

    // True when called from the queue's own thread.
    bool isCurrent() const;

    // Queues fn. Returns false (and drops fn) once the queue is shutting down.
    bool async(std::function<void()> fn);

    WorkItem asyncAfter(Duration delay, std::function<void()> fn);
    WorkItem asyncAt(MonoTime deadline, std::function<void()> fn);

    // Runs fn on the queue and waits for it. Throws std::logic_error on the queue's own thread or once the
    // queue is shutting down; rethrows what fn throws.
    template <class F>
    auto sync(F&& fn) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        refuseSyncFromOwnThread();
        std::packaged_task<R()> task(std::forward<F>(fn));
        auto future = task.get_future();
        auto shared = std::make_shared<std::packaged_task<R()>>(std::move(task));
        if (!enqueue([shared] { (*shared)(); }, /*sync=*/true)) {
            throw std::logic_error("SerialQueue \"" + label() + "\": sync after the queue stopped");
        }
        return future.get();
    }

    // Number of delayed items still waiting for their deadline (cancelled ones included until they
    // are due or the queue looks at them).
    std::size_t pendingDelayedCount() const;

    struct Impl;

private:
    void refuseSyncFromOwnThread() const;
    bool enqueue(std::function<void()> fn, bool sync);

    std::shared_ptr<Impl> impl_;
    ClockSubscription subscription_;
    std::thread thread_;
};

}  // namespace platform
