#include "Server/api/LocalHttpServer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cctype>
#include <list>
#include <map>
#include <mutex>
#include <set>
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

bool validUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) { ++p; continue; }
        std::size_t extra;
        char32_t cp;
        if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; }
        else return false;
        if (static_cast<std::size_t>(end - p) <= extra) return false;
        for (std::size_t i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += extra + 1;
    }
    return true;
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
    return validUtf8(out);
}

struct LocalHttpServer::Impl {
    std::map<std::pair<HttpMethod, std::string>, Handler> routes;
    Handler unmatched;
    std::function<std::optional<HttpReply>(const HttpRequest&)> gate;
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(socketTimeoutSeconds);

    asio::io_context ioc;
    std::optional<tcp::acceptor> acceptor;
    std::uint16_t port = 0;
    std::thread acceptThread;

    // Workers: every connection gets a thread of its own for as long as it is served. A worker
    // that finishes waits a while for the next connection (so threads and their allocator arenas
    // are reused), and a new worker starts whenever no idle one is left, so a long call never
    // keeps another connection waiting.
    struct Worker {
        std::thread thread;
        bool done = false;
    };
    static constexpr auto idleLifetime = std::chrono::seconds(60);

    // Lock order: poolLock is innermost; nothing is called while holding it.
    std::mutex poolLock;                // guards everything below
    std::condition_variable poolSignal;
    bool stopping = false;
    std::deque<tcp::socket> waiting;    // accepted, not yet taken by a worker
    std::list<Worker> workers;
    std::size_t idle = 0;
    // Native handles of sockets being served. A worker closes its socket only while holding
    // poolLock and after removing the handle, so stop() never shuts down a reused descriptor.
    std::set<int> activeHandles;

    void acceptNext();
    void enqueue(tcp::socket socket);
    void workerLoop(Worker* self);
    void serve(tcp::socket& socket);
    HttpReply dispatch(HttpRequest& request, bool knownMethod);
};

LocalHttpServer::LocalHttpServer() : impl_(std::make_unique<Impl>()) {}

LocalHttpServer::~LocalHttpServer() { stop(); }

void LocalHttpServer::route(HttpMethod method, const std::string& path, Handler handler) {
    impl_->routes[{method, path}] = std::move(handler);
}

void LocalHttpServer::setUnmatchedHandler(Handler handler) { impl_->unmatched = std::move(handler); }

void LocalHttpServer::setGate(std::function<std::optional<HttpReply>(const HttpRequest&)> gate) {
    impl_->gate = std::move(gate);
}

void LocalHttpServer::setIdleTimeout(std::chrono::milliseconds timeout) { impl_->idleTimeout = timeout; }

std::uint16_t LocalHttpServer::port() const { return impl_->port; }

void LocalHttpServer::start(std::uint16_t port) {
    boost::system::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    tcp::acceptor acceptor(impl_->ioc);
    auto fail = [&](const char* what) {
        throw StartError(std::string("cannot ") + what + " 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
    };
    acceptor.open(endpoint.protocol(), ec);
    if (ec) fail("open a socket for");
    // SO_REUSEADDR lets a restarted server bind while old connections sit in TIME_WAIT; it never
    // lets two listeners share the port on Linux.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) fail("configure");
    acceptor.bind(endpoint, ec);
    if (ec) fail("bind");
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) fail("listen on");
    impl_->port = acceptor.local_endpoint().port();
    impl_->acceptor.emplace(std::move(acceptor));
    impl_->acceptNext();
    impl_->acceptThread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

void LocalHttpServer::Impl::acceptNext() {
    acceptor->async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        if (!ec) enqueue(std::move(socket));
        if (acceptor && acceptor->is_open()) acceptNext();
    });
}

void LocalHttpServer::Impl::enqueue(tcp::socket socket) {
    std::list<std::thread> finished;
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
        waiting.push_back(std::move(socket));
        if (idle < waiting.size()) {
            Worker& worker = workers.emplace_back();
            worker.thread = std::thread([this, self = &worker] { workerLoop(self); });
        } else {
            poolSignal.notify_one();
        }
    }
    for (auto& t : finished) t.join();
}

void LocalHttpServer::Impl::workerLoop(Worker* self) {
    std::unique_lock lock(poolLock);
    while (true) {
        if (waiting.empty() && !stopping) {
            ++idle;
            poolSignal.wait_for(lock, idleLifetime, [&] { return stopping || !waiting.empty(); });
            --idle;
        }
        if (stopping || waiting.empty()) {
            self->done = true;
            return;
        }
        tcp::socket socket = std::move(waiting.front());
        waiting.pop_front();
        const int handle = socket.native_handle();
        activeHandles.insert(handle);
        lock.unlock();
        serve(socket);
        lock.lock();
        activeHandles.erase(handle);
        boost::system::error_code ignored;
        socket.close(ignored);
    }
}

void LocalHttpServer::stop() {
    Impl& impl = *impl_;
    {
        std::lock_guard guard(impl.poolLock);
        if (impl.stopping) return;
        impl.stopping = true;
    }
    if (impl.acceptor) {
        asio::post(impl.ioc, [&impl] {
            boost::system::error_code ignored;
            impl.acceptor->close(ignored);
        });
    }
    if (impl.acceptThread.joinable()) impl.acceptThread.join();
    impl.ioc.stop();
    std::list<std::thread> threads;
    {
        std::lock_guard guard(impl.poolLock);
        for (int handle : impl.activeHandles) ::shutdown(handle, SHUT_RDWR);
        impl.waiting.clear();
        for (auto& worker : impl.workers) threads.push_back(std::move(worker.thread));
        impl.poolSignal.notify_all();
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
    std::lock_guard guard(impl.poolLock);
    impl.workers.clear();
}

namespace {

std::string lowerCased(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string trimmed(std::string_view text) {
    auto begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    auto end = text.find_last_not_of(" \t");
    return std::string(text.substr(begin, end - begin + 1));
}

// The connection's socket for Beast's synchronous reads and writes, with a time limit on each
// wait for the peer. (A blocking asio socket retries a timed-out recv or send with a poll that
// never ends, so socket options cannot bound the wait; the socket runs non-blocking and the wait
// happens here.)
class TimedSocket {
public:
    TimedSocket(tcp::socket& socket, std::chrono::milliseconds timeout) : socket_(socket), timeout_(timeout) {
        boost::system::error_code ignored;
        socket_.non_blocking(true, ignored);
    }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        for (;;) {
            std::size_t n = socket_.read_some(buffers, ec);
            if (!wouldBlock(ec) || !waitFor(POLLIN, ec)) return n;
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
            if (!wouldBlock(ec) || !waitFor(POLLOUT, ec)) return n;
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
    // Waits until the socket is ready for `events`; false (with `ec` set) on time-out or failure.
    bool waitFor(short events, boost::system::error_code& ec) {
        pollfd entry{socket_.native_handle(), events, 0};
        for (;;) {
            int ready = ::poll(&entry, 1, static_cast<int>(timeout_.count()));
            if (ready > 0) return true;
            if (ready == 0) {
                ec = asio::error::timed_out;
                return false;
            }
            if (errno != EINTR) {
                ec.assign(errno, boost::system::system_category());
                return false;
            }
        }
    }

    tcp::socket& socket_;
    std::chrono::milliseconds timeout_;
};

}  // namespace

HttpReply LocalHttpServer::Impl::dispatch(HttpRequest& request, bool knownMethod) {
    if (gate) {
        if (auto refused = gate(request)) return std::move(*refused);
    }
    // A method no route is registered under goes to the unmatched handler.
    if (knownMethod) {
        auto it = routes.find({request.method, request.path});
        if (it != routes.end()) return it->second(request);
    }
    if (unmatched) return unmatched(request);
    return HttpReply::internalServerError();
}

void LocalHttpServer::Impl::serve(tcp::socket& socket) {
    try {
        // Replies go out as headers, then body runs; without this the body would wait for the
        // client's delayed acknowledgement of the headers.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        TimedSocket stream(socket, idleTimeout);
        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        parser.header_limit(maxHeaderBytes);
        parser.body_limit(maxBodyBytes);
        boost::system::error_code ec;
        http::read_header(stream, buffer, parser, ec);
        if (!ec && !parser.is_done()) {
            const auto& head = parser.get();
            auto expect = head.find(http::field::expect);
            if (expect != head.end() && beast::iequals(expect->value(), "100-continue")) {
                static constexpr std::string_view proceed = "HTTP/1.1 100 Continue\r\n\r\n";
                asio::write(stream, asio::buffer(proceed.data(), proceed.size()), ec);
            }
            if (!ec) http::read(stream, buffer, parser, ec);
        }

        std::optional<HttpReply> reply;
        HttpRequest request;
        if (ec) {
            // Nothing usable arrived (or the peer went away or fell silent): a parse failure still
            // gets an answer.
            if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
                ec != asio::error::timed_out)
                reply = HttpReply{400, "Bad Request", {}, {}};
        } else {
            auto& message = parser.get();
            switch (message.method()) {
            case http::verb::get: request.method = HttpMethod::get; break;
            case http::verb::post: request.method = HttpMethod::post; break;
            case http::verb::delete_: request.method = HttpMethod::del; break;
            default: request.method = HttpMethod::get; break;
            }
            bool knownMethod = message.method() == http::verb::get || message.method() == http::verb::post ||
                               message.method() == http::verb::delete_;
            std::string_view target(message.target().data(), message.target().size());
            auto hash = target.find('#');
            if (hash != std::string_view::npos) target = target.substr(0, hash);
            auto question = target.find('?');
            request.path = std::string(target.substr(0, question));
            if (question != std::string_view::npos) request.query = splitQuery(target.substr(question + 1));
            for (const auto& field : message) {
                std::string name = lowerCased(std::string_view(field.name_string().data(), field.name_string().size()));
                request.headers.emplace(std::move(name), trimmed(std::string_view(field.value().data(), field.value().size())));
            }
            request.body = std::move(message.body());
            try {
                reply = dispatch(request, knownMethod);
            } catch (...) {
                reply = HttpReply::internalServerError();
            }
        }

        if (reply) {
            http::response<http::empty_body> head{static_cast<http::status>(reply->status), 11};
            head.reason(reply->reason);
            for (const auto& [name, value] : reply->headers) head.insert(name, value);
            http::response_serializer<http::empty_body> serializer{head};
            http::write_header(stream, serializer, ec);
            if (!ec && reply->body) {
                BodyWriter writer = [&stream](std::string_view bytes) {
                    asio::write(stream, asio::buffer(bytes.data(), bytes.size()));
                };
                try {
                    reply->body(writer);
                } catch (...) {
                    // The reply is cut off; the status line and headers are already out.
                }
            }
        }
        socket.shutdown(tcp::socket::shutdown_send, ec);
    } catch (...) {
    }
}

}  // namespace api
