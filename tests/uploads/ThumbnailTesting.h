// What the thumbnail tests share.
#pragma once

#include "Server/uploads/OrvThumbnailCache.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <ostream>
#include <type_traits>
#include <vector>

// Results print as their case and text in failures.
inline void PrintTo(const OrvThumbnailResult& result, std::ostream* out) {
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            // The closing else takes every alternative not named above it, so a newly added one
            // would print as "not sent" until it gets its own branch.
            if constexpr (std::is_same_v<T, OrvThumbnailResult::Image>) *out << "image of " << value.bytes.size() << " bytes";
            else if constexpr (std::is_same_v<T, OrvThumbnailResult::Unavailable>) *out << "unavailable: " << value.message;
            else if constexpr (std::is_same_v<T, OrvThumbnailResult::None>) *out << "none";
            else if constexpr (std::is_same_v<T, OrvThumbnailResult::RateLimited>) *out << "rate limited";
            else *out << "not sent";
        },
        result.value);
}

// The scripted step: every call takes the budget first, then answers the front of the script
// (the last result stays). A held step waits until released.
class ScriptedFetch {
public:
    void script(std::vector<OrvThumbnailResult> results) {
        std::lock_guard lock(mutex_);
        // Replaces whatever is left of an earlier script; the counts of calls and sends run on.
        results_.assign(results.begin(), results.end());
    }
    void hold() {
        std::lock_guard lock(mutex_);
        // Stops steps that have not yet passed their wait; one already past it runs on.
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        // Wakes all waiters, since held steps and waitForCalls share this one condition variable.
        changed_.notify_all();
    }
    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    int sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

    // The returned function keeps a pointer to this object, which must outlive every call of it.
    OrvThumbnailCache::Fetch step() {
        return [this](OrvFeed&, const std::string&, bool, const std::function<bool()>& takeBudget) {
            std::unique_lock lock(mutex_);
            ++calls_;
            // Announced before the hold is waited out, so waitForCalls can return while the step
            // is still held.
            changed_.notify_all();
            changed_.wait(lock, [&] { return !held_; });
            // The budget callback runs without the mutex, so it may take its time or read the
            // counts here without a deadlock.
            lock.unlock();
            // A refused budget counts as a call but not as sent, and uses up no scripted result.
            if (!takeBudget()) return OrvThumbnailResult::notSent();
            lock.lock();
            ++sent_;
            OrvThumbnailResult result = results_.empty() ? OrvThumbnailResult::none() : results_.front();
            // With a script of A then B, the sends get A, B, B and so on.
            if (results_.size() > 1) results_.pop_front();
            return result;
        };
    }
    // Waits until the step has been entered `n` times.
    bool waitForCalls(int n) {
        std::unique_lock lock(mutex_);
        // Counts from construction, not from the last wait; gives false after 60 seconds so that a
        // stuck test ends.
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return calls_ >= n; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<OrvThumbnailResult> results_;
    bool held_ = false;
    int calls_ = 0;
    int sent_ = 0;
};
