// The in-memory book of the durable writes one sync feed has sent in this process: for each opId
// the frame that was sent, the deadline of its answer, the callers waiting for it and, once known,
// the answer. It lets a write sent again join the wait or get the known answer, refuses an opId
// reused for other content, bounds the writes in flight, and gives every waiting caller exactly one
// answer: the service's, or outcomeUnknown when no answer came in time, the send failed or the
// connection went down.
//
// The tracker has no lock: every member is called on the owning feed's serial queue. Completions
// run synchronously inside finish(), after the tracker's state is complete, so they may call the
// tracker again; they must not wait for the queue.
#pragma once

#include "Server/journal/OrvWriteOperation.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class OrvWriteTracker {
public:
    using Completion = std::function<void(const OrvWriteResult&)>;

    // The answer of track().
    struct TrackOutcome {
        enum class Kind {
            started,   // a new write: the caller sends the frame now
            joined,    // the same write is in flight: the completion waits with it, nothing is sent
            answered,  // the same write already finished: answer with `result`, nothing is stored
            reused,    // the opId is known with another frame: notSent "Operation identity was reused..."
            full,      // `capacity` writes are in flight: deferred "Operation history is full..."
        };
        Kind kind;
        std::optional<OrvWriteResult> result;  // for `answered`
    };

    struct Record {
        std::string message;
        double deadline = 0;  // seconds of monotonic uptime after which the write counts as unanswered
        std::vector<Completion> completions;
        std::optional<OrvWriteResult> result;
    };

    static constexpr std::int64_t standardCapacity = 1024;
    static constexpr std::int64_t standardRetention = 256;

    explicit OrvWriteTracker(std::int64_t capacity = standardCapacity, std::int64_t retention = standardRetention);

    TrackOutcome track(const std::string& opId, const std::string& message, double deadline, Completion completion);
    // Records the answer and runs the waiting completions in the order they joined; the first
    // answer wins, later ones and unknown opIds are dropped.
    void finish(const std::string& opId, const OrvWriteResult& result);
    // Finishes every write in flight whose deadline is at or before `now` as outcomeUnknown.
    void expire(double now);
    // Finishes every write in flight as outcomeUnknown (connection loss, stop).
    void failInFlight();
    // Drops a finished write whose answer is outcomeUnknown, so a resend is tracked afresh.
    void forgetUnknownOutcome(const std::string& opId);

    bool contains(const std::string& opId) const { return records_.contains(opId); }
    bool isInFlight(const std::string& opId) const;
    std::int64_t inFlight() const noexcept { return inFlight_; }
    std::int64_t capacity() const noexcept { return capacity_; }
    std::int64_t retention() const noexcept { return retention_; }

private:
    std::unordered_map<std::string, Record> records_;
    std::deque<std::string> finished_;  // oldest first, at most `retention_` after finish() returns
    std::int64_t inFlight_ = 0;
    const std::int64_t capacity_;
    const std::int64_t retention_;
};
