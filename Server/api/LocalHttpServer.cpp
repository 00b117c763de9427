#include "Server/api/LocalHttpServer.h"

#include "Server/api/RefusalLog.h"
#include "Common/Utf8.h"
#include "platform/AsciiText.h"
#include "platform/Log.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::string_view methodName(HttpMethod method) {
    switch (method) {
    case HttpMethod::get: return "GET";
    case HttpMethod::post: return "POST";
    case HttpMethod::del: return "DELETE";
    }
    return "GET";
}

std::vector<std::pair<std::string, std::string>> splitQuery(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> items;
    if (query.empty()) return items;
    std::size_t start = 0;
    while (true) {
        std::size_t amp = query.find('&', start);
        std::string_view item = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        std::size_t eq = item.find('=');
        if (eq == std::string_view::npos)
            items.emplace_back(std::string(item), std::string());
        else
            items.emplace_back(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return items;
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool percentDecode(std::string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        if (i + 2 >= in.size()) return false;
        int hi = hexValue(in[i + 1]);
        int lo = hexValue(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return json::isValidUtf8(out);
}


namespace {

using SteadyClock = std::chrono::steady_clock;

// The bytes that all unfinished request heads (or all bodies) hold, against their common limit.
class ByteBudget {
public:
    explicit ByteBudget(std::size_t limit) : limit_(limit) {}
    bool take(std::size_t bytes) {
        std::size_t used = used_.load();
        do {
            if (bytes > limit_ || used > limit_ - bytes) return false;
        } while (!used_.compare_exchange_weak(used, used + bytes));
        std::size_t peak = peak_.load();
        while (used + bytes > peak && !peak_.compare_exchange_weak(peak, used + bytes)) {
        }
        return true;
    }
    void give(std::size_t bytes) { used_ -= bytes; }
    std::size_t peak() const { return peak_.load(); }
    void setLimit(std::size_t limit) { limit_ = limit; }

private:
    std::size_t limit_;
    std::atomic<std::size_t> used_{0};
    std::atomic<std::size_t> peak_{0};
};

// What one connection holds of a budget; all of it goes back when this ends.
class Reservation {
public:
    explicit Reservation(ByteBudget& budget) : budget_(budget) {}
    ~Reservation() { release(); }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    bool grow(std::size_t bytes) {
        if (!budget_.take(bytes)) return false;
        held_ += bytes;
        return true;
    }
    void release() {
        budget_.give(held_);
        held_ = 0;
    }

    // Grows what is held to `bytes` in all; false when the budget has no room for the rest.
    bool growTo(std::size_t bytes) { return bytes <= held_ || grow(bytes - held_); }

private:
    ByteBudget& budget_;
    std::size_t held_ = 0;
};

}  // namespace

struct LocalHttpServer::Impl {
    Impl()
        : logger(platform::Log::logger("dispatch")),
          headBudget(Limits{}.pendingHeadBytes),
          bodyBudget(Limits{}.pendingBodyBytes) {}

    struct Route {
        Handler handler;
        std::uint64_t maxBodyBytes = UINT64_MAX;
    };
    std::map<std::pair<HttpMethod, std::string>, Route> routes;
    Handler unmatched;
    HeadGate headGate;
    Limits limits;
    platform::Logger& logger;
    ByteBudget headBudget;
    ByteBudget bodyBudget;

    asio::io_context ioc;
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::steady_timer> acceptRetry;
    std::uint16_t port = 0;
    std::thread acceptThread;

    // Every open connection. A worker closes its socket only while holding poolLock and after
    // removing it here, so stop() and eviction never shut down a reused descriptor.
    struct Connection {
        tcp::socket socket;
        SteadyClock::time_point accepted;
        int handle = -1;
        bool readingHead = true;  // the head has not fully arrived yet
        bool evicted = false;     // shut down to make room; its worker is closing it
    };
    // Workers: every connection gets a thread of its own for as long as it is served. A worker
    // that finishes waits a while for the next connection (so threads and their allocator arenas
    // are reused), and a new worker starts whenever no idle one is left, so a long call never
    // keeps another connection waiting.
    struct Worker {
        std::thread thread;
        bool done = false;
    };

    // Lock order: poolLock is innermost; nothing is called while holding it.
    mutable std::mutex poolLock;  // guards everything below
    std::condition_variable poolSignal;
    bool stopping = false;
    bool acceptPaused = false;           // at the limit: new connections wait in the backlog
    std::list<Connection> connections;   // oldest first
    std::size_t evictedCount = 0;
    std::deque<Connection*> waiting;     // accepted, not yet taken by a worker
    std::list<Worker> workers;
    std::size_t idle = 0;
    std::size_t peakConnections = 0;
    std::condition_variable workerEnded;  // with poolLock: a worker set its `done`
    std::size_t abandoned = 0;             // workers stop() gave up waiting for

    bool atLimit() const { return connections.size() - evictedCount >= limits.maxConnections; }
    Connection* oldestUnfinishedHead();
    void evict(Connection& connection);

    void acceptNext();
    void admit(tcp::socket socket);
    bool startWorker();
    void workerLoop(Worker* self);
    void finish(Connection& connection);
    void serve(Connection& connection);
    void markHeadRead(Connection& connection);
    HttpReply dispatch(HttpRequest& request);
    // The unmatched handler's reply, or the server's own 500 without one.
    HttpReply unmatchedReply(HttpRequest& request);
    bool admitRefusalLine() { return RefusalLog::shared().admit(logger); }
};

LocalHttpServer::LocalHttpServer() : impl_(std::make_unique<Impl>()) {}

namespace {

// The state of servers whose stop left calls running: never destroyed, so the threads of those
// calls keep what they reach of it until the process ends. Reachable from here, so not a leak.
std::mutex parkedLock;
std::vector<std::shared_ptr<void>>* parkedServers = nullptr;

}  // namespace

LocalHttpServer::~LocalHttpServer() {
    stop();
    bool abandoned = false;
    {
        std::lock_guard guard(impl_->poolLock);
        abandoned = impl_->abandoned > 0;
    }
    if (!abandoned) return;
    std::lock_guard guard(parkedLock);
    if (!parkedServers) parkedServers = new std::vector<std::shared_ptr<void>>();
    parkedServers->push_back(std::shared_ptr<Impl>(std::move(impl_)));
}

void LocalHttpServer::route(HttpMethod method, const std::string& path, Handler handler, std::uint64_t maxBodyBytes) {
    impl_->routes[{method, path}] = Impl::Route{std::move(handler), maxBodyBytes};
}

void LocalHttpServer::setUnmatchedHandler(Handler handler) { impl_->unmatched = std::move(handler); }

void LocalHttpServer::setHeadGate(HeadGate gate) { impl_->headGate = std::move(gate); }

void LocalHttpServer::setLimits(Limits limits) {
    impl_->limits = std::move(limits);
    impl_->headBudget.setLimit(impl_->limits.pendingHeadBytes);
    impl_->bodyBudget.setLimit(static_cast<std::size_t>(impl_->limits.pendingBodyBytes));
}

const LocalHttpServer::Limits& LocalHttpServer::limits() const { return impl_->limits; }

void LocalHttpServer::setIdleTimeout(std::chrono::milliseconds timeout) { impl_->limits.idleTimeout = timeout; }

std::uint16_t LocalHttpServer::port() const { return impl_->port; }

LocalHttpServer::Stats LocalHttpServer::stats() const {
    std::lock_guard guard(impl_->poolLock);
    Stats stats;
    stats.openConnections = impl_->connections.size();
    stats.peakOpenConnections = impl_->peakConnections;
    stats.peakPendingHeadBytes = impl_->headBudget.peak();
    stats.peakPendingBodyBytes = impl_->bodyBudget.peak();
    stats.workers = impl_->workers.size();
    return stats;
}

void LocalHttpServer::start(std::uint16_t port) { start(LocalListener::open(port)); }

void LocalHttpServer::start(LocalListener listener) {
    boost::system::error_code ec;
    tcp::acceptor acceptor(impl_->ioc);
    const int fd = listener.release();
    acceptor.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        throw StartError("cannot accept on 127.0.0.1:" + std::to_string(listener.port()) + ": " + ec.message(),
                         std::error_code(ec.value(), std::generic_category()));
    }
    impl_->port = acceptor.local_endpoint().port();
    // Connections never take more than a quarter of the process's descriptors: the database, the
    // content files and the service's connections need the rest.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        impl_->limits.maxConnections =
            std::max<std::size_t>(1, std::min<std::size_t>(impl_->limits.maxConnections, files.rlim_cur / 4));
    impl_->acceptor.emplace(std::move(acceptor));
    impl_->acceptRetry.emplace(impl_->ioc);
    impl_->acceptNext();
    impl_->acceptThread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

LocalListener LocalListener::open(std::uint16_t port) {
    auto fail = [&](const char* what, int error) {
        const std::string text = std::string("cannot ") + what + " 127.0.0.1:" + std::to_string(port) + ": " +
                                 std::generic_category().message(error);
        const std::error_code code(error, std::generic_category());
        if (error == EADDRINUSE)
            throw LocalHttpServer::PortInUse("127.0.0.1:" + std::to_string(port) + " is in use", code);
        throw LocalHttpServer::StartError(text, code);
    };
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("open a socket for", errno);
    LocalListener listener(fd, port);
    // SO_REUSEADDR lets a restarted server bind while old connections sit in TIME_WAIT; it never
    // lets two listeners share the port on Linux.
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) fail("configure", errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("bind", errno);
    if (::listen(fd, SOMAXCONN) != 0) fail("listen on", errno);
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("read the port of", errno);
    listener.port_ = ntohs(address.sin_port);
    return listener;
}

LocalListener::LocalListener(LocalListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

LocalListener& LocalListener::operator=(LocalListener&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        port_ = other.port_;
    }
    return *this;
}

LocalListener::~LocalListener() {
    if (fd_ >= 0) ::close(fd_);
}

int LocalListener::release() { return std::exchange(fd_, -1); }

namespace {

// Writes a short reply on a fresh connection without waiting: the peer gets it when its socket
// has room, which a new connection always has.
void refuseAtOnce(tcp::socket& socket, unsigned status, std::string_view reason) {
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
    const std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                             "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    socket.write_some(asio::buffer(text), ignored);
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

}  // namespace

// ---- accepting -------------------------------------------------------------------------------

void LocalHttpServer::Impl::acceptNext() {
    {
        std::lock_guard guard(poolLock);
        if (stopping) return;
        // At the limit with nothing to drop: the next connection waits in the listen backlog
        // until one ends.
        if (atLimit() && !oldestUnfinishedHead()) {
            acceptPaused = true;
            return;
        }
    }
    acceptor->async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        if (!acceptor->is_open()) return;
        if (ec) {
            // Out of descriptors, say: try again a little later instead of spinning.
            if (admitRefusalLine()) logger.error("⛔️ cannot accept a connection: %s", ec.message());
            acceptRetry->expires_after(std::chrono::milliseconds(100));
            acceptRetry->async_wait([this](boost::system::error_code waited) {
                if (!waited) acceptNext();
            });
            return;
        }
        admit(std::move(socket));
        acceptNext();
    });
}

LocalHttpServer::Impl::Connection* LocalHttpServer::Impl::oldestUnfinishedHead() {
    for (auto& connection : connections)
        if (connection.readingHead && !connection.evicted) return &connection;
    return nullptr;
}

void LocalHttpServer::Impl::evict(Connection& connection) {
    auto queued = std::find(waiting.begin(), waiting.end(), &connection);
    if (queued != waiting.end()) {
        // No worker has it yet: close it here.
        waiting.erase(queued);
        boost::system::error_code ignored;
        connection.socket.close(ignored);
        connections.remove_if([&](const Connection& c) { return &c == &connection; });
        return;
    }
    connection.evicted = true;
    ++evictedCount;
    ::shutdown(connection.handle, SHUT_RDWR);
}

void LocalHttpServer::Impl::admit(tcp::socket socket) {
    std::list<std::thread> finished;
    std::optional<const char*> refusal;
    {
        std::lock_guard guard(poolLock);
        if (stopping) return;  // the socket closes as it goes out of scope
        for (auto it = workers.begin(); it != workers.end();) {
            if (it->done) {
                finished.push_back(std::move(it->thread));
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
        if (atLimit()) {
            // Make room by dropping the connection that has waited longest for its head: a client
            // that sends its request at once is served, one that trickles it is not.
            if (Connection* oldest = oldestUnfinishedHead())
                evict(*oldest);
            else
                refusal = "the server is full";
        }
        if (!refusal) {
            Connection& connection = connections.emplace_back(Connection{std::move(socket), SteadyClock::now()});
            connection.handle = connection.socket.native_handle();
            peakConnections = std::max(peakConnections, connections.size());
            waiting.push_back(&connection);
            if (idle < waiting.size() && !startWorker()) {
                waiting.pop_back();
                socket = std::move(connection.socket);
                connections.pop_back();
                refusal = "no thread could be started";
            } else {
                poolSignal.notify_one();
            }
        }
    }
    for (auto& t : finished) t.join();
    if (refusal) {
        if (admitRefusalLine()) logger.error("⛔️ refused a connection: %s", std::string(*refusal));
        refuseAtOnce(socket, 503, "Service Unavailable");
    }
}

// Called with poolLock held.
bool LocalHttpServer::Impl::startWorker() {
    Worker& worker = workers.emplace_back();
    try {
        auto body = [this, self = &worker] { workerLoop(self); };
        worker.thread = limits.startThread ? limits.startThread(body) : std::thread(body);
        return true;
    } catch (const std::exception&) {
        // Threads are exhausted: this connection is refused like one beyond the limit.
        workers.pop_back();
        return false;
    }
}

void LocalHttpServer::Impl::workerLoop(Worker* self) {
    std::unique_lock lock(poolLock);
    while (true) {
        if (waiting.empty() && !stopping) {
            ++idle;
            poolSignal.wait_for(lock, limits.workerIdleLifetime, [&] { return stopping || !waiting.empty(); });
            --idle;
        }
        if (stopping || waiting.empty()) {
            self->done = true;
            workerEnded.notify_all();
            return;
        }
        Connection* connection = waiting.front();
        waiting.pop_front();
        lock.unlock();
        serve(*connection);
        lock.lock();
        finish(*connection);
    }
}

// Called with poolLock held.
void LocalHttpServer::Impl::finish(Connection& connection) {
    boost::system::error_code ignored;
    connection.socket.close(ignored);
    if (connection.evicted) --evictedCount;
    connections.remove_if([&](const Connection& c) { return &c == &connection; });
    if (acceptPaused && !stopping) {
        acceptPaused = false;
        asio::post(ioc, [this] { acceptNext(); });
    }
}

void LocalHttpServer::Impl::markHeadRead(Connection& connection) {
    std::lock_guard guard(poolLock);
    connection.readingHead = false;
}

std::size_t LocalHttpServer::stop() {
    Impl& impl = *impl_;
    {
        std::lock_guard guard(impl.poolLock);
        if (impl.stopping) return 0;
        impl.stopping = true;
    }
    if (impl.acceptor) {
        asio::post(impl.ioc, [&impl] {
            boost::system::error_code ignored;
            impl.acceptor->close(ignored);
            impl.acceptRetry->cancel();
        });
    }
    if (impl.acceptThread.joinable()) impl.acceptThread.join();
    impl.ioc.stop();
    std::list<std::thread> threads;
    std::size_t abandoned = 0;
    {
        std::unique_lock lock(impl.poolLock);
        // Connections still sending their head are cut at once; a call already running gets the
        // grace to answer (a call whose wait the owners' stops ended answers its retryable
        // refusal), and is cut after it.
        for (auto& connection : impl.connections)
            if (connection.readingHead) ::shutdown(connection.handle, SHUT_RDWR);
        for (Impl::Connection* queued : impl.waiting) {
            boost::system::error_code ignored;
            queued->socket.close(ignored);
            impl.connections.remove_if([&](const Impl::Connection& c) { return &c == queued; });
        }
        impl.waiting.clear();
        impl.poolSignal.notify_all();
        // A call that waits on something its owner did not end cannot hold the stop for ever:
        // after the grace its thread is left running, with everything of the server it reaches.
        const auto allDone = [&] {
            return std::all_of(impl.workers.begin(), impl.workers.end(), [](const Impl::Worker& w) { return w.done; });
        };
        if (!impl.workerEnded.wait_for(lock, impl.limits.stopGrace, allDone)) {
            for (auto& connection : impl.connections) ::shutdown(connection.handle, SHUT_RDWR);
            // A worker that only waited for its peer ends as soon as its socket is cut.
            impl.workerEnded.wait_for(lock, std::chrono::milliseconds(200), allDone);
        }
        for (auto it = impl.workers.begin(); it != impl.workers.end();) {
            if (it->done) {
                threads.push_back(std::move(it->thread));
                it = impl.workers.erase(it);
            } else {
                if (it->thread.joinable()) it->thread.detach();
                ++abandoned;
                ++it;
            }
        }
        impl.abandoned = abandoned;
    }
    if (abandoned > 0)
        impl.logger.error("⛔️ %lu local API calls were still running %ld ms after the stop; they are left to end on "
                          "their own",
                          static_cast<unsigned long>(abandoned), static_cast<long>(impl.limits.stopGrace.count()));
    for (auto& t : threads)
        if (t.joinable()) t.join();
    return abandoned;
}

namespace {

// The connection's socket for Beast's synchronous reads and writes, with limits on waiting for
// the peer. (A blocking asio socket retries a timed-out recv or send with a poll that never ends,
// so socket options cannot bound the wait; the socket runs non-blocking and the wait happens here.)
//
// Each wait is bounded by the idle time-out, and all waits of one phase together by the phase's
// allowance: a fixed time, plus the bytes moved in the phase at a minimum rate. Only waiting for
// the peer counts, so a reply paced on purpose between writes is not cut short.
class TimedSocket {
public:
    TimedSocket(tcp::socket& socket, std::chrono::milliseconds idleTimeout)
        : socket_(socket), idleTimeout_(idleTimeout) {
        boost::system::error_code ignored;
        socket_.non_blocking(true, ignored);
    }

    // Starts a phase: waits may add up to `base` plus the phase's bytes at `bytesPerSecond`
    // (0: no allowance for bytes).
    void beginPhase(std::chrono::milliseconds base, std::uint64_t bytesPerSecond) {
        base_ = base;
        rate_ = bytesPerSecond;
        waited_ = SteadyClock::duration::zero();
        moved_ = 0;
    }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        for (;;) {
            std::size_t n = socket_.read_some(buffers, ec);
            if (!wouldBlock(ec) || !waitFor(POLLIN, ec)) {
                moved_ += n;
                return n;
            }
        }
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        return orThrow([&](boost::system::error_code& ec) { return read_some(buffers, ec); });
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
        for (;;) {
            std::size_t n = socket_.write_some(buffers, ec);
            if (!wouldBlock(ec) || !waitFor(POLLOUT, ec)) {
                moved_ += n;
                return n;
            }
        }
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        return orThrow([&](boost::system::error_code& ec) { return write_some(buffers, ec); });
    }

private:
    template <class Operation>
    static std::size_t orThrow(Operation operation) {
        boost::system::error_code ec;
        const std::size_t n = operation(ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    static bool wouldBlock(const boost::system::error_code& ec) {
        return ec == asio::error::would_block || ec == asio::error::try_again;
    }
    // What is left of the phase's allowance.
    SteadyClock::duration remaining() const {
        SteadyClock::duration allowance = base_;
        if (rate_ > 0)
            allowance += std::chrono::duration_cast<SteadyClock::duration>(
                std::chrono::duration<double>(static_cast<double>(moved_) / static_cast<double>(rate_)));
        return allowance - waited_;
    }
    // Waits until the socket is ready for `events`; false (with `ec` set) on time-out or failure.
    bool waitFor(short events, boost::system::error_code& ec) {
        pollfd entry{socket_.native_handle(), events, 0};
        for (;;) {
            const auto left = remaining();
            if (left <= SteadyClock::duration::zero()) {
                ec = asio::error::timed_out;
                return false;
            }
            const auto wait = std::min<SteadyClock::duration>(left, idleTimeout_);
            const auto milliseconds = std::max<std::int64_t>(
                1, std::chrono::ceil<std::chrono::milliseconds>(wait).count());
            const auto before = SteadyClock::now();
            int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(milliseconds, INT32_MAX)));
            waited_ += SteadyClock::now() - before;
            if (ready > 0) return true;
            if (ready == 0) {
                if (wait >= idleTimeout_) {
                    ec = asio::error::timed_out;
                    return false;
                }
                continue;  // the allowance is checked again
            }
            if (errno != EINTR) {
                ec.assign(errno, boost::system::system_category());
                return false;
            }
        }
    }

    tcp::socket& socket_;
    std::chrono::milliseconds idleTimeout_;
    std::chrono::milliseconds base_{0};
    std::uint64_t rate_ = 0;
    SteadyClock::duration waited_{};
    std::uint64_t moved_ = 0;
};

enum class HeadOutcome { complete, peerGone, timedOut, tooLarge, overBudget };

// Reads until the blank line that ends a request head. `bytes` gets everything read (the head and
// whatever of the body came with it), `headEnd` the length of the head.
// The first bytes of every head cost nothing of the common limit, so usual requests are read
// whatever large heads of others hold; they are bounded by the connection limit instead.
constexpr std::size_t freeHeadBytes = 16 * 1024;

HeadOutcome readHead(TimedSocket& stream, std::size_t maxHeadBytes, Reservation& reservation,
                     std::string& bytes, std::size_t& headEnd) {
    char chunk[16 * 1024];
    std::size_t granted = freeHeadBytes;
    bytes.reserve(freeHeadBytes);
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = stream.read_some(asio::buffer(chunk), ec);
        if (ec) return ec == asio::error::timed_out ? HeadOutcome::timedOut : HeadOutcome::peerGone;
        if (bytes.size() + n > granted) {
            // The head's memory is taken from what all unfinished heads may hold together.
            const std::size_t wanted = std::min(std::max(granted * 2, bytes.size() + n), maxHeadBytes + sizeof chunk);
            if (!reservation.grow(wanted - granted)) return HeadOutcome::overBudget;
            bytes.reserve(wanted);
            granted = wanted;
        }
        const std::size_t from = bytes.size() >= 3 ? bytes.size() - 3 : 0;
        bytes.append(chunk, n);
        const auto end = bytes.find("\r\n\r\n", from);
        if (end != std::string::npos) {
            headEnd = end + 4;
            return headEnd > maxHeadBytes ? HeadOutcome::tooLarge : HeadOutcome::complete;
        }
        if (bytes.size() > maxHeadBytes) return HeadOutcome::tooLarge;
    }
}

// Reads and drops what the peer still sends, for a short while, before the connection closes: a
// reply sent before a request's body was read must not be lost to a reset.
void drain(tcp::socket& socket, TimedSocket& stream) {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    stream.beginPhase(std::chrono::milliseconds(1000), 0);
    char sink[16 * 1024];
    std::size_t dropped = 0;
    while (!ec && dropped < (4u << 20)) dropped += stream.read_some(asio::buffer(sink), ec);
}

bool fitsInHeader(const std::string& name, const std::string& value) {
    return name.size() <= maxHeaderValueBytes && value.size() <= maxHeaderValueBytes;
}

}  // namespace

HttpReply LocalHttpServer::Impl::dispatch(HttpRequest& request) {
    auto it = routes.find({request.method, request.path});
    if (it != routes.end()) return it->second.handler(request);
    return unmatchedReply(request);
}

HttpReply LocalHttpServer::Impl::unmatchedReply(HttpRequest& request) {
    if (unmatched) return unmatched(request);
    // Without a handler of its own, an unmatched request gets the server's plain 500.
    logger.error("❌ %s: no route and no handler for unmatched requests", clippedForLog(request.path));
    return HttpReply::internalServerError();
}

void LocalHttpServer::Impl::serve(Connection& connection) {
    tcp::socket& socket = connection.socket;
    TimedSocket stream(socket, limits.idleTimeout);
    std::optional<HttpReply> reply;
    bool bodyUnread = false;
    auto refuse = [&](unsigned status, const char* reason, const std::string& why) {
        if (admitRefusalLine()) logger.error("⛔️ refused a request with %u: %s", status, why);
        reply = HttpReply{status, reason, {{"Connection", "Close"}}, {}};
    };
    try {
        // Replies go out as headers, then body runs; without this the body would wait for the
        // client's delayed acknowledgement of the headers.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);

        // 1. The head, within its time and its share of memory. The share is held until the
        // head gate lets the request in, or the request is refused and its memory freed.
        std::string bytes;
        std::size_t headEnd = 0;
        Reservation reservation(headBudget);
        Reservation bodyReservation(bodyBudget);
        const auto sinceAccept = SteadyClock::now() - connection.accepted;
        stream.beginPhase(std::chrono::duration_cast<std::chrono::milliseconds>(limits.headTimeout - sinceAccept), 0);
        const HeadOutcome outcome = readHead(stream, limits.maxHeadBytes, reservation, bytes, headEnd);
        if (outcome != HeadOutcome::complete) bytes = std::string();
        markHeadRead(connection);

        http::request_parser<http::string_body> parser;
        HttpRequest request;
        bool knownMethod = false;
        switch (outcome) {
            case HeadOutcome::peerGone:
                break;
            case HeadOutcome::timedOut:
                refuse(408, "Request Timeout", "the head did not arrive in time");
                bodyUnread = true;
                break;
            case HeadOutcome::tooLarge:
                refuse(431, "Request Header Fields Too Large",
                       "a head over " + std::to_string(limits.maxHeadBytes) + " bytes");
                bodyUnread = true;
                break;
            case HeadOutcome::overBudget:
                refuse(503, "Service Unavailable",
                       "unfinished request heads hold " + std::to_string(limits.pendingHeadBytes) + " bytes");
                bodyUnread = true;
                break;
            case HeadOutcome::complete: {
                parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(headEnd + 1, UINT32_MAX)));
                // The body's limit is the route's, set once the route is known (below).
                parser.body_limit(boost::none);
                boost::system::error_code ec;
                try {
                    parser.put(asio::buffer(bytes.data(), headEnd), ec);
                } catch (const std::length_error&) {
                    // A header line longer than the HTTP library holds.
                    refuse(431, "Request Header Fields Too Large", "a header line over the limit");
                    bodyUnread = true;
                    break;
                }
                if (ec || !parser.is_header_done()) {
                    refuse(400, "Bad Request", "malformed head: " + (ec ? ec.message() : std::string("incomplete")));
                    bodyUnread = true;
                    break;
                }
                const auto& message = parser.get();
                switch (message.method()) {
                    case http::verb::get: request.method = HttpMethod::get; break;
                    case http::verb::post: request.method = HttpMethod::post; break;
                    case http::verb::delete_: request.method = HttpMethod::del; break;
                    default: request.method = HttpMethod::get; break;
                }
                knownMethod = message.method() == http::verb::get || message.method() == http::verb::post ||
                              message.method() == http::verb::delete_;
                request.routable = knownMethod;
                std::string_view target(message.target().data(), message.target().size());
                auto hash = target.find('#');
                if (hash != std::string_view::npos) target = target.substr(0, hash);
                auto question = target.find('?');
                request.path = std::string(target.substr(0, question));
                if (question != std::string_view::npos) request.query = splitQuery(target.substr(question + 1));
                for (const auto& field : message) {
                    std::string name = platform::asciiLowercased(std::string_view(field.name_string().data(), field.name_string().size()));
                    request.headers.emplace(std::move(name),
                                            std::string(platform::asciiTrimmed(std::string_view(field.value().data(), field.value().size()))));
                }

                // 2. The head gate, before any of the body is read. A method no route is
                // registered under goes to the unmatched handler, without its body too.
                try {
                    if (headGate) reply = headGate(request);
                    if (!reply && !knownMethod) reply = unmatchedReply(request);
                } catch (const std::exception& error) {
                    logger.error("❌ %s: the request's head could not be checked: %@", clippedForLog(request.path), error);
                    reply = HttpReply::internalServerError();
                } catch (...) {
                    logger.error("❌ %s: the request's head could not be checked", clippedForLog(request.path));
                    reply = HttpReply::internalServerError();
                }
                if (reply) {
                    bodyUnread = !parser.is_done();
                    break;
                }
                reservation.release();

                // 3. The body: its route's limit and the room left among the bodies being read,
                // both checked against an announced length before a byte of it is read; a body of
                // unannounced length (chunked) takes room as it arrives.
                std::uint64_t bodyLimit = limits.maxBodyBytes;
                if (const auto route = routes.find({request.method, request.path}); route != routes.end())
                    bodyLimit = std::min(bodyLimit, route->second.maxBodyBytes);
                if (const auto announced = parser.content_length()) {
                    if (*announced > bodyLimit) {
                        refuse(413, "Payload Too Large",
                               clippedForLog(request.path) + ": a body of " + std::to_string(*announced) +
                                   " bytes, over its limit of " + std::to_string(bodyLimit));
                        bodyUnread = true;
                        break;
                    }
                    if (!bodyReservation.growTo(static_cast<std::size_t>(*announced))) {
                        refuse(413, "Payload Too Large",
                               "bodies being read hold " + std::to_string(limits.pendingBodyBytes) + " bytes");
                        bodyUnread = true;
                        break;
                    }
                }
                parser.body_limit(bodyLimit);
                if (!parser.is_done()) {
                    auto expect = message.find(http::field::expect);
                    if (expect != message.end() && beast::iequals(expect->value(), "100-continue")) {
                        static constexpr std::string_view proceed = "HTTP/1.1 100 Continue\r\n\r\n";
                        stream.beginPhase(limits.transferTimeout, 0);
                        asio::write(stream, asio::buffer(proceed.data(), proceed.size()), ec);
                        if (ec) break;  // the peer went away
                    }
                    beast::flat_buffer buffer;
                    const std::size_t early = bytes.size() - headEnd;
                    buffer.commit(asio::buffer_copy(buffer.prepare(early), asio::buffer(bytes.data() + headEnd, early)));
                    bytes = std::string();
                    stream.beginPhase(limits.transferTimeout, limits.minimumRate);
                    bool overBudget = false;
                    while (!ec && !parser.is_done()) {
                        http::read_some(stream, buffer, parser, ec);
                        if (!ec && !parser.content_length() &&
                            !bodyReservation.growTo(parser.get().body().size() + buffer.size())) {
                            overBudget = true;
                            break;
                        }
                    }
                    if (overBudget) {
                        refuse(413, "Payload Too Large",
                               "bodies being read hold " + std::to_string(limits.pendingBodyBytes) + " bytes");
                        bodyUnread = true;
                        break;
                    }
                    if (ec == http::error::body_limit) {
                        refuse(413, "Payload Too Large",
                               clippedForLog(request.path) + ": a body over its limit of " + std::to_string(bodyLimit) +
                                   " bytes");
                        bodyUnread = true;
                        break;
                    }
                    if (ec == asio::error::timed_out) {
                        refuse(408, "Request Timeout", "the body did not arrive in time");
                        bodyUnread = true;
                        break;
                    }
                    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
                        ec == asio::error::connection_reset || ec == http::error::partial_message)
                        break;  // the peer went away
                    if (ec) {
                        refuse(400, "Bad Request", "malformed body: " + ec.message());
                        bodyUnread = true;
                        break;
                    }
                }
                request.body = std::move(parser.get().body());
                // The call learns when its client gives up: the connection is then closed at the
                // other end (a client has sent all of its one request and only waits to read).
                request.callerGone = [handle = socket.native_handle()] {
                    char byte = 0;
                    const ssize_t n = ::recv(handle, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
                };

                // 4. The call. Its body stays reserved until the call is over.
                try {
                    reply = dispatch(request);
                } catch (const std::exception& error) {
                    logger.error("❌ %s: unknown error %@", clippedForLog(request.path), error);
                    reply = HttpReply::internalServerError();
                } catch (...) {
                    logger.error("❌ %s: unknown error %@", clippedForLog(request.path),
                                 std::string("(not a std::exception)"));
                    reply = HttpReply::internalServerError();
                }
                request.body = std::string();
                request.callerGone = nullptr;
                bodyReservation.release();
                break;
            }
        }

        // 5. The reply. Every request whose peer is still there gets a status line.
        if (reply) {
            for (const auto& [name, value] : reply->headers) {
                if (fitsInHeader(name, value)) continue;
                logger.error("❌ %s: the reply's header %s of %lu bytes is over the limit of %lu bytes",
                             clippedForLog(request.path), clippedForLog(name), static_cast<unsigned long>(value.size()),
                             static_cast<unsigned long>(maxHeaderValueBytes));
                reply = HttpReply::internalServerError();
                break;
            }
            http::response<http::empty_body> head{static_cast<http::status>(reply->status), 11};
            head.reason(reply->reason);
            for (const auto& [name, value] : reply->headers) head.insert(name, value);
            http::response_serializer<http::empty_body> serializer{head};
            boost::system::error_code ec;
            stream.beginPhase(limits.transferTimeout, limits.minimumRate);
            http::write_header(stream, serializer, ec);
            if (!ec && reply->body) {
                BodyWriter writer = [&stream](std::string_view bytes) {
                    asio::write(stream, asio::buffer(bytes.data(), bytes.size()));
                };
                // A failed body cuts the reply off; the status line and headers are already out.
                try {
                    reply->body(writer);
                } catch (const std::exception& error) {
                    logger.error("❌ %s: the reply was cut off: %@", clippedForLog(request.path), error);
                } catch (...) {
                    logger.error("❌ %s: the reply was cut off", clippedForLog(request.path));
                }
            }
        }
        if (bodyUnread) {
            // Nothing of the request is kept while the rest of it is dropped.
            request = HttpRequest();
            bytes = std::string();
            reservation.release();
            drain(socket, stream);
        } else
            socket.shutdown(tcp::socket::shutdown_send, ignored);
    } catch (const std::exception& error) {
        logger.error("❌ a connection ended by an error: %@", error);
    } catch (...) {
        logger.error("❌ a connection ended by an error");
    }
}

}  // namespace api
