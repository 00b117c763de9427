#pragma once

// Distributed notifications of other processes: what they post on the session bus (the signal
// NotificationCenter::postDistributed emits) is delivered to a center's in-process observers,
// once each, on a thread of the listener's own with its own GLib main context (no other library's
// loop is involved). This process's own posts are left out: the center delivered them when they
// were posted.

#include <memory>
#include <optional>
#include <string>

namespace platform {

class NotificationCenter;

class DistributedListener {
public:
    // Listens on the bus at `busAddress`; without one (or when it cannot be reached) it listens
    // to nothing (listening() says so). `center` must outlive the listener.
    DistributedListener(NotificationCenter& center, const std::optional<std::string>& busAddress);
    // Stops delivering: no delivery runs once it returns.
    ~DistributedListener();
    DistributedListener(const DistributedListener&) = delete;
    DistributedListener& operator=(const DistributedListener&) = delete;

    bool listening() const { return state_ != nullptr; }

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace platform
