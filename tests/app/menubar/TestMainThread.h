// The application's main thread as the tests run it: the test's own thread runs what is posted,
// when the test asks, and delayed work falls due on a manual clock that the test moves on
// (together with the models' wall clock).
#pragma once

#include "app/menubar/OrvMainThread.h"

#include "platform/Clock.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace menubartest {

class TestMainThread final : public OrvMainThread {
public:
    TestMainThread()
        : clock(std::make_shared<platform::ManualClock>()),
          wallClock(std::make_shared<platform::ManualWallClock>(
              platform::WallTime(std::chrono::seconds(1'700'000'000)))) {}

    void post(std::function<void()> work) override {
        {
            std::lock_guard guard(mutex_);
            posted_.push_back(std::move(work));
        }
        arrived_.notify_all();
    }

    // Runs what was posted (and what that posts) until nothing is left.
    void runPending() {
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard guard(mutex_);
                if (posted_.empty()) return;
                work = std::move(posted_.front());
                posted_.pop_front();
            }
            work();
        }
    }

    // Runs what is posted until `done` holds; false when it does not within `wait` of real time.
    // Between looks it waits for work to arrive, and looks again every few milliseconds for a
    // condition other threads change without posting.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            runPending();
            if (done()) return true;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return false;
            std::unique_lock lock(mutex_);
            arrived_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(5)),
                                [&] { return !posted_.empty(); });
        }
    }

    // Moves both clocks on by `by` and runs the delayed work that falls due on the way, in due
    // order, with what it posts.
    void advance(std::chrono::steady_clock::duration by) {
        const auto target = clock->now() + by;
        for (;;) {
            runPending();
            std::function<void()> work;
            {
                std::lock_guard guard(mutex_);
                if (delayed_.empty() || delayed_.begin()->first.first > target) break;
                const auto due = delayed_.begin()->first.first;
                work = std::move(delayed_.begin()->second);
                delayed_.erase(delayed_.begin());
                moveTo(due);
            }
            work();
        }
        std::lock_guard guard(mutex_);
        moveTo(target);
    }

    std::size_t delayedCount() const {
        std::lock_guard guard(mutex_);
        return delayed_.size();
    }

    std::shared_ptr<platform::ManualClock> clock;
    std::shared_ptr<platform::ManualWallClock> wallClock;

protected:
    void schedule(Duration delay, std::function<void()> work) override {
        std::lock_guard guard(mutex_);
        delayed_.emplace(std::make_pair(clock->now() + delay, next_++), std::move(work));
    }

private:
    // Caller holds mutex_.
    void moveTo(platform::MonoTime to) {
        const auto step = to - clock->now();
        if (step <= platform::Duration::zero()) return;
        clock->advance(step);
        wallClock->advance(std::chrono::duration_cast<std::chrono::system_clock::duration>(step));
    }

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::function<void()>> posted_;
    std::map<std::pair<platform::MonoTime, std::uint64_t>, std::function<void()>> delayed_;
    std::uint64_t next_ = 0;
};

}  // namespace menubartest
