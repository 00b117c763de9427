#pragma once

// A small pool of threads for completions that must not run on the queue that produced them
// (results of asynchronous engine operations). Work runs in submission order per thread, in no
// particular order across threads; an exception thrown by work is logged and the pool goes on.
// The process's pool lives until the process ends.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

class WorkerPool {
public:
    // The process's pool: four threads.
    static WorkerPool& shared();

    explicit WorkerPool(std::size_t threads);
    // Runs the work already queued, then joins the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void async(std::function<void()> work);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> work_;  // guarded by mutex_
    bool stopping_ = false;                   // guarded by mutex_
    std::vector<std::thread> threads_;
};

}  // namespace platform
