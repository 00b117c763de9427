// The embedded HTTP server of the local API: IPv4 loopback only, one thread accepting, each
// connection served on a worker thread of its own (idle workers are reused, new ones start when
// none is free, so a call that waits long never holds up another connection), exactly one
// request per connection, every reply followed by closing the connection. Routes are matched on method and path; a later registration replaces an earlier
// one. The HTTP library stays inside the .cpp file.
#pragma once

#include "Server/api/HttpMessage.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace api {

class LocalHttpServer {
public:
    using Handler = std::function<HttpReply(HttpRequest&)>;

    // Read limits of one request. The call's JSON travels in the request target, so the header
    // limit is far above the usual few kilobytes.
    static constexpr std::uint32_t maxHeaderBytes = 8u << 20;   // request line + headers
    static constexpr std::uint64_t maxBodyBytes = 1ull << 30;   // input-data bodies
    static constexpr int socketTimeoutSeconds = 120;            // default wait for a silent peer

    // Thrown by start() when the socket cannot be opened, bound or listened on.
    class StartError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    LocalHttpServer();
    ~LocalHttpServer();  // stops and joins every thread
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    // Registration happens before start() only; not synchronised with serving.
    void route(HttpMethod method, const std::string& path, Handler handler);
    void setUnmatchedHandler(Handler handler);
    // Called before any route when set; returning a reply ends the request with it.
    void setGate(std::function<std::optional<HttpReply>(const HttpRequest&)> gate);
    // How long one read or write waits for the peer before the connection is dropped.
    void setIdleTimeout(std::chrono::milliseconds timeout);

    // Binds 127.0.0.1:port (0 picks a free port), listens and starts accepting. Throws StartError.
    void start(std::uint16_t port);
    std::uint16_t port() const;
    // Stops accepting, cuts open connections and joins all threads. Idempotent.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace api
