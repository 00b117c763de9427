// Whether the client of the local API call running on this thread is still waiting for its
// answer. The dispatcher installs the request's test around the backend call, on whichever thread
// runs it (the connection's, or the backend's queue); a long call (a download reading the service's
// storage) asks it and ends once nobody waits for what it would answer.
#pragma once

#include <functional>
#include <utility>

namespace api {

class CallerPresence {
public:
    // Installs `gone` (true once the client has closed its connection) for this thread while the
    // object lives; an empty test means the caller cannot be asked.
    explicit CallerPresence(std::function<bool()> gone) : previous_(std::exchange(current_, std::move(gone))) {}
    ~CallerPresence() { current_ = std::move(previous_); }
    CallerPresence(const CallerPresence&) = delete;
    CallerPresence& operator=(const CallerPresence&) = delete;

    // The test of the call running on this thread, to take along to other threads; empty outside
    // a call.
    static std::function<bool()> current() { return current_; }

private:
    std::function<bool()> previous_;
    static inline thread_local std::function<bool()> current_;
};

}  // namespace api
