/*
 * Builds each record in full before taking rotationLock_, so the lock covers just the size check,
 * the move to ".1" and the append. Both append forms end in appendFields, which returns quietly
 * when there is no file or it cannot be opened.
 */
#include "Server/tree/OrvDownloadLedger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <system_error>

OrvDownloadLedger::OrvDownloadLedger(const std::optional<std::filesystem::path>& container,
                                     std::shared_ptr<platform::WallClock> clock)
    : clock_(std::move(clock)) {
    if (container) file_ = *container / fileName;
}

void OrvDownloadLedger::append(std::string_view text) { appendFields({std::string(text)}); }

void OrvDownloadLedger::appendFields(const std::vector<std::string>& fields) {
    if (!file_) return;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(clock_->now());
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::string record(stamp, std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc));
    record += '\t';
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) record += '\t';
        for (char c : fields[i]) record += (c == '\t' || c == '\r' || c == '\n') ? ' ' : c;
    }
    record += '\n';

    std::lock_guard guard(rotationLock_);
    std::error_code error;
    const auto size = std::filesystem::file_size(*file_, error);
    // A missing file sets the error, so nothing is moved and the open below creates it. The size
    // is read before this record is added, so the file can stay above the limit until the next
    // call.
    if (!error && size > rotationSize) {
        auto previous = *file_;
        previous += ".1";
        std::filesystem::remove(previous, error);
        std::filesystem::rename(*file_, previous, error);
    }
    // With O_NOFOLLOW the open fails when the file name is a symbolic link, and the record is
    // dropped.
    const int fd = ::open(file_->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    ssize_t written;
    do {
        written = ::write(fd, record.data(), record.size());
    } while (written < 0 && errno == EINTR);
    ::close(fd);
}
