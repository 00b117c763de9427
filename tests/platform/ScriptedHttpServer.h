#pragma once

// A plain-HTTP peer on 127.0.0.1 for the HTTP client's own tests: it records each request it
// reads, with the connection that carried it, and answers with the next scripted reply (or holds
// it, to test time-outs, or closes the connection unanswered). The service's
// answers are tested against the emulator; this only checks what the wrapper puts on the wire.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform::testing {

class ScriptedHttpServer {
public:
    struct Received {
        std::string head;  // request line and headers
        std::string body;
        int connection = 0;  // which connection carried it, counted from 1 as they were accepted
    };

    ScriptedHttpServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedHttpServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
        {
            std::lock_guard lock(mutex_);
            released_ = true;
            // Connections waiting for a request they will not get end now.
            for (const int connection : open_) ::shutdown(connection, SHUT_RDWR);
        }
        changed_.notify_all();
        for (auto& connection : connections_) connection.join();
    }

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    // A whole reply as sent, after which the connection is closed.
    void reply(std::string raw) {
        std::lock_guard lock(mutex_);
        replies_.push_back({std::move(raw), Reply::Kind::answer, false});
    }
    void reply(int status, const std::string& headers, const std::string& body) {
        reply("HTTP/1.1 " + std::to_string(status) + " Status\r\n" + headers + "Content-Length: " +
              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }
    // A reply after which the connection stays open for the client's next request.
    void replyKeepingConnection(int status, const std::string& body) {
        std::lock_guard lock(mutex_);
        replies_.push_back({"HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body,
                            Reply::Kind::answer, true});
    }
    // Reads the next request but answers nothing until the server is destroyed.
    void hold() {
        std::lock_guard lock(mutex_);
        replies_.push_back({{}, Reply::Kind::hold, false});
    }
    // Reads the next request and closes its connection without an answer, as a server does with
    // a kept connection it has just closed.
    void dropConnection() {
        std::lock_guard lock(mutex_);
        replies_.push_back({{}, Reply::Kind::drop, false});
    }

    std::vector<Received> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    struct Reply {
        std::string raw;
        enum class Kind { answer, hold, drop } kind = Kind::answer;
        bool keepConnection = false;
    };

    void serve() {
        int accepted = 0;
        while (!stopping_) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return;
            {
                std::lock_guard lock(mutex_);
                open_.push_back(connection);
            }
            const int number = ++accepted;
            connections_.emplace_back([this, connection, number] { serveConnection(connection, number); });
        }
    }

    void serveConnection(int connection, int number) {
        for (;;) {
            auto request = readRequest(connection);
            if (!request) break;
            request->connection = number;
            Reply reply;
            reply.kind = Reply::Kind::hold;  // no scripted reply: held, as a silent peer
            {
                std::lock_guard lock(mutex_);
                received_.push_back(*request);
                if (!replies_.empty()) {
                    reply = replies_.front();
                    replies_.pop_front();
                }
            }
            if (reply.kind == Reply::Kind::hold) {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return released_; });
                break;
            }
            if (reply.kind == Reply::Kind::drop) break;
            ::send(connection, reply.raw.data(), reply.raw.size(), MSG_NOSIGNAL);
            if (!reply.keepConnection) break;
        }
        std::lock_guard lock(mutex_);
        std::erase(open_, connection);
        ::close(connection);
    }

    // The next request on the connection; none when it closed before sending one.
    static std::optional<Received> readRequest(int connection) {
        std::string data;
        char buffer[4096];
        std::size_t headEnd = std::string::npos;
        while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
            const auto n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) {
                if (data.empty()) return std::nullopt;
                return Received{data, {}};
            }
            data.append(buffer, static_cast<std::size_t>(n));
        }
        Received request{data.substr(0, headEnd), data.substr(headEnd + 4)};
        std::size_t expected = 0;
        std::string lower = request.head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
            expected = std::stoul(lower.substr(at + 17));
        while (request.body.size() < expected) {
            const auto n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.body.append(buffer, static_cast<std::size_t>(n));
        }
        return request;
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Reply> replies_;        // guarded by mutex_
    std::vector<Received> received_;   // guarded by mutex_
    std::vector<int> open_;            // guarded by mutex_: connections not yet closed
    bool released_ = false;            // guarded by mutex_
    std::thread thread_;
    std::vector<std::thread> connections_;  // touched by thread_ only until it is joined
};

}  // namespace platform::testing
