#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Waits until `condition` holds, checking it every millisecond, or until `deadline` of real time
// passes; for conditions another thread brings about. False when the deadline passed first.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace testsupport
