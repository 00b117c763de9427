// The resume log: one line per resume decision of every feed ("orvale-sync-resume.log" in the
// application-group container, with one older generation ".1"), kept across restarts so a
// problem report shows how the feeds followed the service.
//
// A line has 11 tab-separated columns: time (UTC, whole seconds), the space's first eight
// characters, event, sent cursor, reply sync id, resume outcome, received, applied, forcing, lag,
// note; "-" for an absent value. Tabs and newlines inside a value become spaces.
#pragma once

#include "platform/Clock.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace OrvResumeLog {

inline constexpr std::string_view fileName = "orvale-sync-resume.log";
// Past this size the log becomes the ".1" generation before the next line is written.
inline constexpr std::uintmax_t rotationBytes = 1048576;

struct Counts {
    std::int64_t received = 0;
    std::int64_t applied = 0;
    std::int64_t forcing = 0;
};

struct Event {
    std::string name;
    std::optional<std::int64_t> sentCursor;
    std::optional<std::int64_t> replySyncId;
    std::optional<std::string> resumeOutcome;
    std::optional<Counts> counts;  // present for events that carry an outcome
    std::optional<std::int64_t> lag;
    std::optional<std::string> note;
};

// The log file in `container`.
std::filesystem::path fileIn(const std::filesystem::path& container);

// One line, newline included.
std::string line(platform::WallTime time, std::string_view spaceId, const Event& event);

// Appends `text` to `file` on the process's resume-log queue; the caller does not wait. Rotates
// first when the file is past rotationBytes. Every failure drops the line.
void append(std::filesystem::path file, std::string text);

// Waits until every line handed to append() before this call is written (for tests).
void flush();

// The append step itself, on the calling thread.
void appendNow(const std::filesystem::path& file, std::string_view text);

}  // namespace OrvResumeLog
