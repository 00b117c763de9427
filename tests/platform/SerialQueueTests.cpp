/*
 * Exercises a queue that runs work one item at a time on its own thread, together with the manual
 * clock, the timers and the worker pool. Timed tests share a ManualClock with the queue: delayed
 * work becomes due only when the test advances the clock, and an empty sync then serves as a
 * barrier that returns once the due work has run. Hours of clock time therefore cost no waiting
 * and results can be compared exactly. Tests about blocking or overlapping work use latches and
 * promises instead, with most waits bounded by kDeadline.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "platform/Timer.h"
#include "platform/WorkerPool.h"
#include "tests/platform/TestFolder.h"

using namespace std::chrono_literals;
using platform::testing::kDeadline;

namespace platform {
namespace {

// Records what ran, in order; touched only on the queue under test, read after a sync barrier.
struct Trace {
    std::mutex mutex;
    std::vector<std::string> events;
    void add(std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    }
    // Returns a copy, so callers compare it without holding the lock.
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return events;
    }
};

TEST(SerialQueue, SyncReturnsValueFromTheQueueThread) {
    SerialQueue queue("test");
    EXPECT_FALSE(queue.isCurrent());
    // The value travels back from the queue's thread to the caller; -1 would mean the lambda ran
    // elsewhere.
    EXPECT_EQ(queue.sync([&] { return queue.isCurrent() ? 42 : -1; }), 42);
    // An exception in synchronous work reaches the caller. The explicit int return type is needed
    // because a lambda that only throws would deduce void.
    EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("inner"); }), std::runtime_error);
}

TEST(SerialQueue, SyncOntoItsOwnQueueIsRefusedNotDeadlocked) {
    SerialQueue queue("account backend");
    std::promise<std::string> outcome;
    // The nested sync has to start on the queue's thread, so it is wrapped in async work and its
    // outcome comes back through a promise.
    queue.async([&] {
        try {
            queue.sync([] { return 1; });
            outcome.set_value("ran");
        } catch (const std::logic_error& error) {
            outcome.set_value(error.what());
        }
    });
    auto future = outcome.get_future();
    // If sync blocked on its own thread, neither set_value would run and this wait would time out.
    ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready);
    const auto text = future.get();
    EXPECT_NE(text.find("account backend"), std::string::npos) << text;
    EXPECT_NE(text.find("own thread"), std::string::npos) << text;
}

TEST(SerialQueue, AsyncRunsInOrderAndSurvivesThrowingWork) {
    LogCapture capture;
    SerialQueue queue("ordered");
    Trace trace;
    for (int i = 0; i < 50; ++i) {
        queue.async([&trace, i] {
            // Asynchronous work has no caller to receive the exception, so the queue must catch
            // and log it and go on with item 11.
            if (i == 10) throw std::runtime_error("boom in item 10");
            trace.add(std::to_string(i));
        });
    }
    // Work runs in the order it was queued, so this returns only after all fifty items.
    queue.sync([] {});
    const auto events = trace.get();
    ASSERT_EQ(events.size(), 49u);
    // i walks the items and j the recorded events. They part at the gap: item 11 is expected at
    // index 10.
    for (int i = 0, j = 0; i < 50; ++i) {
        if (i == 10) continue;
        EXPECT_EQ(events[static_cast<std::size_t>(j++)], std::to_string(i));
    }
    EXPECT_TRUE(capture.contains(LogLevel::error, "boom in item 10"));
    EXPECT_TRUE(capture.contains("\"ordered\""));
}

TEST(SerialQueue, DelayedWorkRunsInDeadlineOrderDrivenByTheClock) {
    auto clock = std::make_shared<ManualClock>();
    SerialQueue queue("timed", clock);
    Trace trace;
    // Queued out of deadline order on purpose. The two 2s items share a deadline and must keep the
    // order in which they were added.
    queue.asyncAfter(3s, [&] { trace.add("3s"); });
    queue.asyncAfter(1s, [&] { trace.add("1s"); });
    queue.asyncAfter(2s, [&] { trace.add("2s-a"); });
    queue.asyncAfter(2s, [&] { trace.add("2s-b"); });
    queue.asyncAfter(-5s, [&] { trace.add("past"); });  // a negative delay means now

    queue.sync([] {});
    EXPECT_EQ(trace.get(), (std::vector<std::string>{"past"}));

    // One millisecond short of the first deadline, so nothing new may run.
    clock->advance(999ms);
    queue.sync([] {});
    EXPECT_EQ(trace.get(), (std::vector<std::string>{"past"}));

    clock->advance(1ms);
    // The 1s item was already due when this one was queued, so it goes first.
    queue.async([&] { trace.add("queued after advance"); });
    queue.sync([] {});
    EXPECT_EQ(trace.get(), (std::vector<std::string>{"past", "1s", "queued after advance"}));

    // The clock now stands at 6s, past the deadlines at 2s and 3s. One jump releases all three
    // items, still in deadline order.
    clock->advance(5s);
    queue.sync([] {});
    EXPECT_EQ(trace.get(), (std::vector<std::string>{"past", "1s", "queued after advance", "2s-a", "2s-b", "3s"}));
    EXPECT_EQ(queue.pendingDelayedCount(), 0u);
}

TEST(SerialQueue, CancelledWorkNeverRunsAndReleasesItsCaptures) {
    auto clock = std::make_shared<ManualClock>();
    SerialQueue queue("cancel", clock);
    Trace trace;
    auto captured = std::make_shared<int>(7);
    auto cancelled = queue.asyncAfter(1s, [&trace, captured] { trace.add("cancelled"); });
    auto kept = queue.asyncAfter(1s, [&] { trace.add("kept"); });
    // One reference is the local and the other sits in the queued closure.
    EXPECT_EQ(captured.use_count(), 2);

    EXPECT_TRUE(cancelled.cancel());
    EXPECT_FALSE(cancelled.cancel());  // only the first cancel stops it
    EXPECT_TRUE(cancelled.isCancelled());
    // Cancelling frees the closure at once, without waiting for the deadline, so whatever the work
    // captured is not kept alive until then.
    EXPECT_EQ(captured.use_count(), 1);

    clock->advance(10s);
    queue.sync([] {});
    EXPECT_EQ(trace.get(), (std::vector<std::string>{"kept"}));
    EXPECT_TRUE(kept.isFinished());
    EXPECT_FALSE(kept.cancel());  // too late: it ran
    EXPECT_FALSE(cancelled.hasStarted());
}

TEST(SerialQueue, CancelAfterTheWorkStartedReportsItCouldNotStopIt) {
    auto clock = std::make_shared<ManualClock>();
    SerialQueue queue("started", clock);
    // Tells the test that the item is running; the release promise then keeps it running.
    std::latch started(1);
    std::promise<void> release;
    auto releaseFuture = release.get_future().share();
    auto item = queue.asyncAfter(1s, [&, releaseFuture] {
        started.count_down();
        releaseFuture.wait();
    });
    clock->advance(1s);
    // A sync cannot serve as the barrier here: the item holds the queue until release is set, so
    // sync would not return.
    started.wait();
    EXPECT_TRUE(item.hasStarted());
    // Must return without waiting for the item, which cannot end before the release below.
    EXPECT_FALSE(item.cancel());
    release.set_value();
    queue.sync([] {});
    EXPECT_TRUE(item.isFinished());
}

TEST(SerialQueue, DestructionRunsQueuedWorkAndCancelsDelayedWork) {
    auto clock = std::make_shared<ManualClock>();
    Trace trace;
    // Lives outside the block so that its state can be read after the queue is gone.
    WorkItem delayed;
    {
        SerialQueue queue("closing", clock);
        std::promise<void> gate;
        auto gateFuture = gate.get_future().share();
        // Occupies the queue so that the five items pile up behind it until everything has been
        // submitted and the gate opens just before destruction.
        queue.async([gateFuture] { gateFuture.wait(); });
        for (int i = 0; i < 5; ++i) queue.async([&trace, i] { trace.add(std::to_string(i)); });
        delayed = queue.asyncAfter(1h, [&] { trace.add("delayed"); });
        gate.set_value();
    }
    EXPECT_EQ(trace.get(), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    EXPECT_TRUE(delayed.isCancelled());
    clock->advance(2h);  // no listener left; nothing may run
    EXPECT_EQ(trace.get().size(), 5u);
}

TEST(SerialQueue, MayBeDestroyedByItsOwnWork) {
    auto queue = std::make_unique<SerialQueue>("self-destroying");
    std::promise<bool> done;
    queue->async([&] {
        // Runs the destructor on the queue's own thread, which cannot join itself. The closure
        // must also outlive the queue, since the next line still reaches done through it.
        queue.reset();
        done.set_value(true);
    });
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(future.get());
}

TEST(SerialQueue, RealClockDelayedWorkRuns) {
    SerialQueue queue("real clock");
    std::promise<bool> ran;
    // No clock is passed, so the queue has to wake up by itself when the delay has passed.
    queue.asyncAfter(5ms, [&] { ran.set_value(queue.isCurrent()); });
    auto future = ran.get_future();
    ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(future.get());
}

TEST(ManualClock, NeverMovesBackwards) {
    ManualClock clock;
    const auto start = clock.now();
    // A target in the past and a negative step are both ignored, leaving the time at start.
    clock.advanceTo(start - 1s);
    clock.advance(-1s);
    EXPECT_EQ(clock.now(), start);
    clock.advanceTo(start + 2s);
    EXPECT_EQ(clock.now(), start + 2s);
}

// MARK: - Timer

struct TimerFixture : ::testing::Test {
    // Comes before queue because queue's initializer uses it; members are initialized in
    // declaration order.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    SerialQueue queue{"timer", clock};
    std::atomic<int> fired{0};

    // Moves the clock on by step and waits for the due work. Steps add up over a test, and the
    // result is the total number of firings so far, not those of this step.
    int firedAfter(Duration step) {
        clock->advance(step);
        queue.sync([] {});
        return fired.load();
    }
};

TEST_F(TimerFixture, OneShotFiresOnceAtItsDeadline) {
    Timer timer(queue, [&] { fired++; });
    timer.schedule(5s);
    EXPECT_TRUE(timer.isScheduled());
    EXPECT_EQ(firedAfter(4999ms), 0);
    EXPECT_EQ(firedAfter(1ms), 1);
    EXPECT_EQ(firedAfter(1h), 1);
    EXPECT_FALSE(timer.isScheduled());
}

TEST_F(TimerFixture, RepeatingTimerCoalescesMissedFiringsWithoutDrift) {
    const auto start = clock->now();
    Timer timer(queue, [&] { fired++; });
    timer.schedule(1s, 1s);
    EXPECT_EQ(firedAfter(1s), 1);
    EXPECT_EQ(firedAfter(1s), 2);
    EXPECT_EQ(firedAfter(10s), 3);  // twelve seconds in: one firing for the whole gap
    // The firings due at 3s to 12s collapse into one, and the next stays on the original
    // one-second grid: 13s after start, not one second after a late handler.
    EXPECT_EQ(timer.nextFireTime(), start + 13s);
    EXPECT_EQ(firedAfter(500ms), 3);
    EXPECT_EQ(firedAfter(500ms), 4);
    // A zero period would never move the next fire time forward, so it is rejected.
    EXPECT_THROW(timer.schedule(1s, 0s), std::invalid_argument);
}

TEST_F(TimerFixture, CancelAndRearmReplaceTheEarlierSchedule) {
    Timer timer(queue, [&] { fired++; });
    timer.schedule(1s);
    timer.cancel();
    EXPECT_FALSE(timer.isScheduled());
    EXPECT_EQ(firedAfter(2s), 0);

    timer.schedule(1s);
    clock->advance(500ms);
    // The clock is at 2.5s, so the new deadline is 4.5s. The check at 3.1s lies past the old
    // deadline of 3s and must still see no firing.
    timer.schedule(2s);  // re-armed: the first deadline no longer counts
    EXPECT_EQ(firedAfter(600ms), 0);
    EXPECT_EQ(firedAfter(1400ms), 1);
}

TEST_F(TimerFixture, RepeatingTimerCancelledFromItsHandlerStops) {
    // Declared first so that the handler can reach the timer through it; it is set before
    // schedule, hence before the handler can run.
    std::unique_ptr<Timer> timer;
    timer = std::make_unique<Timer>(queue, [&] {
        // Cancelling during a firing must also keep the timer from arming itself for the next
        // period.
        if (++fired == 2) timer->cancel();
    });
    timer->schedule(1s, 1s);
    EXPECT_EQ(firedAfter(1s), 1);
    EXPECT_EQ(firedAfter(1s), 2);
    EXPECT_EQ(firedAfter(5s), 2);
    EXPECT_FALSE(timer->isScheduled());
}

TEST_F(TimerFixture, DestroyedTimerNeverFires) {
    {
        Timer timer(queue, [&] { fired++; });
        timer.schedule(1s, 1s);
    }
    EXPECT_EQ(firedAfter(5s), 0);
}

// Work that blocks (here: on a latch) never holds up later work: the pool starts another thread,
// up to its bound, and the spare threads end once idle.
TEST(WorkerPool, WorkThatBlocksNeverHoldsUpLaterWorkUntilTheBound) {
    // Two threads are kept and six are the bound. Five blocked items and one that runs need
    // exactly six.
    WorkerPool pool(2, 6, 20ms);
    std::latch release(1);
    std::atomic<int> blocked = 0;
    for (int i = 0; i < 5; ++i)
        pool.async([&] {
            ++blocked;
            release.wait();
        });
    std::promise<void> ran;
    pool.async([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(pool.threadCount(), 6u);

    // At the bound, the next work waits for a thread.
    std::promise<void> waited;
    auto later = waited.get_future();
    // Five threads are still blocked, so only one of these six items finds a thread. The rest fill
    // the queue ahead of the last item.
    for (int i = 0; i < 6; ++i) pool.async([&] { release.wait(); });
    pool.async([&] { waited.set_value(); });
    EXPECT_EQ(later.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(pool.threadCount(), 6u);
    // Opens the latch for both batches; a latch stays open, so items that start later pass
    // straight through.
    release.count_down();
    EXPECT_EQ(later.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(blocked.load(), 5);

    // Idle, the spare threads end; the two kept ones stay.
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (pool.threadCount() > 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(pool.threadCount(), 2u);
}

TEST(WorkerPool, DestroyingThePoolRunsTheQueuedWorkFirst) {
    std::atomic<int> ran = 0;
    {
        // With a single thread held by the first item, the ten increments wait in the queue behind
        // it.
        WorkerPool pool(1, 1);
        std::latch release(1);
        pool.async([&] { release.wait(); });
        for (int i = 0; i < 10; ++i) pool.async([&] { ++ran; });
        release.count_down();
    }
    // Read after the pool's destructor has returned, so a count of 10 shows that it ran the queued
    // work rather than dropping it.
    EXPECT_EQ(ran.load(), 10);
}

}  // namespace
}  // namespace platform
