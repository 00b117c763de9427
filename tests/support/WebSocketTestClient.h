// A small WebSocket client for tests ("ws://" to this machine and "wss://"): connects with chosen
// headers, sends text messages, and receives them with deadlines. It drives the sync feed's own
// sockets (BeastSyncSockets), which keep reading on their I/O thread, so a test can wait for the
// next message or for the peer's close without sleeping.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct WebSocketOptions {
    // Extra headers of the upgrade request (such as "Authorization" and "Origin").
    std::vector<std::pair<std::string, std::string>> headers;
    // A certificate authority a "wss://" connection trusts besides the system's.
    std::optional<std::filesystem::path> caFile;
    // Limit of the connect and the handshake.
    std::chrono::milliseconds timeout = std::chrono::seconds(10);
};

class WebSocketTestClient {
public:
    using Options = WebSocketOptions;

    // The upgrade did not happen. `status` is the HTTP status of a refused upgrade, 0 when there
    // was no answer (connection refused, TLS failure, time-out).
    class HandshakeError : public std::runtime_error {
    public:
        HandshakeError(int status, std::string body, const std::string& what)
            : std::runtime_error(what), status(status), body(std::move(body)) {}
        int status;
        std::string body;
    };

    // Connects and upgrades; throws HandshakeError.
    explicit WebSocketTestClient(const std::string& url, Options options = {});
    ~WebSocketTestClient();
    WebSocketTestClient(const WebSocketTestClient&) = delete;
    WebSocketTestClient& operator=(const WebSocketTestClient&) = delete;

    // Sends one text message; throws std::runtime_error when the connection is gone.
    void send(const std::string& text);
    // The next message received, or nothing when the connection closed first or the deadline passed.
    std::optional<std::string> receive(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // Waits for the end of the connection: the peer's close code (1006 when it went away without
    // a close frame), or nothing when it is still open at the deadline. Messages that arrive before
    // the close stay queued for receive().
    std::optional<int> waitForClose(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    bool isOpen() const;
    // Sends a close frame with `code` and waits for the peer's answer.
    void close(int code = 1000);

    struct Connection;

private:
    std::unique_ptr<Connection> connection_;
};

}  // namespace testsupport
