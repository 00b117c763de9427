// Throttle: signals of one time-out period coalesce into one run on the throttle's context.
// Time is driven by a ManualScheduler; the one test of the real thread waits on a condition.
#include "Common/Throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

struct Fixture {
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
    int runs = 0;
    std::unique_ptr<Throttle> throttle = std::make_unique<Throttle>(500ms, [this] { ++runs; }, clock);
};

TEST(ThrottleTests, fiveSignalsIn100msCoalesceIntoOneRun) {
    Fixture f;
    f.throttle->start();
    for (int i = 0; i < 5; ++i) {
        f.throttle->signal();
        f.clock->advance(20ms);
    }
    EXPECT_EQ(f.runs, 0);  // 100 ms in: nothing yet
    f.clock->advance(399ms);
    EXPECT_EQ(f.runs, 0);  // 499 ms after the first signal
    f.clock->advance(1ms);
    EXPECT_EQ(f.runs, 1);
    f.clock->advance(10s);
    EXPECT_EQ(f.runs, 1);  // and only one
}

TEST(ThrottleTests, signalsAfterARunLeadToTheNextRun) {
    Fixture f;
    f.throttle->start();
    f.throttle->signal();
    f.clock->advance(500ms);
    f.throttle->signal();
    f.throttle->signal();
    f.clock->advance(500ms);
    EXPECT_EQ(f.runs, 2);
}

TEST(ThrottleTests, aSignalDuringTheRunIsNotLost) {
    auto clock = std::make_shared<ManualScheduler>();
    int runs = 0;
    Throttle* self = nullptr;
    Throttle throttle(
        100ms,
        [&] {
            if (++runs == 1) self->signal();
        },
        clock);
    self = &throttle;
    throttle.start();
    throttle.signal();
    clock->advance(100ms);
    EXPECT_EQ(runs, 1);
    clock->advance(100ms);
    EXPECT_EQ(runs, 2);
}

TEST(ThrottleTests, signalsBeforeTheStartRunOnceAfterIt) {
    Fixture f;
    f.throttle->signal();
    f.throttle->signal();
    f.clock->advance(1s);
    EXPECT_EQ(f.runs, 0);
    f.throttle->start();
    f.clock->advance(500ms);
    EXPECT_EQ(f.runs, 1);
}

TEST(ThrottleTests, noSignalNoRun) {
    Fixture f;
    f.throttle->start();
    f.clock->advance(1h);
    EXPECT_EQ(f.runs, 0);
    EXPECT_EQ(f.clock->pending(), 0u);
}

TEST(ThrottleTests, theActionSetLastIsTheOneThatRuns) {
    Fixture f;
    int other = 0;
    f.throttle->start();
    f.throttle->signal();
    f.throttle->setAction([&] { ++other; });
    f.clock->advance(500ms);
    EXPECT_EQ(f.runs, 0);
    EXPECT_EQ(other, 1);
}

TEST(ThrottleTests, aDestroyedThrottleDropsItsPendingRun) {
    Fixture f;
    f.throttle->start();
    f.throttle->signal();
    f.throttle.reset();
    EXPECT_EQ(f.clock->advance(1s), 1u);  // the scheduled work ran and did nothing
    EXPECT_EQ(f.runs, 0);
}

TEST(ThrottleTests, ownThreadRunsTheActionOffTheCallersThread) {
    std::mutex m;
    std::condition_variable cv;
    int runs = 0;
    std::thread::id ranOn;
    Throttle throttle(1ms, [&] {
        std::lock_guard lock(m);
        ++runs;
        ranOn = std::this_thread::get_id();
        cv.notify_all();
    });
    throttle.start();
    throttle.signal();
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return runs >= 1; }));
    EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST(ThrottleTests, manualSchedulerRunsWorkInDueOrder) {
    ManualScheduler s;
    std::vector<int> order;
    s.scheduleAfter(30ms, [&] { order.push_back(3); });
    s.scheduleAfter(10ms, [&] {
        order.push_back(1);
        s.scheduleAfter(5ms, [&] { order.push_back(2); });  // due at 15 ms, before 30 ms
    });
    s.scheduleAfter(30ms, [&] { order.push_back(4); });  // same due time: scheduling order
    EXPECT_EQ(s.advance(30ms), 4u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(s.now(), 30ms);

    // Virtual time never runs backwards: work due at 40 ms stays 10 ms away.
    s.scheduleAfter(10ms, [&] { order.push_back(5); });
    EXPECT_EQ(s.advance(-20ms), 0u);
    EXPECT_EQ(s.now(), 30ms);
    EXPECT_EQ(s.advance(9ms), 0u);
    EXPECT_EQ(s.advance(1ms), 1u);
}

}  // namespace
