/*
 * Writes sync events as tab-separated lines to a file in a container directory. The caller formats
 * an event with line and hands it to append, which queues appendNow on one serial queue; flush
 * waits for the lines queued before it.
 */
#include "Server/feed/OrvResumeLog.h"

#include "platform/SerialQueue.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <system_error>

namespace OrvResumeLog {

namespace {

// Created on first use and shared by append and flush, which is what gives them a common order.
platform::SerialQueue& queue() {
    static platform::SerialQueue instance("io.orvale.drive.sync-resume-ledger");
    return instance;
}

std::string number(const std::optional<std::int64_t>& value) { return value ? std::to_string(*value) : "-"; }

// Tabs and newlines become spaces so that a value cannot split its column or line.
std::string text(const std::optional<std::string>& value) {
    if (!value) return "-";
    std::string out = *value;
    for (char& c : out)
        if (c == '\t' || c == '\n') c = ' ';
    return out;
}

std::string isoSeconds(platform::WallTime time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return out;
}

}  // namespace

std::filesystem::path fileIn(const std::filesystem::path& container) { return container / std::string(fileName); }

// Always yields eleven columns, with "-" for a missing value, so positions stay fixed.
std::string line(platform::WallTime time, std::string_view spaceId, const Event& event) {
    std::string out;
    auto column = [&out](const std::string& value) {
        if (!out.empty()) out += '\t';
        out += value;
    };
    column(isoSeconds(time));
    column(text(std::string(spaceId.substr(0, 8))));
    column(text(event.name));
    column(number(event.sentCursor));
    column(number(event.replySyncId));
    column(text(event.resumeOutcome));
    column(event.counts ? std::to_string(event.counts->received) : "-");
    column(event.counts ? std::to_string(event.counts->applied) : "-");
    column(event.counts ? std::to_string(event.counts->forcing) : "-");
    column(number(event.lag));
    column(text(event.note));
    out += '\n';
    return out;
}

void appendNow(const std::filesystem::path& file, std::string_view text) {
    // With the error code overload a file that does not exist yet sets error and skips rotation
    // instead of throwing.
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    // Size is checked before writing, so the file can pass the limit by its last line. One older
    // file is kept.
    if (!error && size > rotationBytes) {
        std::filesystem::path older = file;
        older += ".1";
        std::filesystem::remove(older, error);
        std::filesystem::rename(file, older, error);
    }
    // One append-mode open and one write: concurrent writers never overwrite each other, and a
    // failed open loses only this line.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] const auto written = ::write(fd, text.data(), text.size());
    ::close(fd);
}

void append(std::filesystem::path file, std::string text) {
    queue().async([file = std::move(file), text = std::move(text)] { appendNow(file, text); });
}

// The empty task runs only after the earlier ones have finished.
void flush() { queue().sync([] {}); }

}  // namespace OrvResumeLog
