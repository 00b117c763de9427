// Fakes and helpers for the local API tests: backends that record their calls, a settings source
// and a clock the tests drive, and a raw HTTP client for requests DomainConnection would never send.
#pragma once

#include "Common/Routes.h"
#include "Server/api/BackendDispatch.h"
#include "Server/api/DispatchBackend.h"
#include "Server/api/DispatchSettings.h"
#include "platform/SerialQueue.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace apitest {

using api::Bytes;

struct CallRecord {
    std::string endpoint;
    std::string parameterJson;
    std::string body;
    bool onQueue = false;
};

// What every fake backend shares: the queue, the call log and per-endpoint behaviours.
class FakeBackendCore {
public:
    explicit FakeBackendCore(const std::string& label) : queue_(label) {}

    // Runs before the fake answers `endpoint` (on the calling thread); may throw or block.
    void setBehaviour(const std::string& endpoint, std::function<void()> behaviour);
    // The bytes that output-data operations answer with.
    void setOutputBytes(Bytes bytes);
    void setOutputData(api::ReplyData data);

    std::vector<CallRecord> calls() const;
    std::size_t callCount(const std::string& endpoint) const;
    // Waits (up to `timeout`) until `endpoint` has been called `count` times.
    bool waitForCalls(const std::string& endpoint, std::size_t count, std::chrono::milliseconds timeout) const;

protected:
    template <class P>
    void record(const P& parameter, const Bytes& body) {
        std::function<void()> behaviour;
        {
            std::lock_guard guard(mutex_);
            calls_.push_back({std::string(P::endpoint), json::encode(parameter), body, queue_.isCurrent()});
            auto it = behaviours_.find(std::string(P::endpoint));
            if (it != behaviours_.end()) behaviour = it->second;
        }
        changed_.notify_all();
        if (behaviour) behaviour();
    }
    api::ReplyData outputBytes() const {
        std::lock_guard guard(mutex_);
        return outputBytes_;
    }

    platform::SerialQueue queue_;
    mutable std::mutex mutex_;  // guards calls_, behaviours_, outputBytes_
    mutable std::condition_variable changed_;
    std::vector<CallRecord> calls_;
    std::map<std::string, std::function<void()>> behaviours_;
    api::ReplyData outputBytes_;
};

class FakeAccountBackend final : public api::DispatchBackend, public FakeBackendCore {
public:
    FakeAccountBackend() : FakeBackendCore("account backend") {}

    std::string displayName() const override { return "accounts"; }
    DomainService::CodingScope::Info codingInfo() const override { return {}; }
    platform::SerialQueue& queue() override { return queue_; }
    void checkForDomainApproval(const api::HeaderMap&, const std::string&) override {}

    // What ListAccount answers.
    void setAccounts(std::vector<AccountService::Account> accounts) {
        std::lock_guard guard(mutex_);
        accounts_ = std::move(accounts);
    }

    template <class P>
    typename P::Return plain(const P& parameter) {
        record(parameter, {});
        typename P::Return value{};
        if constexpr (std::is_same_v<P, AccountService::ListAccountParameter>) {
            std::lock_guard guard(mutex_);
            value.accounts = accounts_;
        }
        return value;
    }

    // Registers every account operation (in the .cpp: instantiating them all is costly to compile).
    static void registerCalls(api::BackendCallRegistration& registration);

private:
    std::vector<AccountService::Account> accounts_;
};

// A domain backend answering every File Provider operation with an empty return record (and the
// configured bytes for the output-data operations). Approves only its secret.
class FakeDomainBackend final : public api::DispatchBackend, public FakeBackendCore {
public:
    FakeDomainBackend(std::string name, std::string secret, bool treeBuilder = false,
                      DomainService::CodingScope::Info coding = {DomainService::ItemIdentifier(1),
                                                                 DomainService::ItemIdentifier(2)})
        : FakeBackendCore("backend for " + name),
          name_(std::move(name)),
          secret_(std::move(secret)),
          treeBuilder_(treeBuilder),
          coding_(coding) {}

    std::string displayName() const override { return name_; }
    DomainService::CodingScope::Info codingInfo() const override { return coding_; }
    platform::SerialQueue& queue() override { return queue_; }
    bool hasTreeBuilder() const override { return treeBuilder_; }
    void checkForDomainApproval(const api::HeaderMap& headers, const std::string&) override {
        auto it = headers.find("x-authorization");
        if (it == headers.end() || it->second != secret_) throw CommonError::authenticationRequired();
    }

    template <class P>
    typename P::Return plain(const P& parameter) {
        record(parameter, {});
        return typename P::Return{};
    }
    template <class P>
    typename P::Return dataIn(const P& parameter, const Bytes& body) {
        record(parameter, body);
        return typename P::Return{};
    }
    template <class P>
    std::pair<typename P::Return, api::ReplyData> dataOut(const P& parameter) {
        record(parameter, {});
        return {typename P::Return{}, outputBytes()};
    }

    // Registers every File Provider operation (in the .cpp, like the account backend's).
    static void registerCalls(api::BackendCallRegistration& registration);

private:
    std::string name_;
    std::string secret_;
    bool treeBuilder_;
    DomainService::CodingScope::Info coding_;
};

// Settings the test changes at will; `bandwidthScript`, when set, answers outgoingBandwidth.
class FakeSettings final : public api::DispatchSettings {
public:
    double responseDelay() const override { return get(&State::delay); }
    float errorRate() const override { return get(&State::rate); }
    std::optional<SimulatedErrorType> errorType() const override { return get(&State::type); }
    std::vector<std::string> ignoreLoggingForEndpoints() const override { return get(&State::ignored); }
    std::optional<std::int64_t> outgoingBandwidth() const override {
        std::function<std::optional<std::int64_t>()> script;
        {
            std::lock_guard guard(mutex_);
            if (!state_.bandwidthScript) return state_.bandwidth;
            script = state_.bandwidthScript;
        }
        return script();
    }

    struct State {
        double delay = 0;
        float rate = 0;
        std::optional<SimulatedErrorType> type;
        std::vector<std::string> ignored;
        std::optional<std::int64_t> bandwidth;
        std::function<std::optional<std::int64_t>()> bandwidthScript;
    };
    void update(const std::function<void(State&)>& change) {
        std::lock_guard guard(mutex_);
        change(state_);
    }

private:
    template <class T>
    T get(T State::*member) const {
        std::lock_guard guard(mutex_);
        return state_.*member;
    }
    mutable std::mutex mutex_;
    State state_;
};

// Time that moves only when someone sleeps; every sleep is recorded.
class FakeClock final : public api::DispatchClock {
public:
    double now() override {
        std::lock_guard guard(mutex_);
        return now_;
    }
    void sleep(double seconds) override {
        std::function<void(double)> hook;
        {
            std::lock_guard guard(mutex_);
            sleeps_.push_back(seconds);
            if (seconds > 0) now_ += seconds;
            hook = onSleep_;
        }
        slept_.notify_all();
        if (hook) hook(seconds);
    }
    // Time that passes during each write (a slow client).
    void advance(double seconds) {
        std::lock_guard guard(mutex_);
        now_ += seconds;
    }
    std::vector<double> sleeps() const {
        std::lock_guard guard(mutex_);
        return sleeps_;
    }
    double total() const {
        std::lock_guard guard(mutex_);
        double sum = 0;
        for (double s : sleeps_) sum += s;
        return sum;
    }
    // Waits (up to `timeout`) until the sleeps add up to at least `seconds`.
    bool waitForTotal(double seconds, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return slept_.wait_for(lock, timeout, [&] {
            double sum = 0;
            for (double s : sleeps_) sum += s;
            return sum >= seconds - 1e-9;
        });
    }
    void onSleep(std::function<void(double)> hook) {
        std::lock_guard guard(mutex_);
        onSleep_ = std::move(hook);
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable slept_;
    double now_ = 1000;
    std::vector<double> sleeps_;
    std::function<void(double)> onSleep_;
};

// ---- raw HTTP -----------------------------------------------------------------------------

struct RawReply {
    int status = 0;
    std::string reason;
    std::multimap<std::string, std::string> headers;  // lower-cased names
    std::string body;

    bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// Sends `request` as is to 127.0.0.1:port and reads the reply until the server closes.
RawReply sendRaw(std::uint16_t port, const std::string& request);

// A request with the usual headers; `extraHeaders` lines end without CRLF.
std::string buildRequest(const std::string& method, const std::string& target, std::uint16_t port,
                         const std::vector<std::string>& extraHeaders, const std::string& body = {});

}  // namespace apitest
