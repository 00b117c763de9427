/*
 * Turns typed signals and breadcrumbs into single text lines and hands them to one installed
 * writer. The OrvDriveSignal factories only pair a name with integer values; nothing is written
 * until report formats them. breadcrumb, report and a changed domain state all end in write. The
 * writer and the domain state are shared between threads, each behind its own mutex, and the two
 * mutexes are not held together.
 */
#include "Common/OrvCrashReporting.h"

#include <mutex>

namespace {

std::mutex writerMutex;
std::mutex stateMutex;
// Returns a reference into shared state, so a caller must hold the mutex for as long as it uses
// the result, not just for the call.
std::string& storedDomainState() {
    static std::string state;  // guarded by stateMutex
    return state;
}
std::function<void(const std::string&)>& writer() {
    static std::function<void(const std::string&)> instance;  // guarded by writerMutex
    return instance;
}

void write(const std::string& line) {
    std::function<void(const std::string&)> current;
    {
        // Only the copy is made under the lock. The writer runs after the release, so it may
        // itself log or call setWriter without deadlocking, but a writer just replaced can still
        // receive a line.
        std::lock_guard lock(writerMutex);
        current = writer();
    }
    if (current) current(line);
}

// Puts a space before each pair, so no values give an empty string. The map sorts by key:
// timeoutSeconds 30 and inFlightWrites 2 become " inFlightWrites=2 timeoutSeconds=30".
std::string values(const OrvCrashReporting::Data& data) {
    std::string out;
    for (const auto& [key, value] : data) out += " " + key + "=" + std::to_string(value);
    return out;
}

}  // namespace

OrvDriveSignal OrvDriveSignal::keepaliveTimeout(std::int64_t timeoutSeconds, std::int64_t inFlightWrites) {
    return {"keepaliveTimeout", {{"timeoutSeconds", timeoutSeconds}, {"inFlightWrites", inFlightWrites}}};
}

OrvDriveSignal OrvDriveSignal::resumeFellBackToSnapshot(std::int64_t sentCursor, std::int64_t syncId,
                                                        std::int64_t projects, std::int64_t files,
                                                        std::int64_t folders) {
    return {"resumeFellBackToSnapshot",
            {{"sentCursor", sentCursor}, {"syncId", syncId}, {"projects", projects}, {"files", files},
             {"folders", folders}}};
}

OrvDriveSignal OrvDriveSignal::writeOutcomeNotRecorded(bool attachmentWrite) {
    return {"writeOutcomeNotRecorded", {{"attachmentWrite", attachmentWrite ? 1 : 0}}};
}

OrvDriveSignal OrvDriveSignal::writeOutcomeUnknown(bool attachmentWrite) {
    return {"writeOutcomeUnknown", {{"attachmentWrite", attachmentWrite ? 1 : 0}}};
}

// The first phrase found wins, so the order of the tests matters: a text with both "offline" and
// "was closed" gives offline. Matching is case-sensitive, and rewording a message can change its
// reason.
OrvDriveSignal::ParkReason OrvDriveSignal::parkReason(std::string_view reason) {
    auto has = [&](std::string_view part) { return reason.find(part) != std::string_view::npos; };
    if (has("offline") || has("Sign in")) return ParkReason::offline;
    if (has("does not yet support")) return ParkReason::serverUnsupported;
    if (has("being sent at once") || has("Operation history is full")) return ParkReason::busy;
    if (has("still waiting to be confirmed")) return ParkReason::historyFull;
    if (has("was closed")) return ParkReason::spaceClosed;
    return ParkReason::other;
}

std::string_view OrvDriveSignal::parkReasonName(ParkReason reason) {
    switch (reason) {
        case ParkReason::offline: return "offline";
        case ParkReason::serverUnsupported: return "serverUnsupported";
        case ParkReason::busy: return "busy";
        case ParkReason::historyFull: return "historyFull";
        case ParkReason::spaceClosed: return "spaceClosed";
        case ParkReason::forbidden: return "forbidden";
        case ParkReason::other: break;
    }
    // Reached for ParkReason::other and for a value outside the enum.
    return "other";
}

OrvDriveSignal OrvDriveSignal::writeParked(ParkReason reason) {
    return {"writeParked." + std::string(parkReasonName(reason)), {}};
}

namespace OrvCrashReporting {

void setWriter(std::function<void(const std::string& line)> newWriter) {
    std::lock_guard lock(writerMutex);
    writer() = std::move(newWriter);
}

void breadcrumb(const std::string& category, const std::string& message, const Data& data, bool warning) {
    write("breadcrumb [" + category + "] " + message + values(data) + (warning ? " (warning)" : ""));
}

void report(const OrvDriveSignal& signal, std::chrono::system_clock::time_point now) {
    // The cast drops the fraction: 1999 ms after the epoch is written as 1.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    write("signal " + signal.name + values(signal.values) + " at " + std::to_string(seconds));
}

bool reportsEnabled() { return false; }

bool sendReport(const std::string&, const std::string&) { return false; }

void setDomainState(const std::string& state) {
    {
        // The comparison and the store share one lock, so two threads telling the same new state
        // write one line between them. The lock ends before write, which lets the writer call
        // domainState.
        std::lock_guard lock(stateMutex);
        if (storedDomainState() == state) return;
        storedDomainState() = state;
    }
    write("domainState " + state);
}

std::string domainState() {
    std::lock_guard lock(stateMutex);
    return storedDomainState();
}

}  // namespace OrvCrashReporting
