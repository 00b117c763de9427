/*
 * Replaces a record file as a whole: the new bytes go to a temporary file in the record's own
 * folder, are synced, and are then renamed over the record, so a reader opening the path finds
 * either the old content or the new. The folder is synced last so that the rename itself lasts
 * through a crash. Other functions read a record back, delete temporaries left by interrupted
 * writes and move a record aside under a stamped name. The temporary's name pattern is shared
 * between creation and cleanup.
 */
#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <utility>
#include <ctime>
#include <system_error>
#include <vector>

namespace platform::AtomicFile {

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

[[noreturn]] void fail(Step step, int error, const std::string& what) { throw Error(step, error, what); }

// Loops because write() may take only part of the bytes: if it accepts 4 of 10, data advances by 4
// and left becomes 6. An interrupted call is retried from the same position.
void writeAll(int fd, std::string_view bytes, const std::filesystem::path& path) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(Step::writeAndSync, errno, "cannot write " + path.string());
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

// A bare name such as "state" has an empty parent path, which open() would reject, so it becomes
// the current folder.
std::filesystem::path folderOf(const std::filesystem::path& record) {
    auto folder = record.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace

void syncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail(Step::openFolder, errno, "cannot open folder " + folder.string());
    const int result = ::fsync(fd);
    // Saved before close(), which may overwrite errno.
    const int error = errno;
    ::close(fd);
    // EINVAL is tolerated because some file systems do not support fsync on a folder.
    if (result != 0 && error != EINVAL) fail(Step::syncFolder, error, "cannot sync folder " + folder.string());
}

namespace {

// Creates the temporary file: the given name exclusively, or a fresh unique one.
std::pair<int, std::filesystem::path> createTemporary(const std::filesystem::path& record,
                                                      const std::filesystem::path& folder,
                                                      const std::optional<std::string>& given) {
    if (given) {
        // With no slash and no dot entry, the temporary stays directly in the record's folder,
        // where the later rename does not have to cross file systems.
        if (given->empty() || given->find('/') != std::string::npos || *given == "." || *given == "..")
            throw std::invalid_argument("a temporary file name must be a plain name: " + *given);
        auto temporary = folder / *given;
        int fd;
        do {
            // O_EXCL makes an existing file or link of this name an error. That failure comes
            // before write() enters its cleanup block, so the existing file is not unlinked.
            fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) fail(Step::createTemporary, errno, "cannot create " + temporary.string());
        return {fd, std::move(temporary)};
    }
    // removeInterruptedWrites() recognises this exact form, so the two must change together.
    std::string pattern = (folder / ("." + record.filename().string() + ".tmp-XXXXXX")).string();
    // mkostemp replaces the X characters in place, so it needs a writable, NUL-terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // created 0600
    if (fd < 0) fail(Step::createTemporary, errno, "cannot create a temporary file beside " + record.string());
    return {fd, std::filesystem::path(name.data())};
}

}  // namespace

void write(const std::filesystem::path& record, std::string_view bytes, const WriteOptions& options) {
    const auto folder = folderOf(record);
    const auto [fd, temporary] = createTemporary(record, folder, options.temporaryName);
    bool open = true;
    try {
        if (::fchmod(fd, 0600) != 0) fail(Step::writeAndSync, errno, "cannot set the mode of " + temporary.string());
        writeAll(fd, bytes, temporary);
        // Must come before the rename; otherwise a crash could leave the record's name on a file
        // whose data never reached the disk.
        if (::fsync(fd) != 0) fail(Step::writeAndSync, errno, "cannot sync " + temporary.string());
        // Cleared before close() so that a failing close is not followed by a second one in the
        // handler, which could hit a reused descriptor number.
        open = false;
        if (::close(fd) != 0) fail(Step::writeAndSync, errno, "cannot close " + temporary.string());
    } catch (...) {
        if (open) ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    try {
        // If the hook throws, the temporary is removed and the record keeps its old content.
        if (options.beforeRename) options.beforeRename(temporary);
        if (::rename(temporary.c_str(), record.c_str()) != 0) {
            fail(Step::rename, errno, "cannot rename " + temporary.string() + " to " + record.string());
        }
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // Outside the cleanup blocks because the rename has already happened: an exception from here
    // means the new content is in place but may not survive a crash.
    syncFolder(folder);
}

// Must not run while a write() of the same record is in progress, since it would unlink that
// write's temporary and make its rename fail.
std::size_t removeInterruptedWrites(const std::filesystem::path& record) {
    const auto folder = folderOf(record);
    const std::string prefix = "." + record.filename().string() + ".tmp-";
    constexpr std::size_t uniquePart = 6;  // the XXXXXX of mkostemp
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return 0;
        throw std::system_error(ec, "cannot list " + folder.string());
    }
    std::size_t removed = 0;
    for (const auto& item : it) {
        const std::string name = item.path().filename().string();
        // For "state.json" the prefix has 16 characters, so only names of 22 match. The length
        // test also spares longer names that merely share the prefix.
        if (name.size() != prefix.size() + uniquePart || !name.starts_with(prefix)) continue;
        // Only plain files: a link or folder of that name was not made by write().
        std::error_code statError;
        if (!item.is_regular_file(statError) || item.is_symlink(statError)) continue;
        if (::unlink(item.path().c_str()) == 0) ++removed;
    }
    return removed;
}

// A missing record gives nullopt, while an empty one gives an empty string; other failures throw.
std::optional<std::string> read(const std::filesystem::path& record) {
    int fd;
    do {
        fd = ::open(record.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        fail(errno, "cannot open " + record.string());
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            fail(error, "cannot read " + record.string());
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

std::filesystem::path moveAside(const std::filesystem::path& record, const WallClock& clock) {
    const auto seconds = std::chrono::system_clock::to_time_t(clock.now());
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = record.string() + ".corrupt-" + stamp;
    // Tries the stamped name first, then the suffixes -1 to -999, so several copies made within
    // the same second stay apart.
    for (int n = 0; n < 1000; ++n) {
        const std::string target = n == 0 ? base : base + "-" + std::to_string(n);
        // RENAME_NOREPLACE: never overwrite an earlier kept-aside copy.
        if (::renameat2(AT_FDCWD, record.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            syncFolder(folderOf(record));
            return target;
        }
        if (errno == EEXIST) continue;
        if (errno == EINVAL || errno == ENOSYS) {
            // A file system without RENAME_NOREPLACE: check, then rename.
            struct stat st {};
            // lstat does not follow links, so even a dangling link counts as a taken name.
            if (::lstat(target.c_str(), &st) == 0) continue;
            if (::rename(record.c_str(), target.c_str()) != 0) fail(errno, "cannot move aside " + record.string());
            syncFolder(folderOf(record));
            return target;
        }
        fail(errno, "cannot move aside " + record.string());
    }
    fail(EEXIST, "cannot move aside " + record.string() + ": too many kept copies");
}

}  // namespace platform::AtomicFile
