#pragma once

// A pool of threads for completions that must not run on the queue that produced them (results
// of asynchronous engine operations), and for work that blocks. The pool is elastic: it keeps
// `threads` threads, and when work arrives while every thread is busy it starts another, up to
// `most`, so work never waits behind work that blocks (a network read, a wait on another queue)
// until `most` threads block at once. A thread beyond `threads` ends after `idle` without work.
// Work runs in submission order per thread, in no particular order across threads; an exception
// thrown by work is logged and the pool goes on. The process's pool lives until the process ends.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace platform {

class WorkerPool {
public:
    // The process's pool: four threads, up to 64 while work waits.
    static WorkerPool& shared();

    explicit WorkerPool(std::size_t threads, std::size_t most = 0,
                        std::chrono::milliseconds idle = std::chrono::seconds(10));
    // Runs the work already queued, then waits for every thread to end.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void async(std::function<void()> work);

    // Threads running now, and how many of them wait for work.
    std::size_t threadCount() const;
    std::size_t idleCount() const;

private:
    void startThreadLocked();
    void run();

    const std::size_t least_;
    const std::size_t most_;
    const std::chrono::milliseconds idle_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;   // work arrived, or the pool stops
    std::condition_variable ended_;   // a thread ended
    std::deque<std::function<void()>> work_;  // guarded by mutex_
    std::size_t threads_ = 0;                 // guarded by mutex_
    std::size_t waiting_ = 0;                 // guarded by mutex_: threads waiting for work
    bool stopping_ = false;                   // guarded by mutex_
};

}  // namespace platform
