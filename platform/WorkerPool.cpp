#include "platform/WorkerPool.h"

#include "platform/Log.h"

#include <algorithm>
#include <thread>

namespace platform {

WorkerPool& WorkerPool::shared() {
    static auto* pool = new WorkerPool(4, 64);  // never destroyed: work may be queued during exit
    return *pool;
}

WorkerPool::WorkerPool(std::size_t threads, std::size_t most, std::chrono::milliseconds idle)
    : least_(threads), most_(std::max({most, threads, std::size_t{1}})), idle_(idle) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < least_; ++i) startThreadLocked();
}

WorkerPool::~WorkerPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    ready_.notify_all();
    // Threads are detached: each one's last act is to count itself out under the lock.
    ended_.wait(lock, [this] { return threads_ == 0; });
}

void WorkerPool::startThreadLocked() {
    ++threads_;
    std::thread([this] { run(); }).detach();
}

void WorkerPool::async(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
    // Every thread may be blocked in earlier work: a waiting thread takes it, or a new one does.
    if (waiting_ < work_.size() && threads_ < most_ && !stopping_) startThreadLocked();
    ready_.notify_one();
}

std::size_t WorkerPool::threadCount() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

std::size_t WorkerPool::idleCount() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

void WorkerPool::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (work_.empty()) {
            if (stopping_) break;
            ++waiting_;
            const bool spare = threads_ > least_;
            bool woken = true;
            if (spare)
                woken = ready_.wait_for(lock, idle_, [this] { return stopping_ || !work_.empty(); });
            else
                ready_.wait(lock, [this] { return stopping_ || !work_.empty(); });
            --waiting_;
            if (!woken && threads_ > least_) break;  // a spare thread that found nothing to do
            continue;
        }
        auto next = std::move(work_.front());
        work_.pop_front();
        lock.unlock();
        try {
            next();
        } catch (const std::exception& error) {
            Log::logger("queue").error("worker pool: work threw: %{public}s", error.what());
        } catch (...) {
            Log::logger("queue").error("worker pool: work threw");
        }
        next = nullptr;  // the work's captures go before the lock is taken again
        lock.lock();
    }
    --threads_;
    ended_.notify_all();
}

}  // namespace platform
