/*
 * Runs account calls on a worker pool and hands each outcome back through the UI executor. The
 * header's makeJSONCall packs a typed call into a function; start wraps it for sharing, and
 * attempt runs it on the pool, then either posts the outcome or schedules itself again after a
 * delay. Failures travel as std::exception_ptr, which isUnreachable and describe open by
 * rethrowing. The object has to be owned by a shared_ptr, because attempt calls shared_from_this.
 */
#include "app/shell/AccountConnection.h"

#include "platform/Log.h"
#include "platform/WorkerPool.h"

#include <arpa/inet.h>

namespace {

platform::Logger& connectionLog() { return platform::Log::logger("app"); }

constexpr const char* unreachableText = "couldn't connect to host";

}  // namespace

AccountConnection::AccountConnection(std::optional<DomainConnection> connection, platform::WorkerPool& pool,
                                     std::shared_ptr<UiExecutor> executor)
    : connection_(std::move(connection)), pool_(pool), executor_(std::move(executor)) {}

std::shared_ptr<AccountConnection> AccountConnection::make(std::optional<DomainConnection> connection,
                                                           platform::WorkerPool& pool,
                                                           std::shared_ptr<UiExecutor> executor) {
    // The constructor is private and out of make_shared's reach, hence the plain new.
    return std::shared_ptr<AccountConnection>(new AccountConnection(std::move(connection), pool, std::move(executor)));
}

std::string AccountConnection::loopbackHost(const std::optional<std::string>& hostname) {
    static const std::string fallback = "127.0.0.1";
    if (!hostname || hostname->empty()) return fallback;
    if (*hostname == "localhost") return fallback;
    in_addr v4{};
    if (inet_pton(AF_INET, hostname->c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) return *hostname;
    in6_addr v6{};
    if (inet_pton(AF_INET6, hostname->c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6)) {
        // The local API listens on IPv4 only.
        return fallback;
    }
    connectionLog().error("❌ ignoring the defaults' hostname %{private}s: the local API is reached on loopback only",
                   *hostname);
    return fallback;
}

bool AccountConnection::isUnreachable(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const DomainConnection::Error& e) {
        return e.status() == 0 && e.reason() == DomainConnection::Error::Reason::unreachable;
    } catch (...) {
        return false;
    }
}

std::string AccountConnection::describe(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const CommonError& e) {
        // A CommonError may carry no message; its description stands in then.
        if (const auto* message = e.message()) return *message;
        return e.errorDescription();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

DomainConnection AccountConnection::connectionOrThrow() const {
    // Thrown inside attempt's try block, this counts as unreachable too: with shouldRetry, a call
    // without a connection fails three times, with two waits of 250 ms, before it is answered.
    if (!connection_) throw DomainConnection::Error(0, unreachableText, DomainConnection::Error::Reason::unreachable);
    return *connection_;
}

void AccountConnection::start(std::function<void(const DomainConnection&)> attemptCall, bool shouldRetry,
                              std::function<void(std::exception_ptr)> finished) {
    attempt(std::make_shared<std::function<void(const DomainConnection&)>>(std::move(attemptCall)),
            shouldRetry ? retries : 0, std::make_shared<std::function<void(std::exception_ptr)>>(std::move(finished)));
}

void AccountConnection::attempt(std::shared_ptr<std::function<void(const DomainConnection&)>> call, int retriesLeft,
                                std::shared_ptr<std::function<void(std::exception_ptr)>> finished) {
    auto self = shared_from_this();
    pool_.async([self, call, retriesLeft, finished] {
        std::exception_ptr error;
        try {
            (*call)(self->connectionOrThrow());
        } catch (...) {
            error = std::current_exception();
        }
        // retriesLeft goes 2, 1, 0, so a call runs at most three times; the last failure is posted
        // like any other.
        if (error && retriesLeft > 0 && isUnreachable(error)) {
            // The next try leaves the pool for the wait: the clock, not a sleeping thread, paces it.
            // The waiting try holds the connection weakly: the executor keeps it until it is due,
            // and a connection dropped meanwhile (its owner gone) has no one left to answer.
            std::weak_ptr<AccountConnection> weak = self;
            self->executor_->postAfter(retryDelay, [weak, call, retriesLeft, finished] {
                if (auto connection = weak.lock()) connection->attempt(call, retriesLeft - 1, finished);
            });
            // Without this return, finished would run now and once more after the retry.
            return;
        }
        self->executor_->post([finished, error] { (*finished)(error); });
    });
}
