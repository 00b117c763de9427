// Where the settings models run their work: blocking calls into the engine and the file system on
// a background executor, their results back on the main thread. The application passes a worker
// pool and Qt's event loop; tests pass two queues they step by hand.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

struct OrvSettingsExecutors {
    using Executor = std::function<void(std::function<void()>)>;
    Executor background;
    Executor main;

    // The process's worker pool and the main thread's event loop.
    static OrvSettingsExecutors application();

    // Runs `work` in the background and hands its value, or what it threw, to `then` on the main
    // thread: `then(value, nullptr)` or `then(std::nullopt, error)`.
    template <class Work, class Then>
    void run(Work work, Then then) const {
        using T = std::invoke_result_t<Work&>;
        background([main = main, work = std::move(work), then = std::move(then)]() mutable {
            auto value = std::make_shared<std::optional<T>>();
            std::exception_ptr error;
            try {
                value->emplace(work());
            } catch (...) {
                error = std::current_exception();
            }
            main([value, error, then = std::move(then)]() mutable { then(std::move(*value), error); });
        });
    }
};
