#pragma once

// Advisory lock on a record through its companion lock file (record path + ".lock"), with flock(2).
// flock locks belong to the open file description, so two threads of one process that each take a
// FileLock exclude each other just like two processes do. The lock file is created 0600 and kept.
// The lock is released when the FileLock is destroyed or unlock() is called, on every path.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace platform {

class FileLock {
public:
    enum class Mode { shared, exclusive };

    // The step that failed, so that callers can tell a lock file that cannot be opened from a lock
    // that cannot be taken.
    enum class Step { openLockFile, takeLock };

    // A failure of acquire() or tryAcquire(); a std::system_error with the errno of the step.
    class Error : public std::system_error {
    public:
        Error(Step step, int error, const std::string& what)
            : std::system_error(error, std::generic_category(), what), step_(step) {}
        Step step() const noexcept { return step_; }

    private:
        Step step_;
    };

    // "<record>.lock", or the lock file named `lockFileName` (a plain name) in the record's folder.
    static std::filesystem::path lockPathFor(const std::filesystem::path& record,
                                             const std::optional<std::string>& lockFileName = std::nullopt);

    // Waits for the lock. Throws FileLock::Error when the lock file cannot be opened or locked.
    static FileLock acquire(const std::filesystem::path& record, Mode mode);
    // Takes the lock only when no one holds a conflicting one; std::nullopt otherwise. The lock
    // file is "<record>.lock", or `lockFileName` in the record's folder when one is given (records
    // whose lock file has a name of its own, such as an upload's "control.lock"). A lock file that
    // is a symbolic link is refused (FileLock::Error, step openLockFile).
    static std::optional<FileLock> tryAcquire(const std::filesystem::path& record, Mode mode,
                                              const std::optional<std::string>& lockFileName = std::nullopt);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    void unlock();
    bool isLocked() const { return fd_ >= 0; }
    Mode mode() const { return mode_; }
    const std::filesystem::path& lockPath() const { return lockPath_; }

private:
    FileLock(int fd, Mode mode, std::filesystem::path lockPath);
    static std::optional<FileLock> lock(const std::filesystem::path& path, Mode mode, bool wait);

    int fd_ = -1;
    Mode mode_ = Mode::shared;
    std::filesystem::path lockPath_;
};

}  // namespace platform
