#include "platform/WorkerPool.h"

#include "platform/Log.h"

namespace platform {

WorkerPool& WorkerPool::shared() {
    static auto* pool = new WorkerPool(4);  // never destroyed: work may be queued during exit
    return *pool;
}

WorkerPool::WorkerPool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void WorkerPool::async(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    ready_.notify_one();
}

void WorkerPool::run() {
    for (;;) {
        std::function<void()> next;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !work_.empty(); });
            if (work_.empty()) return;
            next = std::move(work_.front());
            work_.pop_front();
        }
        try {
            next();
        } catch (const std::exception& error) {
            Log::logger("queue").error("worker pool: work threw: %{public}s", error.what());
        } catch (...) {
            Log::logger("queue").error("worker pool: work threw");
        }
    }
}

}  // namespace platform
