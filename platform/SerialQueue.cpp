/*
 * Runs queued functions one at a time on a thread owned by the queue. Immediate work goes to the
 * ready list; delayed work waits in a heap ordered by deadline until promoteDueLocked moves it to
 * ready. That happens in the loop, whenever work is queued, and when the clock reports an advance.
 * One mutex guards both containers and is released while work runs, so work may queue more. A
 * WorkItem shares its state with the queue, and an atomic phase decides whether cancelling or
 * running wins.
 */
#include "platform/SerialQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "platform/Log.h"

namespace platform {

// MARK: - WorkItem

struct WorkItem::State {
    // A phase moves from pending to running to finished, or from pending to cancelled, and never
    // back. Whoever moves it out of pending takes charge of fn.
    enum : int { pending, running, finished, cancelled };
    std::atomic<int> phase{pending};
    std::mutex fnMutex;
    std::function<void()> fn;  // guarded by fnMutex; dropped once run or cancelled
};

bool WorkItem::cancel() {
    if (!state_) return false;
    int expected = State::pending;
    // The exchange succeeds for one caller only. If the queue has already set running, or another
    // copy of the handle has cancelled, this returns false and leaves fn alone.
    if (!state_->phase.compare_exchange_strong(expected, State::cancelled)) return false;
    std::function<void()> dropped;
    {
        std::lock_guard lock(state_->fnMutex);
        dropped = std::move(state_->fn);
        state_->fn = nullptr;
    }
    return true;  // `dropped` (and what it captured) is released here, outside the lock
}

bool WorkItem::isCancelled() const { return state_ && state_->phase.load() == State::cancelled; }

bool WorkItem::hasStarted() const {
    if (!state_) return false;
    // Read once, so that both comparisons see the same phase even if the work ends in between.
    const int phase = state_->phase.load();
    return phase == State::running || phase == State::finished;
}

bool WorkItem::isFinished() const { return state_ && state_->phase.load() == State::finished; }

// MARK: - SerialQueue

namespace {
// Set by each queue thread for its own loop and null on other threads. It is compared, not
// dereferenced.
thread_local const SerialQueue::Impl* currentQueue = nullptr;

Logger& queueLog() { return Log::logger("queue"); }
}  // namespace

// The queue's state, shared between the SerialQueue object and its thread. Methods ending in
// Locked need mutex held.
struct SerialQueue::Impl {
    struct Delayed {
        MonoTime deadline;
        std::uint64_t sequence;  // keeps equal deadlines in the order they were queued
        std::shared_ptr<WorkItem::State> item;
    };
    struct Later {
        // priority_queue puts the largest element on top, so later compares as smaller by
        // answering true for the later deadline. Deadlines 5, 3, 3 queued with sequences 0, 1, 2
        // come out as 1, 2, 0.
        bool operator()(const Delayed& a, const Delayed& b) const {
            if (a.deadline != b.deadline) return a.deadline > b.deadline;
            return a.sequence > b.sequence;
        }
    };

    std::string label;
    std::shared_ptr<MonotonicClock> clock;

    mutable std::mutex mutex;
    std::condition_variable wake;                                      // signalled on every change
    std::deque<std::function<void()>> ready;                           // guarded by mutex
    std::priority_queue<Delayed, std::vector<Delayed>, Later> delayed;  // guarded by mutex
    std::uint64_t nextSequence = 0;                                    // guarded by mutex
    bool stopping = false;                                             // guarded by mutex

    static void runItem(const std::shared_ptr<WorkItem::State>& item, const std::string& label) {
        int expected = WorkItem::State::pending;
        // Work already moved to ready can still be cancelled until this point; the exchange then
        // fails and the entry does nothing.
        if (!item->phase.compare_exchange_strong(expected, WorkItem::State::running)) return;
        std::function<void()> fn;
        {
            std::lock_guard lock(item->fnMutex);
            fn = std::move(item->fn);
            item->fn = nullptr;
        }
        // Exceptions are caught inside, so the phase reaches finished even when the work throws.
        runGuarded(fn, label);
        item->phase.store(WorkItem::State::finished);
    }

    // An exception leaving the thread function would end the process, so it is logged here. Work
    // queued by sync() does not get this far with one, because its packaged_task stores the
    // exception for the waiting caller.
    static void runGuarded(const std::function<void()>& fn, const std::string& label) {
        if (!fn) return;
        try {
            fn();
        } catch (const std::exception& error) {
            queueLog().error("❌ uncaught error in work on queue \"%s\": %s", label, error.what());
        } catch (...) {
            queueLog().error("❌ uncaught non-standard exception in work on queue \"%s\"", label);
        }
    }

    // Moves the delayed work whose deadline has come onto the ready list, earliest first.
    void promoteDueLocked() {
        if (delayed.empty()) return;
        const MonoTime now = clock->now();
        while (!delayed.empty() && delayed.top().deadline <= now) {
            auto item = delayed.top().item;
            delayed.pop();
            // Cancelled items stay in the heap until their deadline comes, and are thrown away
            // here.
            if (item->phase.load() != WorkItem::State::pending) continue;  // cancelled meanwhile
            // Capturing this is enough: the entry lives inside this Impl, and the thread that runs
            // it holds a shared pointer to it.
            ready.emplace_back([item, this] { runItem(item, label); });
        }
    }

    // Body of the queue's thread. Due delayed work is promoted before each item is taken, and the
    // thread sleeps only when nothing is ready.
    void loop() {
        currentQueue = this;
        std::unique_lock lock(mutex);
        for (;;) {
            promoteDueLocked();
            if (!ready.empty()) {
                auto fn = std::move(ready.front());
                ready.pop_front();
                lock.unlock();
                runGuarded(fn, label);
                fn = nullptr;  // release captures before taking the lock again
                lock.lock();
                continue;
            }
            // Looked at only once ready is empty, so work accepted before the stop still runs,
            // along with delayed work that falls due while the list drains.
            if (stopping) break;
            // Time on a manual clock moves only through advances, whose callback promotes and
            // signals, so a timed wait would be pointless. Either wait may end early; the loop
            // then simply checks everything again.
            if (delayed.empty() || clock->isManual()) {
                wake.wait(lock);
            } else {
                // The real clock is the steady clock; wait for the earliest deadline.
                wake.wait_until(lock, delayed.top().deadline);
            }
        }
        // Delayed work that is not yet due is cancelled.
        while (!delayed.empty()) {
            auto item = delayed.top().item;
            delayed.pop();
            int expected = WorkItem::State::pending;
            // Fails for an item that cancel() has already stopped; that call drops the function
            // itself.
            if (item->phase.compare_exchange_strong(expected, WorkItem::State::cancelled)) {
                std::lock_guard fnLock(item->fnMutex);
                item->fn = nullptr;
            }
        }
        currentQueue = nullptr;
    }
};

SerialQueue::SerialQueue(std::string label, std::shared_ptr<MonotonicClock> clock) : impl_(std::make_shared<Impl>()) {
    impl_->label = std::move(label);
    // A null clock is replaced by the system clock, so the rest of the class uses clock without
    // checking it.
    impl_->clock = clock ? std::move(clock) : systemMonotonicClock();
    std::weak_ptr<Impl> weak = impl_;
    // The weak pointer keeps the clock's callback from holding the queue's state alive. Promoting
    // inside the callback puts due work in ready before the callback returns, ahead of anything
    // queued afterwards.
    subscription_ = impl_->clock->onAdvance([weak] {
        if (auto impl = weak.lock()) {
            std::lock_guard lock(impl->mutex);
            impl->promoteDueLocked();
            impl->wake.notify_all();
        }
    });
    // The thread holds the state, so it may outlive this object when destroyed from its own thread.
    thread_ = std::thread([impl = impl_] { impl->loop(); });
}

SerialQueue::~SerialQueue() {
    subscription_.reset();
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        impl_->wake.notify_all();
    }
    // A thread cannot join itself; std::thread reports that as an error. From another thread,
    // join() makes the destructor wait until the accepted work has run.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // destroyed by its own work: the thread drains and ends on its own
    } else {
        thread_.join();
    }
}

const std::string& SerialQueue::label() const { return impl_->label; }

const std::shared_ptr<MonotonicClock>& SerialQueue::clock() const { return impl_->clock; }

bool SerialQueue::isCurrent() const { return currentQueue == impl_.get(); }

void SerialQueue::refuseSyncFromOwnThread() const {
    if (isCurrent()) {
        throw std::logic_error("SerialQueue \"" + impl_->label +
                               "\": sync called on the queue's own thread (it would wait for itself forever)");
    }
}

bool SerialQueue::enqueue(std::function<void()> fn, bool sync) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) {
        // sync() reports the refusal by throwing, so only dropped async work is logged.
        if (!sync) queueLog().debug("work queued on stopping queue \"%s\" dropped", impl_->label);
        return false;
    }
    // If delayed work fell due while the thread was busy, it would otherwise still be in the heap
    // and run after fn, although its time came first.
    impl_->promoteDueLocked();  // work that is already due goes before work queued now
    impl_->ready.push_back(std::move(fn));
    impl_->wake.notify_all();
    return true;
}

bool SerialQueue::async(std::function<void()> fn) { return enqueue(std::move(fn), false); }

WorkItem SerialQueue::asyncAfter(Duration delay, std::function<void()> fn) {
    // A negative delay counts as zero, so the deadline is not before now.
    return asyncAt(impl_->clock->now() + (delay > Duration::zero() ? delay : Duration::zero()), std::move(fn));
}

WorkItem SerialQueue::asyncAt(MonoTime deadline, std::function<void()> fn) {
    auto state = std::make_shared<WorkItem::State>();
    state->fn = std::move(fn);
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) {
        // The caller still gets a usable handle, and isCancelled() on it answers true.
        state->phase.store(WorkItem::State::cancelled);
        state->fn = nullptr;
        queueLog().debug("delayed work on stopping queue \"%s\" dropped", impl_->label);
        return WorkItem(state);
    }
    impl_->delayed.push(Impl::Delayed{deadline, impl_->nextSequence++, state});
    // A deadline that has already passed goes to ready at once, behind the work waiting there.
    impl_->promoteDueLocked();
    impl_->wake.notify_all();
    return WorkItem(state);
}

std::size_t SerialQueue::pendingDelayedCount() const {
    std::lock_guard lock(impl_->mutex);
    // Work that has been promoted is no longer counted, even if it has not run yet.
    return impl_->delayed.size();
}

}  // namespace platform
