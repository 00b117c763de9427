#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Waits until `condition` holds, checking it every millisecond, or until `deadline` of real time
// passes; for conditions another thread brings about. False when the deadline passed first. The
// default deadline is generous: a sanitized build on a loaded two-core machine runs a TLS
// handshake and a sign-in many times slower than a quiet one, and a passing test never waits it out.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace testsupport
