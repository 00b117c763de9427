// synchronized: blocks on one object exclude each other; blocks on other objects do not.
#include "Common/Synchronized.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Holds a plain, non-atomic long, so a total in it comes out right only if the blocks that change
// it exclude each other.
struct Counter {
    long value = 0;
};

TEST(SynchronizedTests, blocksOnOneObjectExcludeEachOther) {
    // Each thread names the object its own way (reference, pointer, shared pointer): all three
    // must take the same lock.
    const auto counter = std::make_shared<Counter>();
    // Counts the threads now in the block. fetch_add returns the value from before the addition,
    // so anything but 0 means another thread was already inside, which is counted in overlaps.
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    auto block = [&] {
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        const long v = counter->value;
        // Giving up the processor between the read and the write widens the gap in which a second
        // thread could read the same v and lose an increment.
        std::this_thread::yield();
        counter->value = v + 1;
        inside.fetch_sub(1);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // t is copied because the loop goes on changing it. The rest can be captured by reference,
        // since the threads are joined before the test returns.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1500; ++i) {
                switch (t % 3) {
                    case 0: synchronized(*counter, block); break;
                    case 1: synchronized(counter.get(), block); break;
                    default: synchronized(counter, block); break;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    // 6 threads times 1500 rounds, with two threads for each way of naming the object.
    EXPECT_EQ(counter->value, 9000);
}

TEST(SynchronizedTests, objectAndPointerNameTheSameLock) {
    Counter counter;
    auto shared = std::make_shared<Counter>();
    std::mutex m;
    std::condition_variable cv;
    bool holding = false;
    bool release = false;
    std::atomic<bool> secondEntered{false};

    std::thread holder([&] {
        synchronized(&counter, [&] {
            std::unique_lock lock(m);
            holding = true;
            cv.notify_all();
            // Waiting gives up m but not the lock on counter, so the main thread can use m while
            // the holder stays inside its block.
            cv.wait(lock, [&] { return release; });
        });
    });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return holding; }));
    }
    // Another object is free while `counter` is held.
    EXPECT_EQ(synchronized(shared, [&] { return 5; }), 5);
    // The same object by reference waits for the holder.
    std::thread waiter([&] { synchronized(counter, [&] { secondEntered = true; }); });
    // release is still false, so the holder has not left its block and the waiter cannot have
    // entered if both forms take one lock.
    EXPECT_FALSE(secondEntered.load());
    {
        // The holder tests release under m, so setting it under m keeps the wake-up from falling
        // between its test and its sleep.
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    holder.join();
    waiter.join();
    EXPECT_TRUE(secondEntered.load());
}

// Both threads must be inside their blocks at the same moment. With one lock for both objects, the
// second could not enter while the first waits, and that wait would time out after 10 s.
TEST(SynchronizedTests, blocksOnOtherObjectsRunTogether) {
    Counter a, b;
    std::mutex m;
    std::condition_variable cv;
    bool aHeld = false;
    bool bEntered = false;
    std::thread first([&] {
        synchronized(a, [&] {
            std::unique_lock lock(m);
            aHeld = true;
            cv.notify_all();
            // Stays inside `a` until the other thread is inside `b`.
            EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return bEntered; }));
        });
    });
    std::thread second([&] {
        {
            // The scope gives m back before the block on b, which locks m again; std::mutex cannot
            // be locked twice by one thread.
            std::unique_lock lock(m);
            ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return aHeld; }));
        }
        synchronized(b, [&] {
            std::lock_guard lock(m);
            bEntered = true;
            cv.notify_all();
        });
    });
    first.join();
    second.join();
    EXPECT_TRUE(bEntered);
}

TEST(SynchronizedTests, returnsTheValueAndMayNest) {
    Counter c;
    // The inner block takes the lock its own thread already holds, so the lock has to be
    // reentrant. It returns 41, and the outer block adds 1.
    const int v = synchronized(c, [&] { return synchronized(&c, [] { return 41; }) + 1; });
    EXPECT_EQ(v, 42);
    std::string s = synchronized(c, [] { return std::string("moved"); });
    EXPECT_EQ(s, "moved");
}

TEST(SynchronizedTests, anExceptionReleasesTheLock) {
    Counter c;
    EXPECT_THROW(synchronized(c, []() -> int { throw std::runtime_error("x"); }), std::runtime_error);
    std::atomic<bool> entered{false};
    // A second thread is needed here: as the lock is reentrant, this thread could enter again even
    // if the exception had left it locked.
    std::thread t([&] { synchronized(c, [&] { entered = true; }); });
    t.join();
    EXPECT_TRUE(entered.load());
}

}  // namespace
