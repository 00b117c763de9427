#include "emulator/EmulatorServer.h"

#include "emulator/EmulatorCrypto.h"
#include "emulator/EmulatorService.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <malloc.h>

#include <atomic>
#include <deque>
#include <iostream>
#include <thread>

namespace emulator {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Restarted for the TLS handshake, for each request read and for each answer written; switched off
// while a request is held and after an upgrade.
constexpr auto kIdleTimeout = std::chrono::seconds(60);

using Request = http::request<http::string_body>;

// Copies everything it needs out of the request, so the call stays valid after the request is
// moved or the answer is delayed.
HttpCall callOf(const Request& request) {
    HttpCall call;
    call.method = std::string(request.method_string());
    std::string_view target(request.target().data(), request.target().size());
    auto question = target.find('?');
    // The target is split at the first '?' before decoding, so an encoded "%3F" stays part of the
    // path. A path that cannot be decoded is kept as it was sent.
    call.path = percentDecode(target.substr(0, question)).value_or(std::string(target.substr(0, question)));
    if (question != std::string_view::npos) call.query = parseQuery(target.substr(question + 1));
    // Names are lowercased so that lookups need not care about case. When a header is repeated,
    // the last value stays.
    for (const auto& field : request) call.headers[asciiLowercased(std::string(field.name_string()))] = std::string(field.value());
    call.body = request.body();
    return call;
}

// The type of a frame the server sends, for frame faults.
std::string frameType(const std::string& frame) {
    // Takes the last "type" in the text, written without spaces:
    // {"payload":{"type":"a"},"type":"b"} gives "b". The 8 added below is the length of the
    // searched text, so `at` then points to the first character of the value.
    auto at = frame.rfind("\"type\":\"");
    if (at == std::string::npos) return {};
    at += 8;
    auto end = frame.find('"', at);
    return frame.substr(at, end - at);
}

}  // namespace

// ---- sync sockets ---------------------------------------------------------------------------

class SyncSocket : public std::enable_shared_from_this<SyncSocket> {
public:
    virtual ~SyncSocket() = default;
    virtual void send(std::shared_ptr<const std::string> frame) = 0;
    virtual void closeWith(int code, std::string reason) = 0;
    // Set before the session runs. The hub files the socket under peer.spaceId and looks there
    // again to remove it, so the space must not change in between.
    SyncPeer peer;
};

// Every open sync socket by space; the model's listener.
class SyncHub final : public SyncListener {
public:
    void add(const std::shared_ptr<SyncSocket>& socket) {
        std::lock_guard lock(mutex_);
        sockets_[socket->peer.spaceId].push_back(socket);
    }
    // Also drops entries whose socket is gone. When called from a destructor, the socket's own
    // weak pointer has already expired, so it is the !live test that removes it.
    void remove(const SyncSocket* socket) {
        std::lock_guard lock(mutex_);
        auto& list = sockets_[socket->peer.spaceId];
        std::erase_if(list, [&](const std::weak_ptr<SyncSocket>& s) {
            auto live = s.lock();
            return !live || live.get() == socket;
        });
    }
    // Returns owning pointers, so callers send and close after the mutex is released and the
    // sockets cannot vanish meanwhile.
    std::vector<std::shared_ptr<SyncSocket>> of(const std::string& spaceId) {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<SyncSocket>> out;
        for (auto& s : sockets_[spaceId])
            if (auto live = s.lock()) out.push_back(live);
        return out;
    }
    // All sockets share the one string; nothing is copied per receiver.
    void publish(const std::string& spaceId, std::shared_ptr<const std::string> frame) override {
        for (auto& socket : of(spaceId)) socket->send(frame);
    }
    // One user may have several sockets in a space, and each of them is closed. Other members are
    // not touched.
    void revoke(const std::string& spaceId, const std::string& userId) override {
        for (auto& socket : of(spaceId))
            if (socket->peer.userId == userId) socket->closeWith(4001, "membership revoked");
    }
    void close(const std::string& spaceId, int code, const std::string& reason) override {
        for (auto& socket : of(spaceId)) socket->closeWith(code, reason);
    }

private:
    std::mutex mutex_;
    // Weak, so the hub does not keep a socket alive whose connection has ended.
    std::map<std::string, std::vector<std::weak_ptr<SyncSocket>>> sockets_;  // guarded by mutex_
};

template <class Stream>
class SyncSession final : public SyncSocket {
public:
    SyncSession(websocket::stream<Stream> ws, EmulatorService& service, SyncHub& hub)
        : ws_(std::move(ws)), service_(service), hub_(hub) {}

    // The hub is used here, so it must outlive every session.
    ~SyncSession() override { hub_.remove(this); }

    void run(Request request, bool member) {
        // Stored in the session because async_accept works on the request after this method has
        // returned.
        request_ = std::move(request);
        ws_.read_message_max(EmulatorServer::maxFrameBytes);
        // Each frame goes out as one message frame, not in pieces of a few kilobytes, each of
        // which would cost a write and a turn of the event loop.
        ws_.auto_fragment(false);
        // Beast's own handshake and idle timeouts for the server role. They take over from the TCP
        // stream's timer, which is turned off before the upgrade.
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        auto self = std::static_pointer_cast<SyncSession>(shared_from_this());
        ws_.async_accept(request_, [self, member](beast::error_code ec) {
            if (ec) return;
            // The handshake is completed for a non-member too, because a close code can only be
            // sent over an open websocket. Such a socket neither joins the hub nor reads a frame.
            if (!member) {
                self->closeWith(4001, "not a member of this space");
                return;
            }
            // Joined before the first read, so the socket already receives what is published while
            // its first frame is handled.
            self->hub_.add(self);
            self->readNext();
        });
    }

    // May be called from any thread. dispatch moves the work to the socket's executor, where the
    // queue and flags may be touched, or runs it at once when already there.
    void send(std::shared_ptr<const std::string> frame) override {
        auto self = std::static_pointer_cast<SyncSession>(shared_from_this());
        asio::dispatch(ws_.get_executor(), [self, frame] { self->enqueue(frame); });
    }

    void closeWith(int code, std::string reason) override {
        auto self = std::static_pointer_cast<SyncSession>(shared_from_this());
        asio::dispatch(ws_.get_executor(), [self, code, reason] {
            self->closing_ = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
            // Frames still waiting are given up in favour of the close. A frame being written is
            // not harmed, because its write handler holds a reference to it.
            self->queue_.clear();
            self->pending_ = 0;
            // With a write under way nothing is started here; its handler calls flush(), which
            // then finds closing_ set.
            if (!self->writing_) self->flush();
        });
    }

private:
    void readNext() {
        auto self = std::static_pointer_cast<SyncSession>(shared_from_this());
        ws_.async_read(buffer_, [self](beast::error_code ec, std::size_t) {
            // No new read is started, so the session loses the reference the read handler held.
            // Once other handlers are done too, the destructor takes it out of the hub.
            if (ec) return;
            std::string text = beast::buffers_to_string(self->buffer_.data());
            // Emptied before the next read, which would otherwise append its frame to this one.
            self->buffer_.consume(self->buffer_.size());
            SyncOutput output = self->service_.handleFrame(self->peer, text);
            // Already on the executor, so the replies go directly into the queue, in the order the
            // service gave them.
            for (auto& frame : output.frames) self->enqueue(std::make_shared<const std::string>(std::move(frame)));
            self->readNext();
        });
    }

    // On the socket's executor.
    void enqueue(std::shared_ptr<const std::string> frame) {
        if (closing_) return;
        // A fault for this type of frame is tried first; only if there is none is one for any type
        // ("*") taken.
        auto fault = service_.faults().take(frameType(*frame), peer.spaceId);
        if (!fault) fault = service_.faults().take("*", peer.spaceId);
        if (fault) {
            if (fault->drop) return;
            if (fault->closeCode) {
                closeWith(*fault->closeCode, fault->body);
                return;
            }
            // The replacement text goes through the rest of the method, so it can also be held and
            // counts with its own size.
            if (fault->raw) frame = std::make_shared<const std::string>(*fault->raw);
            if (fault->hold) {
                // Holds the whole queue, not just this frame: later frames wait behind it and keep
                // their order. Closing is not held back.
                held_ = true;
                // Weak, so that a hold that is not released does not keep an ended socket alive.
                auto weak = std::weak_ptr<SyncSocket>(shared_from_this());
                service_.faults().onRelease([weak] {
                    if (auto live = std::static_pointer_cast<SyncSession>(weak.lock()))
                        asio::dispatch(live->ws_.get_executor(), [live] {
                            live->held_ = false;
                            if (!live->writing_) live->flush();
                        });
                });
            }
        }
        // Counts the bytes queued, including the frame being written, which leaves the queue only
        // when its write is done.
        pending_ += frame->size();
        if (pending_ > EmulatorServer::maxPendingBytes) {
            // A reader this slow would hold unbounded memory: drop it.
            closeWith(1013, "too far behind");
            return;
        }
        queue_.push_back(std::move(frame));
        if (!writing_) flush();
    }

    // The one place that starts a write or a close. Callers outside the write handler check
    // writing_ first, because a Beast websocket allows only one write at a time.
    void flush() {
        // Comes before the test of held_ and the queue, so a close goes out even while frames are
        // held. closed_ makes sure it is started once.
        if (closing_ && !closed_) {
            closed_ = true;
            writing_ = true;
            auto self = std::static_pointer_cast<SyncSession>(shared_from_this());
            ws_.async_close(*closing_, [self](beast::error_code) { self->writing_ = false; });
            return;
        }
        if (held_ || queue_.empty() || closed_) return;
        writing_ = true;
        auto frame = queue_.front();
        ws_.text(true);
        auto self = std::static_pointer_cast<SyncSession>(shared_from_this());
        // The handler captures the frame because asio::buffer only points at its bytes, which must
        // live until the write ends.
        ws_.async_write(asio::buffer(*frame), [self, frame](beast::error_code ec, std::size_t) {
            self->writing_ = false;
            if (ec) return;
            // closeWith() may have emptied the queue during the write. It also set pending_ to 0
            // then, so there is nothing to subtract.
            if (!self->queue_.empty()) {
                self->pending_ -= self->queue_.front()->size();
                self->queue_.pop_front();
            }
            self->flush();
        });
    }

    websocket::stream<Stream> ws_;
    EmulatorService& service_;
    SyncHub& hub_;
    Request request_;  // the upgrade request, kept until the accept completes
    beast::flat_buffer buffer_;
    // All below on the socket's executor only.
    std::deque<std::shared_ptr<const std::string>> queue_;
    std::uint64_t pending_ = 0;
    bool writing_ = false;
    // Set by a hold fault and cleared on release; flush() starts no frame while it is set.
    bool held_ = false;
    bool closed_ = false;
    std::optional<websocket::close_reason> closing_;
};

// ---- HTTP sessions --------------------------------------------------------------------------

struct ServerContext {
    // Both pointers are filled in before the first accept, so sessions use them without a check.
    EmulatorService* service = nullptr;
    SyncHub* hub = nullptr;
    // Raised and lowered by the constructor and destructor of HttpSession, on several threads,
    // hence atomic. The accept loop compares it with maxConnections.
    std::atomic<int> connections{0};
};

template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
public:
    HttpSession(Stream stream, ServerContext& context) : stream_(std::move(stream)), context_(context) {
        ++context_.connections;
    }
    ~HttpSession() { --context_.connections; }

    void start() {
        // A TLS stream must finish its handshake before HTTP can be read; a plain one reads at
        // once.
        if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
            beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
            auto self = this->shared_from_this();
            stream_.async_handshake(asio::ssl::stream_base::server, [self](beast::error_code ec) {
                if (!ec) self->readRequest();
            });
        } else {
            readRequest();
        }
    }

private:
    void readRequest() {
        // A parser takes one message only, so each request gets a new one with its limits set
        // again. buffer_ is kept, as it may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(EmulatorServer::maxHeaderBytes);
        parser_->body_limit(EmulatorServer::maxBodyBytes);
        beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
        auto self = this->shared_from_this();
        http::async_read(stream_, buffer_, *parser_, [self](beast::error_code ec, std::size_t) {
            // Timeouts, a closed connection and exceeded limits all end here: no answer is
            // written, and the session ends with its last reference.
            if (ec) return;
            self->onRequest(self->parser_->release());
        });
    }

    void onRequest(Request request) {
        request_ = std::move(request);
        HttpCall call = callOf(request_);
        EmulatorService& service = *context_.service;
        if (websocket::is_upgrade(request_)) {
            auto upgrade = service.checkUpgrade(call);
            HttpAnswer record;
            record.route = "sync.upgrade";
            record.userId = upgrade.peer.userId.empty() ? std::nullopt : std::optional(upgrade.peer.userId);
            // A fault can replace the status, but only after checkUpgrade has run, so the peer is
            // still recorded.
            if (auto fault = service.faults().take("sync.upgrade"); fault && fault->status) upgrade.status = *fault->status;
            // A status of 0 means the upgrade is accepted and is recorded as 101, the HTTP status
            // for switching protocols.
            record.status = upgrade.status == 0 ? 101 : upgrade.status;
            service.noteRequest(call, record);
            if (upgrade.status != 0) {
                write(errorAnswer(upgrade.status, upgrade.status == 401   ? "Unauthorized"
                                                  : upgrade.status == 403 ? "Forbidden origin"
                                                                          : "Not found"),
                      false);
                return;
            }
            beast::get_lowest_layer(stream_).expires_never();
            // The stream is moved out, so this session must not use it from here on. It starts no
            // further read and ends when its handler returns.
            auto socket = std::make_shared<SyncSession<Stream>>(websocket::stream<Stream>(std::move(stream_)), service,
                                                                *context_.hub);
            socket->peer = upgrade.peer;
            socket->run(std::move(request_), upgrade.member);
            return;
        }
        const std::string route = service.routeOf(call);
        // Control routes take no faults. Otherwise a fault could hold or drop the very request
        // that is meant to release one.
        auto fault = route.rfind("control.", 0) == 0 ? std::nullopt : service.faults().take(route);
        if (fault && fault->drop) {
            HttpAnswer record;
            record.route = route;
            // The connection closes without an answer, which is recorded as status 0.
            record.status = 0;
            service.noteRequest(call, record);
            beast::get_lowest_layer(stream_).close();
            return;
        }
        if (fault && fault->hold) {
            // Keep the request until the control API releases it, then answer it normally.
            auto self = this->shared_from_this();
            auto executor = beast::get_lowest_layer(stream_).get_executor();
            // The wait may last longer than the idle time, so the timer is off; write() starts it
            // again.
            beast::get_lowest_layer(stream_).expires_never();
            service.faults().onRelease([self, executor, call]() {
                // The release may come from another connection's thread, so the answer is posted
                // to this connection's own executor. No fault is passed on: after a hold the
                // request is answered normally.
                asio::post(executor, [self, call] { self->answer(call, std::nullopt); });
            });
            return;
        }
        if (fault && fault->holdAnswer) {
            // Handled now (the service's state moves on), answered once the control API releases it.
            auto result = std::make_shared<HttpAnswer>(service.handle(call));
            auto self = this->shared_from_this();
            auto executor = beast::get_lowest_layer(stream_).get_executor();
            beast::get_lowest_layer(stream_).expires_never();
            service.faults().onRelease([self, executor, call, result]() {
                // The finished answer is passed as `handled`, so answer() does not run the call
                // through the service a second time.
                asio::post(executor, [self, call, result] { self->answer(call, std::nullopt, std::move(*result)); });
            });
            return;
        }
        answer(call, fault);
    }

    void answer(const HttpCall& call, const std::optional<Fault>& fault, std::optional<HttpAnswer> handled = std::nullopt) {
        EmulatorService& service = *context_.service;
        HttpAnswer result;
        // A fault with a status answers in place of the service: handle() is not called, so the
        // request changes nothing there. Next comes an answer made earlier, and only then the
        // service itself.
        if (fault && fault->status) {
            result.status = *fault->status;
            result.headers = fault->headers;
            result.body = fault->body;
            result.route = service.routeOf(call);
        } else if (handled) {
            result = std::move(*handled);
        } else {
            result = service.handle(call);
        }
        // Recorded before the write, so a client that has its answer can already find the request
        // among those noted.
        service.noteRequest(call, result);
        std::optional<std::size_t> cut = fault ? fault->cutBody : std::nullopt;
        // After a cut the connection must close. The client still waits for the missing bytes and
        // would read the next answer as the rest of this one.
        write(std::move(result), request_.keep_alive() && !cut, cut, fault && fault->undeclaredLength);
    }

    void write(HttpAnswer answer, bool keepAlive, std::optional<std::size_t> cut = std::nullopt,
               bool undeclaredLength = false) {
        auto response = std::make_shared<http::response<http::string_body>>();
        response->result(static_cast<unsigned>(answer.status));
        response->version(11);
        for (auto& [name, value] : answer.headers) response->set(name, value);
        response->body() = std::move(answer.body);
        // Sets Content-Length from the full body and so must come before the cut. With a body of
        // 100 bytes and a cut at 40, the header says 100 and 40 bytes follow.
        response->prepare_payload();
        if (undeclaredLength) response->chunked(true);  // drops Content-Length
        if (cut && *cut < response->body().size()) response->body().resize(*cut);  // Content-Length stays
        response->keep_alive(keepAlive);
        beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
        // The handler keeps both the session and the response alive, since async_write only refers
        // to them.
        auto self = this->shared_from_this();
        http::async_write(stream_, *response, [self, response, keepAlive](beast::error_code ec, std::size_t) {
            if (ec) return;
            if (keepAlive) {
                self->readRequest();
                return;
            }
            if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
                beast::get_lowest_layer(self->stream_).close();
            } else {
                beast::error_code ignored;
                // Closes the sending side only, so the client reads the answer to its end and then
                // sees the end of the stream.
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            }
        });
    }

    Stream stream_;
    ServerContext& context_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    // Kept after parsing because answer() asks it for keep_alive(), possibly long after the
    // request came in.
    Request request_;
};

}  // namespace emulator

namespace emulator {

// The order of members matters. They are destroyed from last to first, and destroying the
// io_context also destroys pending handlers and the sessions they hold. Those sessions still lower
// context.connections and leave the hub, so hub, context and service must be declared before ioc.
struct EmulatorServer::Impl {
    std::shared_ptr<EmulatorModel> model;
    ServerOptions options;
    std::unique_ptr<EmulatorService> service;
    SyncHub hub;
    ServerContext context;
    std::optional<asio::ssl::context> tls;  // outlives the io_context and its streams
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::vector<std::thread> threads;
    // Made with the object, so the key can be read before start().
    std::string controlKey = randomToken(24);
    std::uint16_t port = 0;
    bool running = false;

    std::string scheme(bool web) const { return tls ? (web ? "https" : "wss") : (web ? "http" : "ws"); }

    // One accept is pending at a time, and each handler starts the next. A branch that returned
    // without doing so would stop the server from taking connections; only the closed acceptor
    // does that.
    void accept() {
        // Each connection gets its own strand: its handlers do not overlap, although several
        // threads run the io_context.
        acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
            if (ec) {
                if (ec != asio::error::operation_aborted) accept();
                return;
            }
            // Over the limit the connection is closed without an answer, and accepting goes on.
            if (context.connections.load() >= maxConnections) {
                beast::error_code ignored;
                socket.close(ignored);
                accept();
                return;
            }
            // Answers and frames go out whole at once: no waiting for the peer's acknowledgement
            // of the last piece of the one before.
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            if (tls) {
                std::make_shared<HttpSession<beast::ssl_stream<beast::tcp_stream>>>(
                    beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls), context)
                    ->start();
            } else {
                std::make_shared<HttpSession<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), context)->start();
            }
            accept();
        });
    }
};

EmulatorServer::EmulatorServer(std::shared_ptr<EmulatorModel> model, ServerOptions options)
    : impl_(std::make_unique<Impl>()) {
    impl_->model = std::move(model);
    impl_->options = std::move(options);
}

EmulatorServer::~EmulatorServer() { stop(); }

void EmulatorServer::start() {
    Impl& d = *impl_;
    if (d.options.tlsCertificate || d.options.tlsKey) {
        // Either option alone is refused, so a half-given setup does not fall back to plain HTTP.
        if (!d.options.tlsCertificate || !d.options.tlsKey)
            throw StartError("--tls-cert and --tls-key go together");
        try {
            d.tls.emplace(asio::ssl::context::tls_server);
            // With these versions turned off, TLS 1.2 is the oldest one a client can use.
            d.tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                               asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                               asio::ssl::context::no_tlsv1_1);
            d.tls->use_certificate_chain_file(d.options.tlsCertificate->string());
            d.tls->use_private_key_file(d.options.tlsKey->string(), asio::ssl::context::pem);
        } catch (const boost::system::system_error& e) {
            throw StartError("cannot load the TLS certificate or key: " + e.code().message());
        }
    }
    try {
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), d.options.port);
        d.acceptor.open(endpoint.protocol());
        d.acceptor.set_option(asio::socket_base::reuse_address(true));
        d.acceptor.bind(endpoint);
        d.acceptor.listen(asio::socket_base::max_listen_connections);
        // Port 0 lets the system choose, so the real number is known only after bind. The origin
        // and sync URL below are built from it, which is why listening comes before the service is
        // made.
        d.port = d.acceptor.local_endpoint().port();
    } catch (const boost::system::system_error& e) {
        const std::string address = "127.0.0.1:" + std::to_string(d.options.port);
        if (e.code() == boost::system::errc::address_in_use)
            throw StartError(address + " is in use (another program listens there; --port chooses another port, "
                                       "0 any free one)");
        throw StartError("cannot listen on " + address + ": " + e.code().message());
    }
    ServiceSettings settings;
    settings.origin = d.scheme(true) + "://127.0.0.1:" + std::to_string(d.port);
    settings.syncURL = d.scheme(false) + "://127.0.0.1:" + std::to_string(d.port) + "/sync";
    settings.signingKey = randomToken(32);
    settings.controlKey = d.controlKey;
    settings.manualClock = d.options.manualClock;
    settings.minPartBytes = d.options.minPartBytes;
    d.service = std::make_unique<EmulatorService>(d.model, settings);
    d.context.service = d.service.get();
    d.context.hub = &d.hub;
    // Service, hub and listener are in place before the first connection is accepted, since
    // sessions rely on them.
    d.model->setSyncListener(&d.hub);
    d.accept();
    d.running = true;
    // Started after accept(), because run() returns at once when the io_context has no work. A
    // thread count of 0 or less still gives one thread.
    for (int i = 0; i < std::max(1, d.options.threads); ++i) d.threads.emplace_back([&d] { d.ioc.run(); });
}

// Does nothing when the server is not running, so calling it and then destroying the object is
// fine. It joins the worker threads and therefore must not be called from one of them.
void EmulatorServer::stop() {
    Impl& d = *impl_;
    if (!d.running) return;
    d.running = false;
    asio::post(d.ioc, [&d] {
        beast::error_code ignored;
        d.acceptor.close(ignored);
    });
    if (d.service) d.service->faults().releaseAll();
    d.ioc.stop();
    for (auto& t : d.threads) t.join();
    d.threads.clear();
    // The model is shared and may outlive this server, while the hub goes with it. By now the
    // threads are joined, so none of them still runs a session.
    d.model->setSyncListener(nullptr);
}

std::uint16_t EmulatorServer::port() const { return impl_->port; }
// Like syncURL() and service(), this needs a start() that succeeded, since the service is created
// there. It still works after stop(), which keeps the service.
std::string EmulatorServer::origin() const { return impl_->service->settings().origin; }
std::string EmulatorServer::syncURL() const { return impl_->service->settings().syncURL; }
const std::string& EmulatorServer::controlKey() const { return impl_->controlKey; }
EmulatorService& EmulatorServer::service() { return *impl_->service; }

// Changes the allocator for the whole process, not just for the server.
void keepFreedMemoryForReuse() {
    // Fixed thresholds also end glibc's own adjustment of them. A large frame stays on the heap
    // (up to 32 MiB, the most allowed), and up to 256 MiB of free heap is kept before any goes back.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

}  // namespace emulator
