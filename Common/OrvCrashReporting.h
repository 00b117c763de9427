// Crash-report breadcrumbs and drive signals. Crash reporting is off in this build: each call
// writes one line through the writer the engine installs (its "sync" log), and nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

// A signal of the drive's health with its values by name.
struct OrvDriveSignal {
    // Why a Finder change was held back (parked) instead of being sent.
    enum class ParkReason {
        offline,            // the space's socket is down, or the user is signed out
        serverUnsupported,  // the service does not take safe writes of this kind
        busy,               // too many changes in flight at once
        historyFull,        // the journal holds too many unconfirmed changes
        spaceClosed,        // the space's feed stopped
        forbidden,          // the service refused the change as not allowed
        other,
    };
    // The reason a deferred write's text names; `other` for a text this build does not make.
    static ParkReason parkReason(std::string_view deferredReason);
    static std::string_view parkReasonName(ParkReason reason);

    std::string name;
    std::map<std::string, std::int64_t> values;

    static OrvDriveSignal keepaliveTimeout(std::int64_t timeoutSeconds, std::int64_t inFlightWrites);
    static OrvDriveSignal resumeFellBackToSnapshot(std::int64_t sentCursor, std::int64_t syncId, std::int64_t projects,
                                                   std::int64_t files, std::int64_t folders);
    static OrvDriveSignal writeOutcomeNotRecorded(bool attachmentWrite);
    static OrvDriveSignal writeOutcomeUnknown(bool attachmentWrite);
    // "writeParked.<reason>".
    static OrvDriveSignal writeParked(ParkReason reason);
};

namespace OrvCrashReporting {

using Data = std::map<std::string, std::int64_t>;

// Where the lines go; none drops them. Replaces the writer installed before.
void setWriter(std::function<void(const std::string& line)> writer);

// "breadcrumb [<category>] <message> k=v ...", with " (warning)" for a warning.
void breadcrumb(const std::string& category, const std::string& message, const Data& data, bool warning);

// "signal <name> k=v ... at <seconds since 1970>".
void report(const OrvDriveSignal& signal, std::chrono::system_clock::time_point now);

// Whether problem reports can be sent from this build: never, as crash reporting is off.
bool reportsEnabled();
// Hands a problem report to the crash reporter; false when it is not enabled (always here).
bool sendReport(const std::string& message, const std::string& report);

// The state of the account's domain as reports carry it: "enabled", "disabled" or "none"
// (recorded as told). A change writes "domainState <state>"; telling the same state again writes
// nothing.
void setDomainState(const std::string& state);
// The state last told; "" before the first.
std::string domainState();

}  // namespace OrvCrashReporting
