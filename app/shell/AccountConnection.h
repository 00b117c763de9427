// The application's connection to the account routes of its in-process local API: the engine's
// DomainConnection, presenting the container's local client key, with calls that run on the
// application's worker pool and answer on the GUI thread.
//
// It is made once the engine's run made the key. Made without one (the run failed), every call
// answers the unreachable error ("couldn't connect to host"), as a connection to a server that
// does not listen would.
//
// Retries: a call made with shouldRetry is sent again twice, 250 ms apart on the executor's clock,
// when nothing answered at the address (unreachable); every other failure answers at once.
#pragma once

#include "Extension/DomainConnection.h"
#include "app/shell/UiExecutor.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {
class WorkerPool;
}

// The outcome of an asynchronous call: its reply, or the error it threw.
template <class T>
struct CallOutcome {
    std::optional<T> value;
    std::exception_ptr error;
    bool ok() const { return !error; }
};

class AccountConnection : public std::enable_shared_from_this<AccountConnection> {
public:
    static constexpr int retries = 2;
    static constexpr std::chrono::milliseconds retryDelay{250};

    // `connection`: none when the engine has no key to present (its run failed).
    static std::shared_ptr<AccountConnection> make(std::optional<DomainConnection> connection,
                                                   platform::WorkerPool& pool, std::shared_ptr<UiExecutor> executor);

    // The host of the defaults' "hostname" when it is a loopback address, else 127.0.0.1 (another
    // one is logged and ignored: the local client key never leaves the machine).
    static std::string loopbackHost(const std::optional<std::string>& hostname);

    // The unreachable error of a call that found nothing listening.
    static bool isUnreachable(const std::exception_ptr& error);
    // The error's text as the application shows and logs it.
    static std::string describe(const std::exception_ptr& error);

    // Sends `parameter` on the pool; `done` runs on the GUI thread with the reply or the error.
    template <JSONParameter P>
        requires(P::variant == RouteVariant::plain)
    void makeJSONCall(const P& parameter, bool shouldRetry, std::function<void(CallOutcome<typename P::Return>)> done) {
        using R = typename P::Return;
        auto reply = std::make_shared<std::optional<R>>();
        start([parameter, reply](const DomainConnection& c) { *reply = c.call(parameter); }, shouldRetry,
              [reply, done = std::move(done)](std::exception_ptr error) {
                  done(CallOutcome<R>{error ? std::nullopt : std::move(*reply), error});
              });
    }

    // Sends `parameter` on the calling thread and waits at most `timeout` for the reply. Throws.
    template <JSONParameter P>
        requires(P::variant == RouteVariant::plain)
    typename P::Return makeSynchronousJSONCall(const P& parameter, std::chrono::milliseconds timeout) const {
        auto connection = connectionOrThrow();
        connection.setTimeout(timeout);
        return connection.call(parameter);
    }

    const std::optional<DomainConnection>& connection() const { return connection_; }

private:
    AccountConnection(std::optional<DomainConnection> connection, platform::WorkerPool& pool,
                      std::shared_ptr<UiExecutor> executor);

    DomainConnection connectionOrThrow() const;
    void start(std::function<void(const DomainConnection&)> attempt, bool shouldRetry,
               std::function<void(std::exception_ptr)> finished);
    void attempt(std::shared_ptr<std::function<void(const DomainConnection&)>> call, int retriesLeft,
                 std::shared_ptr<std::function<void(std::exception_ptr)>> finished);

    std::optional<DomainConnection> connection_;
    platform::WorkerPool& pool_;
    std::shared_ptr<UiExecutor> executor_;
};
