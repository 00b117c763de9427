/*
 * Runs the feed's WebSocket connections on Boost.Beast, all on one I/O thread that a Runner starts
 * with the first usable request. The feed holds a Handle, which posts send, receive and close to
 * that thread, where a Connection carries them out. A connection resolves the host, connects, does
 * the TLS handshake if the address is secure, upgrades, and then handles one read and one write at
 * a time until finish() reports its end. Its working state needs no lock because only the I/O
 * thread touches it; the peer's close code and reason and the refused status are read from other
 * threads under a mutex. A request that cannot be tried gets a RefusedSocket instead, with its
 * failure reported before make() returns.
 */
#include "Server/feed/BeastSyncSockets.h"

#include "platform/AsciiText.h"
#include "platform/HttpClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using SendCompletion = std::function<void(const std::optional<std::string>&)>;

// Where a socket URL leads.
struct Target {
    bool secure = false;
    std::string host;        // without brackets
    std::string port;
    std::string hostHeader;  // "host[:port]", the port only when it is not the scheme's default
    std::string path;        // path and query
};

// Gives nothing for an address that has no scheme, has one other than ws or wss, does not parse,
// or is plain ws to another machine.
std::optional<Target> targetOf(const std::string& url) {
    // The URL parser knows HTTP's schemes only: parse the address as its HTTP twin.
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) return std::nullopt;
    const std::string scheme = platform::asciiLowercased(std::string_view(url).substr(0, schemeEnd));
    if (scheme != "ws" && scheme != "wss") return std::nullopt;
    auto parts = platform::HttpClient::parseURL((scheme == "wss" ? "https" : "http") + url.substr(schemeEnd));
    if (!parts) return std::nullopt;
    Target target;
    target.secure = scheme == "wss";
    // The bearer token travels in the upgrade request: plain text only to this machine.
    if (!target.secure && !platform::HttpClient::isLoopbackHost(parts->host)) return std::nullopt;
    target.host = parts->host;
    target.port = std::to_string(parts->port);
    // Only an IPv6 literal holds a colon here. The Host header needs it in brackets, while the
    // resolver and the certificate check take it without.
    const bool v6 = target.host.find(':') != std::string::npos;
    target.hostHeader = v6 ? "[" + target.host + "]" : target.host;
    if (parts->port != (target.secure ? 443 : 80)) target.hostHeader += ":" + target.port;
    const auto authorityStart = url.find("://") + 3;
    // The path is cut from the original text, and a query may follow the host directly: "?x=1"
    // becomes "/?x=1". A fragment is not sent, so "#top" alone is erased and becomes "/".
    const auto pathStart = url.find_first_of("/?#", authorityStart);
    target.path = pathStart == std::string::npos ? "/" : url.substr(pathStart);
    if (auto hash = target.path.find('#'); hash != std::string::npos) target.path.erase(hash);
    if (target.path.empty() || target.path.front() != '/') target.path.insert(0, "/");
    return target;
}

// Decides in secure() whether the certificate is checked against an address or a name.
bool isIPAddress(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// One connection, driven on the I/O thread only (the handle posts every call there). `mutex_`
// guards the peer's close code and reason, which the feed reads from its own queue.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(asio::io_context& context, SyncSocket::Request request, SyncSocket::Events events, Target target)
        : request_(std::move(request)), events_(std::move(events)), target_(std::move(target)),
          resolver_(context), deadline_(context) {}
    virtual ~Connection() = default;

    // Weak, because the handle owns the connection and a strong pointer back would keep both alive
    // for good. It has to be set before start() runs: without an owner the events are silently
    // skipped.
    void setOwner(std::weak_ptr<SyncSocket> owner) { owner_ = std::move(owner); }

    // ---- on the I/O thread ----
    void start() {
        // One limit for resolving, connecting, the TLS handshake and the upgrade together;
        // opened() cancels it. Zero or less means 30 seconds.
        const auto limit = std::chrono::duration<double>(request_.timeoutSeconds > 0 ? request_.timeoutSeconds : 30);
        deadline_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
        deadline_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            // Cancelling gives an error code, but a timer that had already expired can still
            // arrive without one after opened(), hence the check of the phase.
            if (!ec && self->phase_ == Phase::connecting) self->fail("the request timed out");
        });
        resolver_.async_resolve(target_.host, target_.port,
                                [self = shared_from_this()](boost::system::error_code ec, tcp::resolver::results_type results) {
                                    // The handler still runs after abort() has cancelled the
                                    // resolver; the connection must not go on then.
                                    if (self->phase_ != Phase::connecting) return;
                                    if (ec) return self->fail("could not resolve the host: " + ec.message());
                                    self->connect(std::move(results));
                                });
    }

    // A text sent while still connecting is queued, and opened() starts the queue. After closing
    // has begun, the completion gets its error at once.
    void send(std::string text, SendCompletion completion) {
        if (phase_ == Phase::ended || closing_) {
            if (completion) completion(std::string("socket is not connected"));
            return;
        }
        outbox_.emplace_back(std::move(text), std::move(completion));
        writeNext();
    }

    // One receive waits at a time: ask for the next only after the previous completion ran. Once
    // the connection is over, the completion gets the reason kept in `endError_`.
    void receive(std::function<void(SyncSocket::Received)> completion) {
        if (phase_ == Phase::ended || closing_) {
            completion(SyncSocket::Received{std::nullopt, false, endError_.value_or("socket is not connected")});
            return;
        }
        waitingReceive_ = std::move(completion);
        readNext();
    }

    // Closes with `code`: pending sends and the waiting receive fail as cancelled.
    void close(int code) {
        if (phase_ == Phase::ended || closing_) return;
        // Set before the completions run, so that no send or receive is accepted from here on,
        // although the phase stays open during the close handshake.
        closing_ = true;
        endError_ = "cancelled";
        failPending("cancelled");
        // Before the upgrade there is no WebSocket to say goodbye on, so the transport is just
        // dropped.
        if (phase_ == Phase::connecting) return abort();
        closeStream(code);
    }

    // Ends the connection at once, without a close handshake.
    void abort() {
        closing_ = true;
        // The first reason is kept: fail() has already set it, and a bare abort counts as
        // cancelled. Pending completions get it before finish() reports the end to the owner.
        if (!endError_) endError_ = "cancelled";
        failPending(*endError_);
        resolver_.cancel();
        deadline_.cancel();
        closeTransport();
        finish(endError_);
    }

    int closeCode() const {
        std::lock_guard lock(mutex_);
        return peerCode_;
    }
    std::string closeReason() const {
        std::lock_guard lock(mutex_);
        return peerReason_;
    }
    int refusedUpgradeStatus() const {
        std::lock_guard lock(mutex_);
        return refusedStatus_;
    }

protected:
    enum class Phase { connecting, open, ended };

    // The steps the stream type supplies. Each is asynchronous and reports back: connect() through
    // opened(), upgradeRefused() or fail(), startRead() through readDone(), startWrite() through
    // writeDone() and closeStream() through closeDone(). closeTransport() alone acts at once.
    virtual void connect(tcp::resolver::results_type results) = 0;
    virtual void startRead() = 0;
    virtual void startWrite(const std::string& text) = 0;
    virtual void closeStream(int code) = 0;
    virtual void closeTransport() = 0;

    // The upgrade finished.
    void opened() {
        if (phase_ != Phase::connecting) return;
        phase_ = Phase::open;
        deadline_.cancel();
        // The owner hears of the opening before the texts queued during connecting are written.
        if (auto owner = owner_.lock(); owner && events_.opened) events_.opened(*owner);
        writeNext();
        readNext();
    }

    // The service answered the upgrade with another status than 101.
    void upgradeRefused(int status) {
        {
            // Stored before fail(), so that an owner told of the end can already read the status.
            std::lock_guard lock(mutex_);
            refusedStatus_ = status;
        }
        fail("the upgrade was refused: HTTP " + std::to_string(status));
    }

    // Connecting failed, or the connection broke.
    void fail(const std::string& error) {
        // Several handlers may fail one after another when a connection breaks; only the first
        // gets through and names the reason.
        if (phase_ == Phase::ended) return;
        if (!endError_) endError_ = error;
        abort();
    }

    void readNext() {
        // Reads only while a receive is waiting, so a slow receiver holds the peer back instead of
        // filling memory here. Beast handles pings and close frames as part of a read, so these
        // wait for a receive too.
        if (phase_ != Phase::open || reading_ || !waitingReceive_) return;
        reading_ = true;
        startRead();
    }

    void readDone(boost::system::error_code ec, SyncSocket::Message message, bool binary) {
        reading_ = false;
        if (!ec) {
            // The slot is emptied before the call, which leaves it free for the next receive.
            // After close() it is already empty, and a message that still arrives is dropped.
            if (auto completion = std::exchange(waitingReceive_, nullptr))
                completion(SyncSocket::Received{std::move(message), binary, std::nullopt});
            readNext();
            return;
        }
        // The read broke off because this side is closing, so the end is reported with that reason
        // and not with the read's own error.
        if (closing_) return finish(endError_);
        if (ec == websocket::error::closed) {
            const auto& reason = peerCloseReason();
            {
                std::lock_guard lock(mutex_);
                peerCode_ = reason.code;
                peerReason_ = std::string(reason.reason.data(), reason.reason.size());
            }
            endError_ = "the server closed the connection (code " + std::to_string(reason.code) + ")";
            // The close code first, so the owner learns why before the receive fails.
            if (auto owner = owner_.lock(); owner && events_.closed)
                events_.closed(*owner, static_cast<int>(reason.code), std::string(reason.reason.data(), reason.reason.size()));
            failPending(*endError_);
            closing_ = true;
            closeTransport();
            // A close by the peer is an orderly end, so the owner gets no error. Later receives
            // still get the text with the close code, from `endError_`.
            return finish(std::nullopt);
        }
        fail("receive failed: " + ec.message());
    }

    void writeNext() {
        // Beast allows one write at a time, so the next text waits until writeDone() calls here
        // again.
        if (phase_ != Phase::open || writing_ || outbox_.empty() || closing_) return;
        writing_ = true;
        startWrite(outbox_.front().first);
    }

    void writeDone(boost::system::error_code ec) {
        writing_ = false;
        if (outbox_.empty()) return;
        auto completion = std::move(outbox_.front().second);
        // Removed before its completion is called, so the queue already shows the true state by
        // then.
        outbox_.pop_front();
        if (completion) completion(ec ? std::optional<std::string>("send failed: " + ec.message()) : std::nullopt);
        // While closing, the failed write is expected and the close path reports the end itself.
        if (ec && !closing_) return fail("send failed: " + ec.message());
        writeNext();
    }

    // Reached whether or not the close handshake succeeded, so the socket is closed in both cases.
    void closeDone() {
        closeTransport();
        finish(endError_);
    }

    virtual const websocket::close_reason& peerCloseReason() const = 0;

    const SyncSocket::Request request_;
    const SyncSocket::Events events_;
    const Target target_;
    tcp::resolver resolver_;
    asio::steady_timer deadline_;
    Phase phase_ = Phase::connecting;

private:
    // Fails the waiting receive and the queued sends. The completion of a write already under way
    // is not called here: it stays queued and writeDone() calls it, so no send is answered twice.
    void failPending(const std::string& error) {
        if (auto completion = std::exchange(waitingReceive_, nullptr))
            completion(SyncSocket::Received{std::nullopt, false, error});
        // A write in progress keeps its buffer until it completes.
        auto pending = std::move(outbox_);
        // A moved-from deque has no guaranteed content, so it is cleared before it is used again.
        outbox_.clear();
        if (writing_ && !pending.empty()) {
            outbox_.push_back(std::move(pending.front()));
            pending.pop_front();
        }
        for (auto& [text, completion] : pending)
            if (completion) completion(error);
    }

    // The connection is over: tells the owner once.
    void finish(const std::optional<std::string>& error) {
        // The read, write, close and timer paths can all arrive here for the same connection; the
        // phase lets only the first one through.
        if (phase_ == Phase::ended) return;
        phase_ = Phase::ended;
        deadline_.cancel();
        if (auto owner = owner_.lock(); owner && events_.completed) events_.completed(*owner, error);
    }

    std::weak_ptr<SyncSocket> owner_;
    std::deque<std::pair<std::string, SendCompletion>> outbox_;
    std::function<void(SyncSocket::Received)> waitingReceive_;
    // Why the connection ended, set by the first cause. It outlives the end, so that a late
    // receive can still be told.
    std::optional<std::string> endError_;
    bool reading_ = false;
    bool writing_ = false;
    bool closing_ = false;

    mutable std::mutex mutex_;  // guards the three below
    // Zero until a close frame from the peer has been read.
    int peerCode_ = 0;
    std::string peerReason_;
    // Zero unless the service answered the upgrade with another status.
    int refusedStatus_ = 0;
};

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Carries out the steps on a plain or a TLS stream. The differences are chosen with `if
// constexpr`, because the plain stream has no TLS layer and the handshake code would not compile
// for it. Each handler checks that the phase is still connecting before it goes on, since the
// deadline or a close may have ended the attempt meanwhile.
template <class Stream>
class StreamConnection final : public Connection {
public:
    StreamConnection(asio::io_context& context, std::shared_ptr<asio::ssl::context> tls, SyncSocket::Request request,
                     SyncSocket::Events events, Target target)
        : Connection(context, std::move(request), std::move(events), std::move(target)), tls_(std::move(tls)) {
        if constexpr (std::is_same_v<Stream, TlsStream>)
            ws_.emplace(context, *tls_);
        else
            ws_.emplace(context);
    }

private:
    // Every asynchronous handler captures this pointer, which keeps the connection alive until the
    // handler has run, even when the handle is long gone.
    std::shared_ptr<StreamConnection> self() { return std::static_pointer_cast<StreamConnection>(shared_from_this()); }

    void connect(tcp::resolver::results_type results) override {
        // Tries the resolved addresses in turn until one accepts. It has no time limit of its own;
        // `deadline_` covers it.
        beast::get_lowest_layer(*ws_).async_connect(results, [self = self()](boost::system::error_code ec, const tcp::endpoint&) {
            if (self->phase_ != Phase::connecting) return;
            if (ec) return self->fail("could not connect: " + ec.message());
            self->secure();
        });
    }

    void secure() {
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            SSL* ssl = ws_->next_layer().native_handle();
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
            // With this flag a certificate name such as "w*.example" does not match, while
            // "*.example" still does.
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            // Binds the certificate check to the host asked for; without it a valid certificate
            // for some other host would pass. An address is compared with the addresses in the
            // certificate. A name is also sent as the TLS server name, which may not be an IP
            // literal. All of this must be set before the handshake starts.
            const bool pinned = isIPAddress(target_.host)
                                    ? X509_VERIFY_PARAM_set1_ip_asc(param, target_.host.c_str()) == 1
                                    : SSL_set_tlsext_host_name(ssl, target_.host.c_str()) == 1 &&
                                          X509_VERIFY_PARAM_set1_host(param, target_.host.c_str(), 0) == 1;
            if (!pinned) return fail("TLS handshake failed: cannot check the host name");
            ws_->next_layer().set_verify_mode(asio::ssl::verify_peer);
            ws_->next_layer().async_handshake(asio::ssl::stream_base::client, [self = self()](boost::system::error_code ec) {
                if (self->phase_ != Phase::connecting) return;
                if (ec) return self->fail("TLS handshake failed: " + self->handshakeFailure(ec));
                self->upgrade();
            });
        } else {
            upgrade();
        }
    }

    // Why the handshake failed: the certificate check's own reason (expired, unknown issuer,
    // another host's name, ...) when the server's certificate was refused.
    std::string handshakeFailure(const boost::system::error_code& ec) {
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            // The handshake's error code only says that verification failed; the reason is kept in
            // the TLS session, so it is asked first.
            const long verdict = SSL_get_verify_result(ws_->next_layer().native_handle());
            if (verdict != X509_V_OK)
                return std::string("the server's certificate was refused: ") + X509_verify_cert_error_string(verdict);
        }
        return ec.message();
    }

    void upgrade() {
        // From here the WebSocket layer keeps the time. Beast requires the TCP stream's own timer
        // to be off then, as the two would interfere.
        beast::get_lowest_layer(*ws_).expires_never();
        websocket::stream_base::timeout timeouts{};
        // Beast applies this limit to the close handshake as well, so a peer that never answers a
        // close cannot hold the connection open, although `deadline_` is cancelled by then.
        timeouts.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(request_.timeoutSeconds > 0 ? request_.timeoutSeconds : 30));
        // A quiet connection is not ended for being idle, and no pings are sent to test it.
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_->set_option(timeouts);
        // A longer message fails the read, and readDone() then ends the connection.
        ws_->read_message_max(request_.maxMessageBytes);
        // Beast runs this when it builds the upgrade request. set() replaces a field of the same
        // name, so the last of two equal names wins.
        ws_->set_option(websocket::stream_base::decorator([headers = request_.headers](websocket::request_type& request) {
            for (const auto& [name, value] : headers) request.set(name, value);
        }));
        ws_->async_handshake(response_, target_.hostHeader, target_.path, [self = self()](boost::system::error_code ec) {
            if (self->phase_ != Phase::connecting) return;
            if (ec) {
                const unsigned status = self->response_.result_int();
                if (status != 0 && status != 101) return self->upgradeRefused(static_cast<int>(status));
                return self->fail("the upgrade failed: " + ec.message());
            }
            self->response_ = {};
            self->opened();
        });
    }

    // A message is read straight into pieces of at most `pieceBytes`, each sized by what is left
    // of the frame being read: nothing is copied, and nothing of it stays here once handed on.
    static constexpr std::size_t pieceBytes = std::size_t{4} << 20;
    // The size suggested for the first piece, when no frame header has been read yet and the
    // length is unknown.
    static constexpr std::size_t firstReadBytes = 4096;

    void startRead() override { readPiece(); }

    void readPiece() {
        // A new piece is made only when the last one is full; a short read goes on filling the
        // same piece at `filled_`.
        if (pieces_.empty() || filled_ == pieces_.back().size()) {
            const std::size_t left = ws_->read_size_hint(firstReadBytes);
            pieces_.emplace_back();
            // A hint of 10 MiB gives a piece of 4 MiB and a hint of 0 a piece of 1 byte, so the
            // buffer is never empty and a read can always make progress.
            pieces_.back().resize(std::clamp<std::size_t>(left, 1, pieceBytes));
            filled_ = 0;
        }
        std::string& piece = pieces_.back();
        ws_->async_read_some(asio::buffer(piece.data() + filled_, piece.size() - filled_),
                             [self = self()](boost::system::error_code ec, std::size_t bytes) { self->pieceRead(ec, bytes); });
    }

    void pieceRead(boost::system::error_code ec, std::size_t bytes) {
        filled_ += bytes;
        if (!ec && !ws_->is_message_done()) return readPiece();
        SyncSocket::Message message;
        if (!ec) {
            // Cuts off the unused tail: a piece of 4096 bytes that received 100 becomes 100 long.
            // An empty message is handed on as one empty piece. After an error the partial message
            // is dropped.
            pieces_.back().resize(filled_);
            message.pieces = std::move(pieces_);
        }
        // Reset before readDone(), which may start reading the next message at once.
        pieces_ = {};
        filled_ = 0;
        readDone(ec, std::move(message), !ec && !ws_->got_text());
    }

    void startWrite(const std::string& text) override {
        ws_->text(true);
        ws_->async_write(asio::buffer(text), [self = self()](boost::system::error_code ec, std::size_t) { self->writeDone(ec); });
    }

    void closeStream(int code) override {
        // The code has to fit in 16 bits. The handler ignores the result, because the connection
        // ends either way.
        ws_->async_close(websocket::close_reason(static_cast<std::uint16_t>(code)),
                         [self = self()](boost::system::error_code) { self->closeDone(); });
    }

    void closeTransport() override {
        boost::system::error_code ignored;
        // Closing the socket makes outstanding operations complete with an error. Their handlers
        // then run and let go of the connection.
        beast::get_lowest_layer(*ws_).socket().close(ignored);
        beast::get_lowest_layer(*ws_).cancel();
    }

    const websocket::close_reason& peerCloseReason() const override { return ws_->reason(); }

    std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that refers to it
    std::optional<Stream> ws_;
    std::vector<std::string> pieces_;  // of the message being read
    std::size_t filled_ = 0;           // bytes read into the last piece
    websocket::response_type response_;
};

// The I/O context; shared by the runner, its thread while it runs, and every socket handle, so
// it outlives every connection object that refers to it.
struct Core {
    // One thread runs this context, so handlers never overlap.
    asio::io_context context{1};
};

// What the factory owns: the context, its thread and the TLS settings. Destroying it aborts the
// connections still open and joins the thread.
class Runner {
public:
    explicit Runner(BeastSyncSockets::Options options) : options_(std::move(options)) {}

    ~Runner() {
        std::vector<std::shared_ptr<Connection>> live;
        {
            std::lock_guard lock(mutex_);
            for (auto& weak : connections_)
                if (auto connection = weak.lock()) live.push_back(std::move(connection));
            // No connection was ever started, so there is nothing to stop or join.
            if (!thread_.joinable()) return;
        }
        // abort() belongs to the I/O thread, so it is posted there. The captured pointer keeps the
        // connection alive until then.
        for (auto& connection : live) asio::post(core_->context, [connection] { connection->abort(); });
        live.clear();
        // Without the work guard run() returns as soon as the aborted connections have no handlers
        // left.
        work_.reset();
        // A thread cannot join itself. Detaching works because the thread holds its own pointer to
        // the core and uses nothing else of the runner.
        if (std::this_thread::get_id() == thread_.get_id()) {
            // The last owner let go on the I/O thread itself: it finishes on its own.
            thread_.detach();
            return;
        }
        // Aborted connections finish at once; a stuck one must not hold the caller for long.
        if (ran_.wait_for(std::chrono::seconds(5)) != std::future_status::ready) core_->context.stop();
        thread_.join();
    }

    std::shared_ptr<SyncSocket> make(const SyncSocket::Request& request, SyncSocket::Events events);

private:
    // The TLS client settings, made once; an error text when the trusted certificates cannot be read.
    std::shared_ptr<asio::ssl::context> tlsContext(std::string& error) {
        std::lock_guard lock(mutex_);
        // A failure is remembered like a success: this runner does not read the certificates
        // again, and later secure requests get the same error text.
        if (tls_ || !tlsError_.empty()) {
            error = tlsError_;
            return tls_;
        }
        auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        boost::system::error_code ec;
        tls->set_verify_mode(asio::ssl::verify_peer, ec);
        if (!ec) tls->set_default_verify_paths(ec);
        // A file given in the options takes the place of the one named by the environment. Either
        // is added to the system's default certificates and does not replace them.
        auto extra = options_.extraCAFile ? options_.extraCAFile : BeastSyncSockets::processCAFile();
        if (!ec && extra) tls->load_verify_file(extra->string(), ec);
        if (ec) {
            tlsError_ = "cannot read the trusted certificates" + (extra ? " in " + extra->string() : std::string()) + ": " +
                        ec.message();
            error = tlsError_;
            return nullptr;
        }
        tls_ = std::move(tls);
        return tls_;
    }

    void startThread() {
        std::lock_guard lock(mutex_);
        // Called for each connection; only the first call starts the thread.
        if (thread_.joinable()) return;
        // Keeps run() from returning while there is no connection to serve.
        work_.emplace(core_->context.get_executor());
        // Lets the destructor wait for the thread with a time limit, which join() does not offer.
        std::promise<void> ran;
        ran_ = ran.get_future();
        thread_ = std::thread([core = core_, ran = std::move(ran)]() mutable {
            for (;;) {
                try {
                    // Returns when no work is left or the context was stopped. After an exception
                    // Asio allows run() to be called again without a restart.
                    core->context.run();
                    break;
                } catch (const std::exception&) {
                    // A handler threw: keep serving the other connections.
                }
            }
            ran.set_value();
        });
    }

    friend class Handle;
    const BeastSyncSockets::Options options_;
    std::shared_ptr<Core> core_ = std::make_shared<Core>();
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::future<void> ran_;
    std::mutex mutex_;  // guards the members below
    std::thread thread_;
    // Weak, so that the list does not keep ended connections alive; the destructor uses it to find
    // those still open.
    std::vector<std::weak_ptr<Connection>> connections_;
    std::shared_ptr<asio::ssl::context> tls_;
    std::string tlsError_;

    void remember(const std::shared_ptr<Connection>& connection) {
        std::lock_guard lock(mutex_);
        // Clears out the expired entries at each addition, so the list does not grow with every
        // reconnect.
        std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
        connections_.push_back(connection);
    }
};

// What the feed holds: posts every call onto the I/O thread. Dropping it closes the connection.
class Handle final : public SyncSocket {
public:
    Handle(std::shared_ptr<Core> core, std::shared_ptr<Connection> connection)
        : core_(std::move(core)), connection_(std::move(connection)) {}
    ~Handle() override {
        // The posted call keeps the connection alive until it has closed. Its owner is gone by
        // then, so no further events are delivered.
        asio::post(core_->context, [connection = connection_] { connection->close(1001); });
    }

    void send(std::string text, std::function<void(const std::optional<std::string>&)> completion) override {
        // Posted calls run in the order they were posted, so texts from one thread keep their
        // order. The lambda is mutable because it moves the text and the completion on.
        asio::post(core_->context, [connection = connection_, text = std::move(text), completion = std::move(completion)]() mutable {
            connection->send(std::move(text), std::move(completion));
        });
    }
    void receive(std::function<void(Received)> completion) override {
        asio::post(core_->context, [connection = connection_, completion = std::move(completion)]() mutable {
            connection->receive(std::move(completion));
        });
    }
    void close(int code) override {
        asio::post(core_->context, [connection = connection_, code] { connection->close(code); });
    }
    // These three read directly from the caller's thread without posting, which is why the
    // connection guards the values with a mutex.
    int closeCode() const override { return connection_->closeCode(); }
    std::string closeReason() const override { return connection_->closeReason(); }
    int refusedUpgradeStatus() const override { return connection_->refusedUpgradeStatus(); }

private:
    std::shared_ptr<Core> core_;  // declared first: released after the connection
    std::shared_ptr<Connection> connection_;
};

// A connection that never got going: it fails its first receive and completes with the error.
class RefusedSocket final : public SyncSocket, public std::enable_shared_from_this<RefusedSocket> {
public:
    RefusedSocket(std::string error, SyncSocket::Events events) : error_(std::move(error)), events_(std::move(events)) {}
    void report() {
        if (events_.completed) events_.completed(*this, error_);
    }
    // Answers on the caller's own thread and before returning, unlike a real connection, whose
    // completions run on the I/O thread.
    void send(std::string, std::function<void(const std::optional<std::string>&)> completion) override {
        if (completion) completion(std::string("socket is not connected"));
    }
    void receive(std::function<void(Received)> completion) override {
        completion(Received{std::nullopt, false, error_});
    }
    void close(int) override {}
    int closeCode() const override { return 0; }
    std::string closeReason() const override { return {}; }

private:
    const std::string error_;
    const SyncSocket::Events events_;
};

// A line break would end the header line and turn the rest of the value into further headers; a
// null character is not allowed there either.
bool isHeaderText(std::string_view text) {
    for (char c : text)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

std::shared_ptr<SyncSocket> Runner::make(const SyncSocket::Request& request, SyncSocket::Events events) {
    auto target = targetOf(request.url);
    std::string refusal = target ? "" : "not a usable WebSocket address";
    for (const auto& [name, value] : request.headers)
        if (name.empty() || !isHeaderText(name) || !isHeaderText(value)) refusal = "a request header was refused";
    std::shared_ptr<asio::ssl::context> tls;
    // tlsContext() writes its error text into `refusal`, and leaves it empty on success, so the
    // check below covers this case too.
    if (refusal.empty() && target->secure) tls = tlsContext(refusal);
    if (!refusal.empty()) {
        auto refused = std::make_shared<RefusedSocket>(refusal, std::move(events));
        // The completed event runs inside this call, before the caller has the returned pointer,
        // so its handler has to work with the socket it is given.
        refused->report();
        return refused;
    }
    startThread();
    std::shared_ptr<Connection> connection;
    if (target->secure)
        connection = std::make_shared<StreamConnection<TlsStream>>(core_->context, tls, request, std::move(events), *target);
    else
        connection = std::make_shared<StreamConnection<PlainStream>>(core_->context, nullptr, request, std::move(events), *target);
    auto handle = std::make_shared<Handle>(core_, connection);
    // The owner must be set and the connection remembered before start() is posted: the I/O thread
    // may run it at once, its events need the owner, and the destructor can abort only what is on
    // the list.
    connection->setOwner(handle);
    remember(connection);
    asio::post(core_->context, [connection] { connection->start(); });
    return handle;
}

}  // namespace

std::optional<std::filesystem::path> BeastSyncSockets::processCAFile() {
    const char* file = std::getenv(std::string(platform::HttpClient::caFileVariable).c_str());
    // An empty variable counts as not set.
    if (!file || !*file) return std::nullopt;
    return std::filesystem::path(file);
}

SyncSocketFactory BeastSyncSockets::make(Options options) {
    auto runner = std::make_shared<Runner>(std::move(options));
    // All copies of the factory share one runner and so one thread. When the last copy goes, the
    // runner aborts the connections still open, even if their handles are still held, so keep the
    // factory as long as its sockets are in use.
    return [runner](const SyncSocket::Request& request, SyncSocket::Events events) {
        return runner->make(request, std::move(events));
    };
}

SyncSocketFactory BeastSyncSockets::make() { return make(Options{}); }
