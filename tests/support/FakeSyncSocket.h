// A scripted SyncSocket: the test opens it, delivers frames, fails it or closes it as the server
// would, and reads what the feed sent. Events and receive completions run on the test's thread;
// the feed hops onto its own queue, so a test drains the feed's queue before looking.
#pragma once

#include "Server/feed/SyncSocket.h"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class FakeSyncSocket : public SyncSocket {
public:
    FakeSyncSocket(Request request, Events events);

    const Request& request() const { return request_; }
    // The value of a request header, or none.
    std::optional<std::string> header(const std::string& name) const;

    // ---- the server's side ----
    void open();
    void deliver(std::string text, bool binary = false);
    // The connection failed: the pending receive fails; `closeCode` is what closeCode() answers.
    void failReceive(std::string error, int closeCode = 0, std::string closeReason = {});
    void peerClose(int code, std::string reason);
    void complete(std::optional<std::string> error);
    // The service answered the upgrade with `status`: the pending receive fails, then the
    // connection completes with the error, as a real socket reports it.
    void refuseUpgrade(int status);
    void failSends(bool fail);

    // ---- what the feed did ----
    std::vector<std::string> sent() const;
    std::optional<int> closedWith() const;
    // Frames delivered that the feed has not asked to receive yet.
    std::size_t undelivered() const;

    // ---- SyncSocket ----
    void send(std::string text, std::function<void(const std::optional<std::string>& error)> completion) override;
    void receive(std::function<void(Received)> completion) override;
    void close(int code) override;
    int closeCode() const override;
    std::string closeReason() const override;
    int refusedUpgradeStatus() const override;

private:
    void push(Received received);

    const Request request_;
    const Events events_;
    mutable std::mutex mutex_;  // guards the members below
    std::deque<Received> inbox_;
    std::function<void(Received)> waiting_;
    std::vector<std::string> sent_;
    std::optional<int> closedWith_;
    int peerCode_ = 0;
    std::string peerReason_;
    bool failSends_ = false;
    int refusedStatus_ = 0;
};

// Makes FakeSyncSockets and keeps every one it made.
class FakeSyncSockets {
public:
    SyncSocketFactory factory();
    std::size_t count() const;
    std::shared_ptr<FakeSyncSocket> at(std::size_t index) const;
    std::shared_ptr<FakeSyncSocket> last() const;

private:
    struct State {
        std::mutex mutex;
        std::vector<std::shared_ptr<FakeSyncSocket>> sockets;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};
