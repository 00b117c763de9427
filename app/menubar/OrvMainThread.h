// The thread the application's models and windows live on, as the models reach it: work posted
// from any thread runs there, in order, and work after a delay runs there unless it was cancelled
// first. The application's main thread is Qt's event loop; tests drive their own.
//
// Background work: `offMain` runs a blocking call on a worker pool and hands its result (or its
// exception) back to the main thread, where it is applied only while its owner still lives.
#pragma once

#include "platform/WorkerPool.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

class OrvMainThread {
public:
    using Duration = std::chrono::steady_clock::duration;

    // A piece of delayed work. cancel(), on the main thread, guarantees that it does not run.
    class Delayed {
    public:
        Delayed() = default;
        void cancel() {
            if (cancelled_) *cancelled_ = true;
        }
        explicit operator bool() const { return static_cast<bool>(cancelled_); }

    private:
        friend class OrvMainThread;
        explicit Delayed(std::shared_ptr<bool> cancelled) : cancelled_(std::move(cancelled)) {}
        std::shared_ptr<bool> cancelled_;  // read and written on the main thread only
    };

    virtual ~OrvMainThread() = default;

    // Runs `work` on the main thread after the work posted before it. Callable from any thread.
    virtual void post(std::function<void()> work) = 0;
    // Runs `work` on the main thread once `delay` has passed (on the main thread's clock).
    Delayed after(Duration delay, std::function<void()> work) {
        auto cancelled = std::make_shared<bool>(false);
        schedule(delay, [cancelled, work = std::move(work)] {
            if (!*cancelled) work();
        });
        return Delayed(std::move(cancelled));
    }

protected:
    virtual void schedule(Duration delay, std::function<void()> work) = 0;
};

// The value of a background call, or what it threw.
template <class T>
class OrvOutcome {
public:
    explicit OrvOutcome(T value) : value_(std::move(value)) {}
    explicit OrvOutcome(std::exception_ptr error) : value_(std::move(error)) {}
    bool ok() const { return std::holds_alternative<T>(value_); }
    const T& value() const { return std::get<T>(value_); }
    T& value() { return std::get<T>(value_); }
    const std::exception_ptr& error() const { return std::get<std::exception_ptr>(value_); }
    // The error's what(), or a fixed text for an error that is no std::exception.
    std::string errorText() const {
        try {
            std::rethrow_exception(error());
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
            return "unknown error";
        }
    }

private:
    std::variant<T, std::exception_ptr> value_;
};

// Runs `work` on `pool`; `then` gets its outcome on `main`, unless `owner` has gone by then.
template <class Work, class Then>
void offMain(platform::WorkerPool& pool, std::shared_ptr<OrvMainThread> main, std::weak_ptr<void> owner, Work work,
             Then then) {
    using T = std::invoke_result_t<Work&>;
    pool.async([main = std::move(main), owner = std::move(owner), work = std::move(work), then = std::move(then)]() mutable {
        std::optional<OrvOutcome<T>> outcome;
        try {
            outcome.emplace(work());
        } catch (...) {
            outcome.emplace(std::current_exception());
        }
        main->post([owner = std::move(owner), then = std::move(then), outcome = std::move(*outcome)]() mutable {
            if (owner.expired()) return;
            then(std::move(outcome));
        });
    });
}
