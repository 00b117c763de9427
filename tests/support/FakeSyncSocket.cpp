/*
 * Plays both ends of a socket in memory: the code under test sends, receives and closes, while the
 * test delivers messages, failures and close events. A received item goes straight to a waiting
 * receive or else into the inbox, where the next receive finds it. State is changed under the
 * mutex, but completions and event handlers run after it is released, on the thread that made the
 * call, so they can use the socket again.
 */
#include "tests/support/FakeSyncSocket.h"

FakeSyncSocket::FakeSyncSocket(Request request, Events events)
    : request_(std::move(request)), events_(std::move(events)) {}

std::optional<std::string> FakeSyncSocket::header(const std::string& name) const {
    for (const auto& [key, value] : request_.headers)
        if (key == name) return value;
    return std::nullopt;
}

void FakeSyncSocket::open() {
    if (events_.opened) events_.opened(*this);
}

// The inbox fills only while no receive waits, and a receive waits only when the inbox is empty,
// so items arrive in the order they were pushed.
void FakeSyncSocket::push(Received received) {
    std::function<void(Received)> completion;
    {
        std::lock_guard lock(mutex_);
        if (!waiting_) {
            inbox_.push_back(std::move(received));
            return;
        }
        // The slot is emptied before the completion runs, so a completion that calls receive()
        // again can register itself for the next item.
        completion = std::exchange(waiting_, nullptr);
    }
    completion(std::move(received));
}

void FakeSyncSocket::deliver(std::string text, bool binary) {
    push(Received{Message{{std::move(text)}}, binary, std::nullopt});
}

// The code and reason are stored before the error is pushed, so the receive's completion already
// reads them from closeCode() and closeReason().
void FakeSyncSocket::failReceive(std::string error, int closeCode, std::string closeReason) {
    {
        std::lock_guard lock(mutex_);
        peerCode_ = closeCode;
        peerReason_ = std::move(closeReason);
    }
    push(Received{std::nullopt, false, std::move(error)});
}

// Raises only the closed event; a waiting receive stays pending until something is pushed or
// close() is called.
void FakeSyncSocket::peerClose(int code, std::string reason) {
    {
        std::lock_guard lock(mutex_);
        peerCode_ = code;
        peerReason_ = reason;
    }
    if (events_.closed) events_.closed(*this, code, reason);
}

void FakeSyncSocket::complete(std::optional<std::string> error) {
    if (events_.completed) events_.completed(*this, error);
}

// The status is stored first, so both handlers can read it. The failure then reaches the receive
// side before the completed event is raised with the same text.
void FakeSyncSocket::refuseUpgrade(int status) {
    const std::string error = "the upgrade was refused: HTTP " + std::to_string(status);
    {
        std::lock_guard lock(mutex_);
        refusedStatus_ = status;
    }
    push(Received{std::nullopt, false, error});
    complete(error);
}

void FakeSyncSocket::failSends(bool fail) {
    std::lock_guard lock(mutex_);
    failSends_ = fail;
}

std::vector<std::string> FakeSyncSocket::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

std::optional<int> FakeSyncSocket::closedWith() const {
    std::lock_guard lock(mutex_);
    return closedWith_;
}

void FakeSyncSocket::send(std::string text, std::function<void(const std::optional<std::string>&)> completion) {
    bool fail;
    {
        std::lock_guard lock(mutex_);
        // A send after close() fails just as one under failSends does, and its text is left out of
        // sent().
        fail = failSends_ || closedWith_.has_value();
        if (!fail) sent_.push_back(std::move(text));
    }
    if (completion) completion(fail ? std::optional<std::string>("socket is not connected") : std::nullopt);
}

// There is one slot for a waiting completion, so a caller should have at most one receive
// outstanding.
void FakeSyncSocket::receive(std::function<void(Received)> completion) {
    Received ready;
    {
        std::lock_guard lock(mutex_);
        if (inbox_.empty()) {
            waiting_ = std::move(completion);
            return;
        }
        ready = std::move(inbox_.front());
        inbox_.pop_front();
    }
    completion(std::move(ready));
}

void FakeSyncSocket::close(int code) {
    std::function<void(Received)> completion;
    {
        std::lock_guard lock(mutex_);
        // The first close wins: close(1000) followed by close(1001) leaves closedWith() at 1000,
        // and the second call completes nothing.
        if (closedWith_) return;
        closedWith_ = code;
        completion = std::exchange(waiting_, nullptr);
    }
    // A pending receive ends with an error, so its caller isn't left waiting on a closed socket.
    if (completion) completion(Received{std::nullopt, false, std::string("cancelled")});
}

std::size_t FakeSyncSocket::undelivered() const {
    std::lock_guard lock(mutex_);
    return inbox_.size();
}

int FakeSyncSocket::closeCode() const {
    std::lock_guard lock(mutex_);
    return peerCode_;
}

std::string FakeSyncSocket::closeReason() const {
    std::lock_guard lock(mutex_);
    return peerReason_;
}

int FakeSyncSocket::refusedUpgradeStatus() const {
    std::lock_guard lock(mutex_);
    return refusedStatus_;
}

SyncSocketFactory FakeSyncSockets::factory() {
    // Captures the shared state rather than this, so the factory doesn't refer back to the
    // FakeSyncSockets object. Each socket is listed before it is returned, in order of creation,
    // so at(0) is the first one made.
    return [state = state_](const SyncSocket::Request& request, SyncSocket::Events events) {
        auto socket = std::make_shared<FakeSyncSocket>(request, std::move(events));
        std::lock_guard lock(state->mutex);
        state->sockets.push_back(socket);
        return std::static_pointer_cast<SyncSocket>(socket);
    };
}

std::size_t FakeSyncSockets::count() const {
    std::lock_guard lock(state_->mutex);
    return state_->sockets.size();
}

// An index past the end gives a null pointer, so a test can ask for a socket that has not been
// created yet.
std::shared_ptr<FakeSyncSocket> FakeSyncSockets::at(std::size_t index) const {
    std::lock_guard lock(state_->mutex);
    return index < state_->sockets.size() ? state_->sockets[index] : nullptr;
}

std::shared_ptr<FakeSyncSocket> FakeSyncSockets::last() const {
    std::lock_guard lock(state_->mutex);
    return state_->sockets.empty() ? nullptr : state_->sockets.back();
}
