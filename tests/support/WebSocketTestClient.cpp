#include "tests/support/WebSocketTestClient.h"

#include "Server/feed/BeastSyncSockets.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <regex>

namespace testsupport {

namespace {

// The HTTP status of a refused upgrade, from the socket's failure text; 0 when there was none.
int refusedStatusOf(const std::string& error) {
    static const std::regex refused("upgrade was refused: HTTP ([0-9]{3})");
    std::smatch match;
    return std::regex_search(error, match, refused) ? std::stoi(match[1].str()) : 0;
}

}  // namespace

// The feed's own WebSocket client on a factory of its own (one I/O thread per test client). One
// receive is always outstanding; messages queue up here until the test takes them. The state is
// shared with the socket's events, which arrive on its I/O thread.
struct WebSocketTestClient::Connection {
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::string> messages;
        bool opened = false;
        std::optional<std::string> failure;  // why the connection ended before it opened
        int peerCode = 0;                    // the close code the peer sent
        int ownCode = 0;                     // the close code we sent
        std::optional<int> closeCode;        // set once the connection ended
        std::shared_ptr<SyncSocket> socket;

        void receiveNext(const std::shared_ptr<State>& self) {
            std::shared_ptr<SyncSocket> current;
            {
                std::lock_guard lock(mutex);
                current = socket;
            }
            if (!current) return;
            current->receive([self](SyncSocket::Received received) {
                // A failed receive is followed by the end of the connection, reported on its own.
                if (!received.message) return;
                {
                    std::lock_guard lock(self->mutex);
                    self->messages.push_back(received.message->joined());
                    self->changed.notify_all();
                }
                self->receiveNext(self);
            });
        }
    };

    Connection(const std::string& url, const Options& options)
        : factory(BeastSyncSockets::make(BeastSyncSockets::Options{options.caFile})) {
        SyncSocket::Events events;
        events.opened = [state = state](SyncSocket&) {
            std::lock_guard lock(state->mutex);
            state->opened = true;
            state->changed.notify_all();
        };
        events.closed = [state = state](SyncSocket&, int code, const std::string&) {
            std::lock_guard lock(state->mutex);
            state->peerCode = code;
        };
        events.completed = [state = state](SyncSocket&, const std::optional<std::string>& error) {
            std::lock_guard lock(state->mutex);
            if (!state->opened) state->failure = error.value_or("the connection ended before the upgrade");
            if (!state->closeCode) state->closeCode = state->peerCode ? state->peerCode : state->ownCode ? state->ownCode : 1006;
            state->changed.notify_all();
        };
        SyncSocket::Request request;
        request.url = url;
        request.headers = options.headers;
        request.timeoutSeconds = std::chrono::duration<double>(options.timeout).count();
        auto socket = factory(request, std::move(events));
        {
            std::lock_guard lock(state->mutex);
            state->socket = socket;
        }
        state->receiveNext(state);
        std::unique_lock lock(state->mutex);
        // The socket bounds the handshake by the request's time-out; the margin only guards a hang.
        state->changed.wait_for(lock, options.timeout + std::chrono::seconds(10),
                                [&] { return state->opened || state->closeCode.has_value(); });
        if (!state->opened) {
            const std::string why = state->failure.value_or("the upgrade did not finish in time");
            lock.unlock();
            throw HandshakeError(refusedStatusOf(why), {}, "upgrade failed: " + why);
        }
    }

    ~Connection() {
        std::shared_ptr<SyncSocket> socket;
        {
            std::lock_guard lock(state->mutex);
            socket = std::move(state->socket);
        }
        socket.reset();   // closes the connection if it is still open
        factory = nullptr;  // aborts what is left and joins the I/O thread
    }

    std::shared_ptr<SyncSocket> socket() {
        std::lock_guard lock(state->mutex);
        return state->socket;
    }

    std::shared_ptr<State> state = std::make_shared<State>();
    SyncSocketFactory factory;
};

WebSocketTestClient::WebSocketTestClient(const std::string& url, Options options)
    : connection_(std::make_unique<Connection>(url, options)) {}

WebSocketTestClient::~WebSocketTestClient() {
    try {
        close(1000);
    } catch (const std::exception&) {
        // The connection is going away regardless.
    }
}

void WebSocketTestClient::send(const std::string& text) {
    auto socket = connection_->socket();
    if (!socket) throw std::runtime_error("send failed: the connection is gone");
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = done->get_future();
    socket->send(text, [done](const std::optional<std::string>& error) { done->set_value(error); });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        throw std::runtime_error("send did not finish");
    if (auto error = future.get()) throw std::runtime_error(*error);
}

std::optional<std::string> WebSocketTestClient::receive(std::chrono::milliseconds deadline) {
    auto& state = *connection_->state;
    std::unique_lock lock(state.mutex);
    state.changed.wait_for(lock, deadline, [&] { return !state.messages.empty() || state.closeCode.has_value(); });
    if (state.messages.empty()) return std::nullopt;
    std::string message = std::move(state.messages.front());
    state.messages.pop_front();
    return message;
}

std::optional<int> WebSocketTestClient::waitForClose(std::chrono::milliseconds deadline) {
    auto& state = *connection_->state;
    std::unique_lock lock(state.mutex);
    state.changed.wait_for(lock, deadline, [&] { return state.closeCode.has_value(); });
    return state.closeCode;
}

bool WebSocketTestClient::isOpen() const {
    auto& state = *connection_->state;
    std::lock_guard lock(state.mutex);
    return !state.closeCode.has_value();
}

void WebSocketTestClient::close(int code) {
    auto& state = *connection_->state;
    std::shared_ptr<SyncSocket> socket;
    {
        std::lock_guard lock(state.mutex);
        if (state.closeCode || !state.socket) return;
        state.ownCode = code;
        socket = state.socket;
    }
    socket->close(code);
    std::unique_lock lock(state.mutex);
    state.changed.wait_for(lock, std::chrono::seconds(10), [&] { return state.closeCode.has_value(); });
}

}  // namespace testsupport
