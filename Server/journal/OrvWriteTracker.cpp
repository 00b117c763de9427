/*
 * Each record is either waiting, with no result, or finished. track() creates waiting records, and
 * finish() is the one step from waiting to finished and the only place that lowers inFlight_, so
 * expire() and failInFlight() go through it. finished_ lists finished opIds in finishing order,
 * and whatever drops a finished record must take its opId out of both containers.
 */
#include "Server/journal/OrvWriteTracker.h"

#include <algorithm>

OrvWriteTracker::OrvWriteTracker(std::int64_t capacity, std::int64_t retention)
    : capacity_(capacity), retention_(retention) {}

OrvWriteTracker::TrackOutcome OrvWriteTracker::track(const std::string& opId, const std::string& message,
                                                     double deadline, Completion completion) {
    if (const auto it = records_.find(opId); it != records_.end()) {
        Record& record = it->second;
        if (record.message != message) return {TrackOutcome::Kind::reused, std::nullopt};
        if (record.result) return {TrackOutcome::Kind::answered, record.result};
        record.completions.push_back(std::move(completion));
        return {TrackOutcome::Kind::joined, std::nullopt};
    }
    // Checked after the lookup, so a known opId is still joined or answered when the tracker is
    // full.
    if (inFlight_ >= capacity_) return {TrackOutcome::Kind::full, std::nullopt};
    Record record{message, deadline, {}, std::nullopt};
    record.completions.push_back(std::move(completion));
    records_.emplace(opId, std::move(record));
    ++inFlight_;
    return {TrackOutcome::Kind::started, std::nullopt};
}

void OrvWriteTracker::finish(const std::string& opId, const OrvWriteResult& result) {
    const auto it = records_.find(opId);
    if (it == records_.end() || it->second.result) return;
    // Taken out before the trimming below, which with a retention of 0 erases this very record.
    std::vector<Completion> completions = std::move(it->second.completions);
    it->second.completions.clear();
    it->second.result = result;
    --inFlight_;
    finished_.push_back(opId);
    // With a retention of 2 and a, b, c finished in that order, a is dropped; its opId would then
    // start afresh in track().
    while (static_cast<std::int64_t>(finished_.size()) > retention_) {
        records_.erase(finished_.front());
        finished_.pop_front();
    }
    // The result is copied: a completion may make the tracker drop the record it came from.
    const OrvWriteResult answer = result;
    for (auto& completion : completions)
        if (completion) completion(answer);
}

void OrvWriteTracker::expire(double now) {
    // The opIds are copied first because finish() erases records and runs completions that may
    // call track(), either of which could break a running iteration over records_.
    std::vector<std::string> overdue;
    for (const auto& [opId, record] : records_)
        if (!record.result && record.deadline <= now) overdue.push_back(opId);
    for (const auto& opId : overdue) finish(opId, OrvWriteResult::failure(OrvWriteError::outcomeUnknown(opId)));
}

void OrvWriteTracker::failInFlight() {
    std::vector<std::string> waiting;
    for (const auto& [opId, record] : records_)
        if (!record.result) waiting.push_back(opId);
    for (const auto& opId : waiting) finish(opId, OrvWriteResult::failure(OrvWriteError::outcomeUnknown(opId)));
}

void OrvWriteTracker::forgetUnknownOutcome(const std::string& opId) {
    const auto it = records_.find(opId);
    if (it == records_.end() || !it->second.result || it->second.result->isSuccess() ||
        !it->second.result->error().is(OrvWriteError::Kind::outcomeUnknown))
        return;
    records_.erase(it);
    // An opId left behind here would later make finish() erase the resend's record, perhaps still
    // in flight, without lowering inFlight_.
    std::erase(finished_, opId);
}

bool OrvWriteTracker::isInFlight(const std::string& opId) const {
    const auto it = records_.find(opId);
    return it != records_.end() && !it->second.result;
}
