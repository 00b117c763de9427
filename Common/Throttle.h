// Coalescing of signals: after `start()`, all the signals of one time-out period lead to one run
// of the action, a time-out after the first of them, on the throttle's own context.
//
// The context is a ThrottleScheduler. By default each throttle owns a ThreadScheduler (one
// thread with a timer queue); tests pass a ManualScheduler and drive time with `advance`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

// Runs work after a delay, one piece at a time, in due order (equal due times in the order
// they were scheduled).
class ThrottleScheduler {
public:
    using Duration = std::chrono::steady_clock::duration;
    virtual ~ThrottleScheduler() = default;
    virtual void scheduleAfter(Duration delay, std::function<void()> work) = 0;
};

// A scheduler with its own thread. Work still waiting when it is destroyed is dropped; work
// already running finishes first.
class ThreadScheduler final : public ThrottleScheduler {
public:
    ThreadScheduler();
    ~ThreadScheduler() override;
    ThreadScheduler(const ThreadScheduler&) = delete;
    ThreadScheduler& operator=(const ThreadScheduler&) = delete;

    void scheduleAfter(Duration delay, std::function<void()> work) override;

private:
    struct Item {
        std::chrono::steady_clock::time_point due;
        std::uint64_t sequence;
        std::function<void()> work;
        bool operator>(const Item& other) const {
            return due != other.due ? due > other.due : sequence > other.sequence;
        }
    };
    // Shared with the thread, so the thread may outlive the scheduler when the scheduler is
    // destroyed by its own work.
    struct Core {
        std::mutex mutex;  // guards queue, sequence, stopping
        std::condition_variable wake;
        std::priority_queue<Item, std::vector<Item>, std::greater<>> queue;
        std::uint64_t sequence = 0;
        bool stopping = false;
    };
    static void run(const std::shared_ptr<Core>& core);

    std::shared_ptr<Core> core_;
    std::thread thread_;
};

// A scheduler on a virtual clock: nothing runs until `advance` moves the clock past the due
// time; the work then runs on the thread that calls `advance`.
class ManualScheduler final : public ThrottleScheduler {
public:
    void scheduleAfter(Duration delay, std::function<void()> work) override;

    // Moves the clock forward by `by`, running every piece of work that falls due on the way
    // (including work scheduled by that work), in due order. Returns how many pieces ran. A
    // negative `by` moves nothing.
    std::size_t advance(Duration by);
    Duration now() const;
    std::size_t pending() const;

private:
    struct Item {
        Duration due;
        std::uint64_t sequence;
        std::function<void()> work;
    };
    mutable std::mutex mutex_;  // guards now_, sequence_, items_
    Duration now_{0};
    std::uint64_t sequence_ = 0;
    std::vector<Item> items_;
};

class Throttle {
public:
    using Duration = std::chrono::steady_clock::duration;

    // Without a scheduler the throttle makes its own ThreadScheduler.
    explicit Throttle(Duration timeout, std::function<void()> action = {},
                      std::shared_ptr<ThrottleScheduler> scheduler = nullptr);
    // A run that has not begun is dropped.
    ~Throttle();
    Throttle(const Throttle&) = delete;
    Throttle& operator=(const Throttle&) = delete;

    void setAction(std::function<void()> action);
    // Signals that came before the start lead to one run a time-out after the start.
    void start();
    // Asks for a run; the signals until that run begins are served by it. A signal made while
    // the action runs leads to one more run.
    void signal();

private:
    struct State {
        std::mutex mutex;  // guards action, started, pending, alive
        std::function<void()> action;
        bool started = false;
        bool pending = false;
        bool alive = true;
    };
    static void fire(const std::shared_ptr<State>& state);
    void scheduleLocked();

    Duration timeout_;
    std::shared_ptr<State> state_;
    std::shared_ptr<ThrottleScheduler> scheduler_;
};
