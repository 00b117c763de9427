#include "platform/SpoolFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace platform {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

std::shared_ptr<SpoolFile> SpoolFile::create(const std::filesystem::path& folder) {
    std::error_code ec;
    if (std::filesystem::create_directories(folder, ec))
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    int fd;
    do {
        fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // No unnamed files here: a named one, unnamed at once.
        std::string name = (folder / (std::string(namePrefix) + "XXXXXX")).string();
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0 && ::unlink(name.c_str()) != 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            fd = -1;
        }
    }
    if (fd < 0) fail("cannot make a spool file in " + folder.string());
    return std::shared_ptr<SpoolFile>(new SpoolFile(fd));
}

std::size_t SpoolFile::sweep(const std::filesystem::path& folder) noexcept {
    std::size_t removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with(namePrefix)) continue;
        std::error_code removal;
        if (!it->is_symlink(removal) && it->is_regular_file(removal) && std::filesystem::remove(it->path(), removal))
            ++removed;
    }
    return removed;
}

SpoolFile::~SpoolFile() { ::close(fd_); }

void SpoolFile::append(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(size_));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write a spool file");
        }
        size_ += static_cast<std::uint64_t>(n);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::size_t SpoolFile::read(std::uint64_t offset, char* buffer, std::size_t length) const {
    std::size_t done = 0;
    while (done < length && offset + done < size_) {
        const ssize_t n = ::pread(fd_, buffer + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot read a spool file");
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::string SpoolFile::contents() const {
    std::string bytes(static_cast<std::size_t>(size_), '\0');
    bytes.resize(read(0, bytes.data(), bytes.size()));
    return bytes;
}

}  // namespace platform
