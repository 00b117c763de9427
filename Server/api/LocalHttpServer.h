// The embedded HTTP server of the local API: IPv4 loopback only, one thread accepting, each
// connection served on a worker thread of its own (idle workers are reused, new ones start when
// none is free, so a call that waits long never holds up another connection), exactly one request
// per connection, every reply followed by closing the connection. Routes are matched on method
// and path; a later registration replaces an earlier one. The HTTP library stays inside the .cpp
// file.
//
// Any local program can connect without a credential, so the server bounds what a connection may
// cost (Limits): the number of open connections (beyond it, new ones wait in the listen backlog,
// and the connection that has waited longest for its head is dropped to make room), the time a
// head and a body may take as a whole, the bytes of one head and of all unfinished heads together,
// the bytes of one body (the route's own limit, checked against Content-Length before any of the
// body is read) and of all bodies being read or held by their calls together. A request's head is
// shown to the head gate before its body is read, so a refused request never costs the memory of
// its body. A request the server refuses itself still gets a status line (400, 408, 413, 431 or
// 503) whenever its peer is still there to read it.
#pragma once

#include "Server/api/HttpMessage.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <string>
#include <thread>

namespace api {

class LocalListener;

class LocalHttpServer {
public:
    using Handler = std::function<HttpReply(HttpRequest&)>;
    // Sees a request whose head has arrived (its body is still empty) before the body is read: a
    // reply ends the request with it, without reading the body; none lets it go on.
    using HeadGate = std::function<std::optional<HttpReply>(const HttpRequest& head)>;

    static constexpr std::chrono::milliseconds stopGraceDefault{3'000};

    struct Limits {
        // Connections open at once.
        std::size_t maxConnections = 256;
        // One request head: request line and headers. The call's JSON travels in the request
        // target, so this is far above the usual few kilobytes.
        std::size_t maxHeadBytes = 8u << 20;
        // All heads still being read, together.
        std::size_t pendingHeadBytes = 64u << 20;
        // One request body, on any route (a route may allow less, see route()).
        std::uint64_t maxBodyBytes = 1ull << 30;
        // All bodies being read, and held by their calls, together: one more past it is refused
        // with 413 before it is read.
        std::uint64_t pendingBodyBytes = 1ull << 30;
        // The whole head, from the connection's acceptance.
        std::chrono::milliseconds headTimeout{30'000};
        // The time a body may take, and a reply may wait for its reader: this, plus the bytes
        // moved so far at `minimumRate`.
        std::chrono::milliseconds transferTimeout{60'000};
        std::uint64_t minimumRate = 256u << 10;  // bytes per second
        // The longest single wait for a silent peer.
        std::chrono::milliseconds idleTimeout{120'000};
        // How long a worker without work waits for the next connection before it ends.
        std::chrono::milliseconds workerIdleLifetime{60'000};
        // How long stop() lets calls still running answer before it cuts their connections (the
        // owners stop what the calls wait for first, so they usually answer at once).
        std::chrono::milliseconds stopGrace{stopGraceDefault};
        // Starts a worker thread; std::thread when empty (tests make it fail).
        std::function<std::thread(std::function<void()>)> startThread;
    };

    // What the server has seen, for tests.
    struct Stats {
        std::size_t openConnections = 0;
        std::size_t peakOpenConnections = 0;
        std::size_t peakPendingHeadBytes = 0;
        std::size_t peakPendingBodyBytes = 0;
        std::size_t workers = 0;
    };

    // Thrown by start() when the socket cannot be opened, bound or listened on.
    // The system's error, when the failure was one (its message is the system's text).
    class StartError : public std::runtime_error {
    public:
        explicit StartError(const std::string& what, std::error_code code = {})
            : std::runtime_error(what), code_(code) {}
        const std::error_code& code() const noexcept { return code_; }

    private:
        std::error_code code_;
    };
    // The port is another socket's.
    class PortInUse : public StartError {
    public:
        using StartError::StartError;
    };

    LocalHttpServer();
    ~LocalHttpServer();  // stops and joins every thread
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    // Registration and limits are set before start() only; not synchronised with serving. A
    // route's body may have at most `maxBodyBytes` (and never more than Limits::maxBodyBytes); a
    // longer one is refused with 413, before it is read when its length is announced.
    void route(HttpMethod method, const std::string& path, Handler handler,
               std::uint64_t maxBodyBytes = UINT64_MAX);
    void setUnmatchedHandler(Handler handler);
    void setHeadGate(HeadGate gate);
    void setLimits(Limits limits);
    const Limits& limits() const;
    // How long one read or write waits for the peer before the connection is dropped.
    void setIdleTimeout(std::chrono::milliseconds timeout);

    // Binds 127.0.0.1:port (0 picks a free port), listens and starts accepting. Throws StartError.
    void start(std::uint16_t port);
    // Starts accepting on a socket that already listens (it is the server's from now on).
    void start(LocalListener listener);
    std::uint16_t port() const;
    // Stops accepting, cuts the connections still sending their head, lets running calls answer
    // for up to `Limits::stopGrace`, then cuts every connection and joins the threads that ended. Answers how many calls were still running then: their threads are left
    // to finish on their own, and the server's own state is kept for them for the life of the
    // process, so its destruction never pulls anything from under them. What those calls use
    // beyond the server (the route handlers' captures) is the caller's to keep alive. Idempotent:
    // later calls answer 0.
    std::size_t stop();

    Stats stats() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A socket listening on 127.0.0.1, made before the server that accepts on it: a program learns
// that its port is taken before it has written anything. Connections wait in the backlog until
// the server starts.
class LocalListener {
public:
    // Binds 127.0.0.1:port (0 picks a free port) and listens. Throws LocalHttpServer::PortInUse
    // when another socket has the port, LocalHttpServer::StartError for any other failure.
    static LocalListener open(std::uint16_t port);

    LocalListener(LocalListener&& other) noexcept;
    LocalListener& operator=(LocalListener&& other) noexcept;
    LocalListener(const LocalListener&) = delete;
    LocalListener& operator=(const LocalListener&) = delete;
    ~LocalListener();  // closes the socket unless a server took it

    std::uint16_t port() const { return port_; }
    // Hands the socket over; the listener holds none afterwards.
    int release();

private:
    LocalListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace api
