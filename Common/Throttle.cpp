#include "Common/Throttle.h"

#include <algorithm>

// ---- ThreadScheduler ---------------------------------------------------------------------

ThreadScheduler::ThreadScheduler() : core_(std::make_shared<Core>()), thread_([core = core_] { run(core); }) {}

ThreadScheduler::~ThreadScheduler() {
    {
        std::lock_guard lock(core_->mutex);
        core_->stopping = true;
    }
    core_->wake.notify_all();
    // Destroyed from its own work (the last owner let go inside an action): the thread keeps the
    // core alive and ends after that work returns.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void ThreadScheduler::scheduleAfter(Duration delay, std::function<void()> work) {
    {
        std::lock_guard lock(core_->mutex);
        core_->queue.push(Item{std::chrono::steady_clock::now() + delay, core_->sequence++, std::move(work)});
    }
    core_->wake.notify_all();
}

void ThreadScheduler::run(const std::shared_ptr<Core>& core) {
    std::unique_lock lock(core->mutex);
    while (!core->stopping) {
        if (core->queue.empty()) {
            core->wake.wait(lock);
            continue;
        }
        const auto due = core->queue.top().due;
        if (std::chrono::steady_clock::now() < due) {
            core->wake.wait_until(lock, due);
            continue;
        }
        auto work = std::move(const_cast<Item&>(core->queue.top()).work);
        core->queue.pop();
        lock.unlock();
        work();
        work = nullptr;  // release what the work holds before taking the lock again
        lock.lock();
    }
}

// ---- ManualScheduler ---------------------------------------------------------------------

void ManualScheduler::scheduleAfter(Duration delay, std::function<void()> work) {
    std::lock_guard lock(mutex_);
    items_.push_back(Item{now_ + std::max(delay, Duration::zero()), sequence_++, std::move(work)});
}

std::size_t ManualScheduler::advance(Duration by) {
    std::unique_lock lock(mutex_);
    // Virtual time never runs backwards.
    const Duration target = now_ + std::max(by, Duration::zero());
    std::size_t ran = 0;
    for (;;) {
        auto next = std::min_element(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
            return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
        });
        if (next == items_.end() || next->due > target) break;
        now_ = std::max(now_, next->due);
        auto work = std::move(next->work);
        items_.erase(next);
        lock.unlock();
        work();
        ++ran;
        lock.lock();
    }
    now_ = target;
    return ran;
}

ManualScheduler::Duration ManualScheduler::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::size_t ManualScheduler::pending() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

// ---- Throttle ----------------------------------------------------------------------------

Throttle::Throttle(Duration timeout, std::function<void()> action, std::shared_ptr<ThrottleScheduler> scheduler)
    : timeout_(timeout),
      state_(std::make_shared<State>()),
      scheduler_(scheduler ? std::move(scheduler) : std::make_shared<ThreadScheduler>()) {
    state_->action = std::move(action);
}

Throttle::~Throttle() {
    std::lock_guard lock(state_->mutex);
    state_->alive = false;
}

void Throttle::setAction(std::function<void()> action) {
    std::lock_guard lock(state_->mutex);
    state_->action = std::move(action);
}

void Throttle::start() {
    std::lock_guard lock(state_->mutex);
    if (state_->started) return;
    state_->started = true;
    if (state_->pending) scheduleLocked();
}

void Throttle::signal() {
    std::lock_guard lock(state_->mutex);
    if (state_->pending) return;  // the coming run serves this signal too
    state_->pending = true;
    if (state_->started) scheduleLocked();
}

void Throttle::scheduleLocked() {
    // Only the state travels with the work, so a throttle destroyed before the run is safe.
    scheduler_->scheduleAfter(timeout_, [state = state_] { fire(state); });
}

void Throttle::fire(const std::shared_ptr<State>& state) {
    std::function<void()> action;
    {
        std::lock_guard lock(state->mutex);
        if (!state->alive) return;
        // Cleared before the run, so a signal during the run asks for the next one.
        state->pending = false;
        action = state->action;
    }
    if (action) action();
}
