/*
 * Puts a read lock on byte 0 of a record's lock file, and finds such locks by asking the kernel
 * whether a write lock would fit there. The write lock is only asked about, not taken, so marks
 * coexist and a query disturbs none. A mark keeps its descriptor open for its lifetime; anyHeld
 * opens one just for the query.
 */
#include "platform/HolderMark.h"

#include "platform/FileLock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

int openLockFile(const std::filesystem::path& lockPath, int flags) {
    int fd;
    do {
        fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | flags, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

struct flock firstByte(short type) {
    // The braces also zero l_pid, which the F_OFD_ commands require; otherwise they fail with
    // EINVAL.
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    return range;
}

// Whether a mark that another open file description holds conflicts with a write lock on `fd`.
bool conflicts(int fd, const std::filesystem::path& lockPath) {
    struct flock range = firstByte(F_WRLCK);
    int result;
    do {
        result = ::fcntl(fd, F_OFD_GETLK, &range);
    } while (result != 0 && errno == EINTR);
    if (result != 0) throw FileLock::Error(FileLock::Step::takeLock, errno, "cannot look at " + lockPath.string());
    // The kernel overwrites the range with a conflicting lock, or sets only l_type to F_UNLCK.
    // Locks of fd's own description never conflict, so othersHeld skips its own mark.
    return range.l_type != F_UNLCK;
}

}  // namespace

HolderMark::HolderMark(const std::filesystem::path& record) {
    const auto lockPath = FileLock::lockPathFor(record);
    fd_ = openLockFile(lockPath, O_CREAT);
    if (fd_ < 0) throw FileLock::Error(FileLock::Step::openLockFile, errno, "cannot open lock file " + lockPath.string());
    struct flock range = firstByte(F_RDLCK);
    int result;
    do {
        result = ::fcntl(fd_, F_OFD_SETLK, &range);  // no one takes a write lock: never waits
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // Saved first because close may change errno; the destructor won't run after a throw here,
        // so the descriptor is closed by hand.
        const int error = errno;
        ::close(fd_);
        throw FileLock::Error(FileLock::Step::takeLock, error, "cannot mark " + lockPath.string());
    }
}

HolderMark::~HolderMark() {
    if (fd_ >= 0) ::close(fd_);  // closing the description drops its mark
}

bool HolderMark::othersHeld() const { return conflicts(fd_, {}); }

bool HolderMark::anyHeld(const std::filesystem::path& record) {
    const auto lockPath = FileLock::lockPathFor(record);
    // Without O_CREAT, asking leaves no lock file behind.
    const int fd = openLockFile(lockPath, 0);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        throw FileLock::Error(FileLock::Step::openLockFile, errno, "cannot open lock file " + lockPath.string());
    }
    try {
        const bool held = conflicts(fd, lockPath);
        ::close(fd);
        return held;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

}  // namespace platform
