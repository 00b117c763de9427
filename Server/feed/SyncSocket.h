// The WebSocket of one sync feed connection, as the feed drives it: made with its request, it
// connects by itself; text can be sent at once (frames wait until the handshake is done); one
// receive is outstanding at a time; close() cancels it with a close code.
//
// Events (opened, closed by the peer, completed) and completions arrive on the socket's own
// threads; the feed hops onto its queue before acting. Every event names its socket, so late
// events of a replaced socket can be told apart.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class SyncSocket {
public:
    struct Request {
        std::string url;  // ws or wss
        std::vector<std::pair<std::string, std::string>> headers;
        double timeoutSeconds = 30;
        std::size_t maxMessageBytes = 268435456;
    };

    // A received message in the pieces it arrived in: a reader lets go of each piece once read,
    // so a message of hundreds of megabytes is never held twice.
    struct Message {
        std::vector<std::string> pieces;

        std::size_t size() const {
            std::size_t bytes = 0;
            for (const auto& piece : pieces) bytes += piece.size();
            return bytes;
        }
        // The whole message as one text (a copy): for small messages.
        std::string joined() const {
            std::string text;
            text.reserve(size());
            for (const auto& piece : pieces) text += piece;
            return text;
        }
    };

    // One received message, or the failure that ended receiving.
    struct Received {
        std::optional<Message> message;  // text, or a binary message's bytes when `binary`
        bool binary = false;
        std::optional<std::string> error;  // set when receiving failed
    };

    struct Events {
        std::function<void(SyncSocket&)> opened;
        // The peer closed the connection with a code and a reason (bytes, possibly not UTF-8).
        std::function<void(SyncSocket&, int code, const std::string& reason)> closed;
        // The connection ended; an error description, or none for a clean end.
        std::function<void(SyncSocket&, const std::optional<std::string>& error)> completed;
    };

    virtual ~SyncSocket() = default;

    virtual void send(std::string text, std::function<void(const std::optional<std::string>& error)> completion) = 0;
    virtual void receive(std::function<void(Received)> completion) = 0;
    // Closes with `code` and no reason; later sends fail and the outstanding receive fails.
    virtual void close(int code) = 0;
    // The close code the peer sent, 0 while none.
    virtual int closeCode() const = 0;
    virtual std::string closeReason() const = 0;
    // The HTTP status with which the service refused the upgrade (before `completed`), 0 when it
    // did not refuse one.
    virtual int refusedUpgradeStatus() const { return 0; }
};

// Makes and starts a socket for a request; its events go to `events`.
using SyncSocketFactory = std::function<std::shared_ptr<SyncSocket>(const SyncSocket::Request&, SyncSocket::Events)>;
