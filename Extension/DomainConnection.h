// The client of the local API: one typed call per route, over libcurl.
//
//   DomainConnection connection("127.0.0.1", port, domainIdentifier, secret);
//   auto listing = connection.call(DomainService::ListFolderParameter{...});          // plain
//   auto created = connection.call(DomainService::CreateParameter{...}, bytes);       // input data
//   auto [entry, content] = connection.call(DomainService::DownloadItemParameter{...}); // output data
//
// A refusal of the server is thrown as the CommonError it sent in "API-Error"; a failure to reach
// the server, or a reply that is not the local API's, as DomainConnection::Error. Each call uses
// its own connection, so one object may be used from several threads at once. Proxies configured
// in the environment are never used for the loopback server.
#pragma once

#include "Common/CommonError.h"
#include "Common/Entry.h"
#include "Common/JSONParameter.h"
#include "Common/Json.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

class DomainConnection {
public:
    // A transport failure (status 0) or a reply without the local API's error header.
    class Error : public std::runtime_error {
    public:
        // Why no usable reply came: nothing listens at the address, the server stayed silent
        // past the idle time-out, or anything else.
        enum class Reason { unreachable, timedOut, other };

        Error(long status, const std::string& message, Reason reason = Reason::other)
            : std::runtime_error(message), status_(status), reason_(reason) {}
        long status() const noexcept { return status_; }  // 0 when no HTTP reply arrived
        Reason reason() const noexcept { return reason_; }

    private:
        long status_;
        Reason reason_;
    };

    // Bytes of the call's transfer moved so far and their expected total (0 while not known):
    // the request's body while it is sent, then the reply's.
    using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

    struct RawReply {
        long status = 0;
        std::string reason;
        std::map<std::string, std::string> headers;  // lower-cased names
        std::string body;
    };

    // `secret` goes in "x-authorization": the domain's secret, or the local client key for
    // account calls. `codingInfo` names the domain's root and trash items when the caller knows
    // them, so that "root" and "trash" on the wire map to them.
    DomainConnection(std::string host, std::uint16_t port, std::string domain, std::string secret,
                     std::optional<DomainService::CodingScope::Info> codingInfo = std::nullopt);

    // A connection for the account routes: it presents the local client key that the server keeps
    // in `containerDir` (see readLocalApiKey). Throws Error when there is no key.
    static DomainConnection forAccounts(std::string host, std::uint16_t port, const std::filesystem::path& containerDir) {
        return DomainConnection(std::move(host), port, "", readLocalApiKey(containerDir));
    }

    // Upper bound for one whole call, transfer included, and for a silence within it. Default 10
    // minutes.
    void setTimeout(std::chrono::milliseconds timeout) { idleTimeout_ = totalTimeout_ = timeout; }
    // Upper bound for a silence only: a call that keeps moving bytes may take longer (transfers).
    void setIdleTimeout(std::chrono::milliseconds timeout) { idleTimeout_ = timeout; }
    void setProgress(Progress progress) { progress_ = std::move(progress); }

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    const std::string& domain() const { return domain_; }

    template <JSONParameter P>
        requires(P::variant == RouteVariant::plain)
    typename P::Return call(const P& parameter) const {
        return decodeReturn<typename P::Return>(send(parameter, {}).body);
    }

    template <JSONParameter P>
        requires(P::variant == RouteVariant::inputData)
    typename P::Return call(const P& parameter, std::string_view body) const {
        return decodeReturn<typename P::Return>(send(parameter, body).body);
    }

    template <JSONParameter P>
        requires(P::variant == RouteVariant::outputData)
    std::pair<typename P::Return, std::string> call(const P& parameter) const {
        RawReply reply = send(parameter, {});
        auto value = decodeReturn<typename P::Return>(responseHeaderJson(reply));
        return {std::move(value), std::move(reply.body)};
    }

    // Output data of any size: the bytes of a successful reply go to `sink` in pieces as they
    // arrive, never held whole. A reply cut short throws Error (after some pieces went to the
    // sink), so the caller keeps what it wrote only once the call returns.
    using BodySink = std::function<void(std::string_view piece)>;
    template <JSONParameter P>
        requires(P::variant == RouteVariant::outputData)
    typename P::Return call(const P& parameter, const BodySink& sink) const {
        RawReply reply = send(parameter, {}, &sink);
        return decodeReturn<typename P::Return>(responseHeaderJson(reply));
    }

    // One request as it is sent: `argumentsJson` goes percent-encoded into the "arguments" query
    // item. Returns any HTTP reply; throws Error only when no reply arrived. With `sink`, the body
    // of a 200 goes there instead of the reply.
    RawReply perform(HTTPMethod method, std::string_view endpoint, std::string_view argumentsJson,
                     std::string_view body, const BodySink* sink = nullptr) const;

    // The longest request target this client sends. The HTTP library builds a request's line and
    // headers in a buffer of at most 1 MiB; a longer target is refused here with a clear error
    // instead of failing inside the library as if memory had run out.
    static constexpr std::size_t maximumTargetLength = 1000 * 1000;

    // Percent-encodes everything but the unreserved characters (so "+" travels as "%2B").
    static std::string percentEncode(std::string_view text);

    // Reads the local client key that the server keeps in `containerDir`/"local-api.key".
    static std::string readLocalApiKey(const std::filesystem::path& containerDir);

private:
    template <class P>
    RawReply send(const P& parameter, std::string_view body, const BodySink* sink = nullptr) const {
        std::string arguments;
        {
            auto scope = codingScope();
            arguments = json::encode(parameter);
        }
        RawReply reply = perform(P::method, P::endpoint, arguments, body, sink);
        throwUnlessOk(reply);
        return reply;
    }

    template <class R>
    R decodeReturn(std::string_view text) const {
        auto scope = codingScope();
        try {
            return json::decode<R>(text);
        } catch (const json::DecodeError& e) {
            throw Error(200, std::string("malformed reply from the local API: ") + e.what());
        }
    }

    std::optional<DomainService::CodingScope> codingScope() const;
    // Throws the reply's CommonError, or Error for any other status than 200.
    void throwUnlessOk(const RawReply& reply) const;
    // The JSON carried Base64-encoded in "API-Response".
    std::string responseHeaderJson(const RawReply& reply) const;

    std::string host_;
    std::uint16_t port_;
    std::string domain_;
    std::string secret_;
    std::optional<DomainService::CodingScope::Info> codingInfo_;
    std::chrono::milliseconds idleTimeout_{std::chrono::minutes(10)};
    std::chrono::milliseconds totalTimeout_{std::chrono::minutes(10)};
    Progress progress_;
};
