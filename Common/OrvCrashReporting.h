// Crash-report breadcrumbs and drive signals. Crash reporting is off in this build: each call
// writes one line through the writer the engine installs (its "sync" log), and nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

// A signal of the drive's health with its values by name.
struct OrvDriveSignal {
    std::string name;
    std::map<std::string, std::int64_t> values;

    static OrvDriveSignal keepaliveTimeout(std::int64_t timeoutSeconds, std::int64_t inFlightWrites);
    static OrvDriveSignal resumeFellBackToSnapshot(std::int64_t sentCursor, std::int64_t syncId, std::int64_t projects,
                                                   std::int64_t files, std::int64_t folders);
    static OrvDriveSignal writeOutcomeNotRecorded(bool attachmentWrite);
    static OrvDriveSignal writeOutcomeUnknown(bool attachmentWrite);
};

namespace OrvCrashReporting {

using Data = std::map<std::string, std::int64_t>;

// Where the lines go; none drops them. Replaces the writer installed before.
void setWriter(std::function<void(const std::string& line)> writer);

// "breadcrumb [<category>] <message> k=v ...", with " (warning)" for a warning.
void breadcrumb(const std::string& category, const std::string& message, const Data& data, bool warning);

// "signal <name> k=v ... at <seconds since 1970>".
void report(const OrvDriveSignal& signal, std::chrono::system_clock::time_point now);

}  // namespace OrvCrashReporting
