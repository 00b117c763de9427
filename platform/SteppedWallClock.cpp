/*
 * Gives the system time plus an offset taken from a file. now() parses the file again only when
 * its write time or size differs from the last look, and otherwise reuses the cached offset.
 */
#include "platform/SteppedWallClock.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace platform {

SteppedWallClock::SteppedWallClock(std::filesystem::path file) : file_(std::move(file)) {}

WallTime SteppedWallClock::now() const {
    std::lock_guard lock(mutex_);
    std::error_code error;
    const auto written = std::filesystem::last_write_time(file_, error);
    const auto size = error ? 0 : std::filesystem::file_size(file_, error);
    if (error) {
        step_ = 0;
        // Forgetting the write time makes a file that comes back with its old time and size count
        // as changed.
        seenWrite_ = {};
    } else if (written != seenWrite_ || size != seenSize_) {
        seenWrite_ = written;
        seenSize_ = size;
        std::ifstream in(file_);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::int64_t seconds = 0;
        const char* end = text.data() + text.size();
        while (end != text.data() && (end[-1] == '\n' || end[-1] == ' ')) --end;
        auto [stop, fault] = std::from_chars(text.data(), end, seconds);
        // The number must fill the trimmed text: `3600` adds an hour and `-60` goes back a minute,
        // while `3600s` or an empty file gives 0.
        step_ = fault == std::errc() && stop == end ? seconds : 0;
    }
    return std::chrono::system_clock::now() + std::chrono::seconds(step_);
}

}  // namespace platform
