#include "tests/support/WebSocketTestClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/x509v3.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

struct Url {
    bool secure = false;
    std::string host;  // without brackets
    std::string port;
    std::string target;
};

Url parseUrl(const std::string& url) {
    Url out;
    std::string rest;
    if (url.rfind("ws://", 0) == 0) {
        rest = url.substr(5);
    } else if (url.rfind("wss://", 0) == 0) {
        out.secure = true;
        rest = url.substr(6);
    } else {
        throw std::invalid_argument("not a WebSocket URL: " + url);
    }
    auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    out.target = slash == std::string::npos ? "/" : rest.substr(slash);
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        out.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') out.port = authority.substr(close + 2);
    } else {
        auto colon = authority.rfind(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string::npos) out.port = authority.substr(colon + 1);
    }
    if (out.port.empty()) out.port = out.secure ? "443" : "80";
    return out;
}

bool isIpAddress(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

// Messages and the end of the connection, shared between the reading thread and the test.
struct WebSocketTestClient::Connection {
    virtual ~Connection() = default;
    virtual void send(const std::string& text) = 0;
    virtual void close(int code) = 0;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> messages;  // guarded by mutex
    std::optional<int> closeCode;      // guarded by mutex; set once the connection ended

    void deliver(std::string message) {
        std::lock_guard lock(mutex);
        messages.push_back(std::move(message));
        changed.notify_all();
    }
    void ended(int code) {
        std::lock_guard lock(mutex);
        if (!closeCode) closeCode = code;
        changed.notify_all();
    }
};

namespace {

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// One connection over `Stream`: the io_context and the TLS context are declared before the
// stream so they outlive it; one thread runs the context and keeps a read pending.
template <class Stream>
class StreamConnection final : public WebSocketTestClient::Connection {
public:
    StreamConnection(const Url& url, const WebSocketTestClient::Options& options,
                     std::shared_ptr<asio::ssl::context> tls)
        : tls_(std::move(tls)) {
        if constexpr (std::is_same_v<Stream, TlsStream>)
            ws_.emplace(context_, *tls_);
        else
            ws_.emplace(context_);
        work_.emplace(context_.get_executor());
        thread_ = std::thread([this] { context_.run(); });
        try {
            handshake(url, options);
        } catch (...) {
            stopThread();
            throw;
        }
        asio::post(ws_->get_executor(), [this] { readNext(); });
    }

    ~StreamConnection() override {
        try {
            close(1000);
        } catch (const std::exception&) {
            // The connection is going away regardless.
        }
        stopThread();
    }

    void send(const std::string& text) override {
        std::lock_guard writing(writeMutex_);
        auto done = std::make_shared<std::promise<beast::error_code>>();
        auto future = done->get_future();
        auto message = std::make_shared<std::string>(text);
        asio::post(ws_->get_executor(), [this, message, done] {
            ws_->text(true);
            ws_->async_write(asio::buffer(*message), [done, message](beast::error_code ec, std::size_t) {
                done->set_value(ec);
            });
        });
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            throw std::runtime_error("send did not finish");
        if (auto ec = future.get()) throw std::runtime_error("send failed: " + ec.message());
    }

    void close(int code) override {
        std::lock_guard writing(writeMutex_);
        {
            std::lock_guard lock(mutex);
            if (closeCode) return;
        }
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        asio::post(ws_->get_executor(), [this, code, done] {
            ws_->async_close(websocket::close_reason(static_cast<std::uint16_t>(code)),
                             [this, code, done](beast::error_code ec) {
                                 // Our own close handshake finished: the connection ended with our code.
                                 ended(ec ? 1006 : code);
                                 done->set_value();
                             });
        });
        future.wait_for(std::chrono::seconds(10));
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return closeCode.has_value(); });
    }

private:
    void stopThread() {
        work_.reset();
        context_.stop();
        if (thread_.joinable()) thread_.join();
    }

    void readNext() {
        ws_->async_read(buffer_, [this](beast::error_code ec, std::size_t) {
            if (ec) {
                ended(ec == websocket::error::closed ? static_cast<int>(ws_->reason().code) : 1006);
                return;
            }
            deliver(beast::buffers_to_string(buffer_.data()));
            buffer_.consume(buffer_.size());
            readNext();
        });
    }

    void handshake(const Url& url, const WebSocketTestClient::Options& options);

    asio::io_context context_;
    std::shared_ptr<asio::ssl::context> tls_;
    std::optional<Stream> ws_;
    beast::flat_buffer buffer_;
    std::mutex writeMutex_;  // one write or close at a time
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread thread_;
};

template <class Stream>
void StreamConnection<Stream>::handshake(const Url& url, const WebSocketTestClient::Options& options) {
    auto& ws = *ws_;
    auto& lowest = beast::get_lowest_layer(ws);
    try {
        tcp::resolver resolver(context_);
        auto endpoints = resolver.async_resolve(url.host, url.port, asio::use_future).get();
        lowest.expires_after(options.timeout);
        lowest.async_connect(endpoints, asio::use_future).get();
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            SSL* ssl = ws.next_layer().native_handle();
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
            if (isIpAddress(url.host)) {
                X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str());
            } else {
                SSL_set_tlsext_host_name(ssl, url.host.c_str());
                X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), 0);
            }
            lowest.expires_after(options.timeout);
            ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_future).get();
        }
    } catch (const boost::system::system_error& e) {
        throw WebSocketTestClient::HandshakeError(0, {}, std::string("connect failed: ") + e.what());
    }
    lowest.expires_never();
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
    timeouts.handshake_timeout = options.timeout;
    ws.set_option(timeouts);
    ws.read_message_max(256u * 1024 * 1024);
    auto headers = options.headers;
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
        for (const auto& [name, value] : headers) request.set(name, value);
    }));
    websocket::response_type response;
    const std::string host =
        url.host.find(':') != std::string::npos ? "[" + url.host + "]:" + url.port : url.host + ":" + url.port;
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto future = done->get_future();
    asio::post(ws.get_executor(), [&ws, &response, host, target = url.target, done] {
        ws.async_handshake(response, host, target, [done](beast::error_code ec) { done->set_value(ec); });
    });
    if (beast::error_code ec = future.get()) {
        int status = response.result_int() == 101 ? 0 : static_cast<int>(response.result_int());
        throw WebSocketTestClient::HandshakeError(status, response.body(), "upgrade refused: " + ec.message());
    }
}

}  // namespace

WebSocketTestClient::WebSocketTestClient(const std::string& url, Options options) {
    Url parsed = parseUrl(url);
    if (!parsed.secure) {
        connection_ = std::make_unique<StreamConnection<PlainStream>>(parsed, options, nullptr);
        return;
    }
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    tls->set_verify_mode(asio::ssl::verify_peer);
    if (options.caFile) tls->load_verify_file(options.caFile->string());
    connection_ = std::make_unique<StreamConnection<TlsStream>>(parsed, options, std::move(tls));
}

WebSocketTestClient::~WebSocketTestClient() = default;

void WebSocketTestClient::send(const std::string& text) { connection_->send(text); }

std::optional<std::string> WebSocketTestClient::receive(std::chrono::milliseconds deadline) {
    std::unique_lock lock(connection_->mutex);
    connection_->changed.wait_for(lock, deadline, [&] {
        return !connection_->messages.empty() || connection_->closeCode.has_value();
    });
    if (connection_->messages.empty()) return std::nullopt;
    std::string message = std::move(connection_->messages.front());
    connection_->messages.pop_front();
    return message;
}

std::optional<int> WebSocketTestClient::waitForClose(std::chrono::milliseconds deadline) {
    std::unique_lock lock(connection_->mutex);
    connection_->changed.wait_for(lock, deadline, [&] { return connection_->closeCode.has_value(); });
    return connection_->closeCode;
}

bool WebSocketTestClient::isOpen() const {
    std::lock_guard lock(connection_->mutex);
    return !connection_->closeCode.has_value();
}

void WebSocketTestClient::close(int code) { connection_->close(code); }

}  // namespace testsupport
