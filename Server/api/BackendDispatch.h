// The local API server: one HTTP route per registered backend operation on 127.0.0.1, the table of
// domain backends keyed by domain identifier, and the request pipeline every route runs (domain
// header, backend lookup, approval, arguments, debug hooks, the call on the backend's queue, JSON or
// raw-data reply, error replies).
//
// Concurrency: the server accepts on its own thread and serves each connection on a thread of its
// own, so a call that waits long on its backend never holds up the others. `lock_` guards
// `backends_` only; it is held for single table accesses and never while a backend call runs.
// Routes, the account backend and the options are fixed once the constructor returns.
#pragma once

#include "Common/CommonError.h"
#include "Server/api/BackendCallRegistration.h"
#include "Server/api/DispatchBackend.h"
#include "Server/api/DispatchSettings.h"
#include "Server/api/HttpMessage.h"
#include "Server/api/LocalHttpServer.h"
#include "Server/api/RefusalLog.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

namespace platform {
class Logger;
}

namespace api {

// Names the domain backend class whose operations the dispatcher registers.
template <class DomainB>
inline constexpr std::type_identity<DomainB> domainBackendType{};

class BackendDispatch final : public BackendCallRegistration {
public:
    using BackendTable = std::map<std::string, std::shared_ptr<DispatchBackend>>;

    struct Options {
        // The local client key: the value "x-authorization" must carry on account routes. When
        // empty, every account request is refused.
        std::string localClientKey;
        // Debug settings source; honoured only in builds with ORVALE_TEST_HOOKS.
        std::shared_ptr<const DispatchSettings> settings;
        // Time for the debug delay and bandwidth pacing; the real clock when not given.
        std::shared_ptr<DispatchClock> clock;
        // What a connection may cost the server.
        LocalHttpServer::Limits limits;
        // Where refusals are counted and logged at a bounded rate; the process's when not given.
        std::shared_ptr<RefusalLog> refusals;
        // A socket already listening, taken instead of binding the port.
        std::shared_ptr<LocalListener> listener;
        // Backends whose routes answer only the local client key (see KeyedBackend).
        std::vector<KeyedBackend> keyedBackends;
    };

    // Registers the account backend's operations, then the domain backend class's, then listens
    // on 127.0.0.1:`port` (the default port when none is given; 0 picks a free port), or on the
    // options' listener. Throws
    // LocalHttpServer::StartError when it cannot listen; nothing is left listening then.
    template <DispatchBackendType AccountB, DispatchBackendType DomainB>
    BackendDispatch(std::optional<std::uint16_t> port, std::shared_ptr<AccountB> accountBackend,
                    std::type_identity<DomainB>, Options options = {})
        : BackendDispatch(port, std::shared_ptr<DispatchBackend>(accountBackend), typeid(AccountB), std::move(options)) {
        AccountB::registerCalls(*this);
        DomainB::registerCalls(*this);
        for (const auto& keyed : options_.keyedBackends) keyed.registerCalls(*this);
        startListening();
    }

    ~BackendDispatch() override;
    BackendDispatch(const BackendDispatch&) = delete;
    BackendDispatch& operator=(const BackendDispatch&) = delete;

    std::uint16_t port() const { return port_; }
    const std::shared_ptr<DispatchBackend>& accountBackend() const { return accountBackend_; }

    // ---- the domain backend table (each access under the dispatcher lock) ----

    // Get: the backend stored for exactly this identifier (case-sensitive), or none.
    std::shared_ptr<DispatchBackend> operator[](const std::string& domain) const;
    template <class B>
    std::shared_ptr<B> backend(const std::string& domain) const {
        return std::dynamic_pointer_cast<B>((*this)[domain]);
    }
    // Set: stores `backend` under `domain`, replacing any entry; nullptr removes the entry.
    void setBackend(const std::string& domain, std::shared_ptr<DispatchBackend> backend);

    class BackendSlot {
    public:
        BackendSlot& operator=(std::shared_ptr<DispatchBackend> backend) {
            dispatch_.setBackend(domain_, std::move(backend));
            return *this;
        }
        operator std::shared_ptr<DispatchBackend>() const { return std::as_const(dispatch_)[domain_]; }

    private:
        friend class BackendDispatch;
        BackendSlot(BackendDispatch& dispatch, std::string domain) : dispatch_(dispatch), domain_(std::move(domain)) {}
        BackendDispatch& dispatch_;
        std::string domain_;
    };
    // dispatch["id"] = backend; std::shared_ptr<DispatchBackend> b = dispatch["id"];
    BackendSlot operator[](const std::string& domain) { return BackendSlot(*this, domain); }

    // A copy of the whole table, taken under the lock.
    BackendTable backends() const;
    // Drops every backend whose identifier is not in `keep`.
    void removeBackends(const std::vector<std::string>& keep);

    // Paths registered so far (never read by the server itself).
    const std::set<std::string>& alreadyRegistered() const { return alreadyRegistered_; }

    // Registers a route; a later one for the same method and path replaces the earlier.
    void registerRoute(HttpMethod method, const std::string& path, LocalHttpServer::Handler handler,
                       std::uint64_t maxBodyBytes = UINT64_MAX);

    // Stops listening and closes open connections. There is no restart. Answers how many calls
    // were still running after the server's stop grace (LocalHttpServer::stop): while any is, the
    // dispatcher and its backends must outlive them.
    std::size_t stop();

    // The embedded server's counts, for tests.
    LocalHttpServer::Stats serverStats() const { return server_.stats(); }

protected:
    void addBackendCall(BackendCall call) override;

private:
    BackendDispatch(std::optional<std::uint16_t> port, std::shared_ptr<DispatchBackend> accountBackend,
                    std::type_index accountBackendType, Options options);
    void startListening();

    // The backend of the call's type for `domain`: the account backend for account routes, a
    // keyed backend for its routes, the table's entry for domain routes. Takes the lock.
    std::shared_ptr<DispatchBackend> backendFor(const BackendCall& call, const std::string& domain) const;
    // Whether the call's routes answer only the local client key: the account's and keyed ones.
    bool needsLocalClientKey(const BackendCall& call) const;

    // The request pipeline of every backend route: a short sequence of the steps below, each of
    // which either hands on its result or ends the request with its reply.
    HttpReply handleRequest(HttpRequest& request, const BackendCall& call);
    HttpReply handleUnknownRoute(const HttpRequest& request);
    // Checks a request whose body has not been read yet: its host, its route, and for a known
    // route its domain, backend and approval. A reply refuses it.
    std::optional<HttpReply> checkHead(const HttpRequest& request);
    std::optional<HttpReply> checkHost(const HttpRequest& request) const;
    // Steps 1 to 3 of the pipeline: the backend that approved the request, or the refusal.
    std::variant<HttpReply, std::shared_ptr<DispatchBackend>> approvedBackend(const HttpRequest& request,
                                                                               const BackendCall& call);
    // Whether one more refusal line may be written now.
    bool logsRefusal() const { return refusals_->admit(logger_); }
    // The argument text of the first query item "arguments"; throws CommonError(invalidParameters).
    std::string arguments(const HttpRequest& request, const DispatchBackend& backend);
    // Debug hooks for backends without a tree builder: a simulated error reply, or none.
    std::optional<HttpReply> runDebugHooks(const HttpRequest& request, const DispatchBackend& backend);
    bool logsEndpoint(const std::string& path) const;

    // The steps of the pipeline after approval. A step's result, or the reply that ends the request.
    template <class T>
    using Step = std::variant<HttpReply, T>;
    struct Exchange;
    // Steps 4 and 5: the call's parameter, taken from the arguments and decoded.
    Step<std::unique_ptr<PreparedCall>> decodeCall(const HttpRequest& request, const BackendCall& call,
                                                   const Exchange& exchange);
    // Steps 6 and 10: the debug lines of the request and of its result.
    void logRequest(const Exchange& exchange, const PreparedCall& prepared, std::size_t bodyBytes);
    void logResult(const Exchange& exchange, const CallResult& result);
    // Steps 8 and 9: the backend call, and the reply to its failure.
    Step<CallResult> runCall(HttpRequest& request, const BackendCall& call, const Exchange& exchange,
                             PreparedCall& prepared);
    // Steps 11 and 12: the reply with raw data and the record in a header, or the record as JSON.
    HttpReply dataReply(const Exchange& exchange, CallResult result);
    HttpReply jsonReply(const Exchange& exchange, CallResult result);

    platform::Logger& logger_;
    LocalHttpServer server_;
    std::uint16_t port_;
    const std::shared_ptr<DispatchBackend> accountBackend_;
    const std::type_index accountBackendType_;
    const Options options_;
    std::set<std::string> alreadyRegistered_;  // written by the constructor only
    // The registered routes, and the backend call behind each one that has one; written by the
    // constructor only.
    std::map<std::pair<HttpMethod, std::string>, std::shared_ptr<const BackendCall>> routes_;
    std::shared_ptr<RefusalLog> refusals_;

    mutable std::mutex lock_;  // guards backends_; innermost lock, never held across a backend call
    BackendTable backends_;

    std::mutex randomLock_;  // guards random_
    std::mt19937_64 random_;
};

}  // namespace api
