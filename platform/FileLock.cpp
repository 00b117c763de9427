/*
 * Takes and releases flock(2) locks on a companion file beside the record, so the record itself is
 * never opened here. The blocking and the non-blocking entry both work out the lock path and go
 * through one routine that opens, locks and wraps the descriptor. A descriptor of -1 marks an
 * object that holds nothing.
 */
#include "platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace platform {

std::filesystem::path FileLock::lockPathFor(const std::filesystem::path& record,
                                           const std::optional<std::string>& lockFileName) {
    // For "a/list.json" this gives "a/list.json.lock"; with the name "control.lock" the result is
    // "a/control.lock".
    if (!lockFileName) return std::filesystem::path(record.string() + ".lock");
    if (lockFileName->empty() || lockFileName->find('/') != std::string::npos || *lockFileName == "." ||
        *lockFileName == "..")
        throw std::invalid_argument("a lock file name must be a plain name: " + *lockFileName);
    return record.parent_path() / *lockFileName;
}

FileLock::FileLock(int fd, Mode mode, std::filesystem::path lockPath)
    : fd_(fd), mode_(mode), lockPath_(std::move(lockPath)) {}

// The source is left with -1, so its destructor cannot release the lock that has moved here.
FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), mode_(other.mode_), lockPath_(std::move(other.lockPath_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    // Without this check a self-move would unlock the very lock it should keep.
    if (this != &other) {
        unlock();
        fd_ = std::exchange(other.fd_, -1);
        mode_ = other.mode_;
        lockPath_ = std::move(other.lockPath_);
    }
    return *this;
}

FileLock::~FileLock() { unlock(); }

void FileLock::unlock() {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);  // closing the description releases the lock even if LOCK_UN failed
    fd_ = -1;
}

std::optional<FileLock> FileLock::lock(const std::filesystem::path& lockPath, Mode mode, bool wait) {
    auto path = lockPath;
    int fd;
    do {
        // O_CLOEXEC matters because a program started by exec would otherwise share this open file
        // description, and the lock with it.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw Error(Step::openLockFile, errno, "cannot open lock file " + path.string());
    int operation = mode == Mode::exclusive ? LOCK_EX : LOCK_SH;
    if (!wait) operation |= LOCK_NB;
    int result;
    do {
        result = ::flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // Saved first, since close() may overwrite errno.
        const int error = errno;
        ::close(fd);
        if (!wait && error == EWOULDBLOCK) return std::nullopt;
        throw Error(Step::takeLock, error, "cannot lock " + path.string());
    }
    return FileLock(fd, mode, std::move(path));
}

FileLock FileLock::acquire(const std::filesystem::path& record, Mode mode) {
    // With wait set, lock() either returns a lock or throws, so the optional is never empty here.
    return std::move(*lock(lockPathFor(record), mode, true));
}

std::optional<FileLock> FileLock::tryAcquire(const std::filesystem::path& record, Mode mode,
                                             const std::optional<std::string>& lockFileName) {
    return lock(lockPathFor(record, lockFileName), mode, false);
}

}  // namespace platform
