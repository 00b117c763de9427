// The thread the account drive and the notices keep their state on (the application's UI
// thread), with delayed work measured on the executor's clock, so a test drives time by hand.
#pragma once

#include "platform/Clock.h"

#include <functional>
#include <memory>
#include <utility>

namespace platform {
class SerialQueue;
}

namespace accountdrive {

// A piece of delayed work. cancel() called on the executor's thread guarantees that the work
// never runs; copies share the same work.
class DelayedWork {
public:
    DelayedWork() = default;
    explicit DelayedWork(std::function<void()> cancel) : cancel_(std::make_shared<std::function<void()>>(std::move(cancel))) {}
    void cancel() {
        if (cancel_ && *cancel_) std::exchange(*cancel_, nullptr)();
    }
    explicit operator bool() const { return cancel_ && *cancel_; }

private:
    std::shared_ptr<std::function<void()>> cancel_;
};

class UiExecutor {
public:
    virtual ~UiExecutor() = default;
    // Runs `work` on the executor's thread, after the work posted before it.
    virtual void post(std::function<void()> work) = 0;
    // Runs `work` on the executor's thread once `delay` has passed on its clock.
    virtual DelayedWork postAfter(platform::Duration delay, std::function<void()> work) = 0;
    virtual platform::MonoTime now() const = 0;
};

// The executor of a program without a UI thread, and of tests: a serial queue on its clock.
class QueueExecutor final : public UiExecutor {
public:
    // `queue` must outlive the executor.
    explicit QueueExecutor(platform::SerialQueue& queue) : queue_(queue) {}
    void post(std::function<void()> work) override;
    DelayedWork postAfter(platform::Duration delay, std::function<void()> work) override;
    platform::MonoTime now() const override;

private:
    platform::SerialQueue& queue_;
};

}  // namespace accountdrive
