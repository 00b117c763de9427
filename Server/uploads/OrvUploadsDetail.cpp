#include "Server/uploads/OrvUploadsDetail.h"

#include "Server/uploads/OrvMultipartCoordinator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace orvuploads {

RecordFile readRecordFile(const std::filesystem::path& file) {
    RecordFile out;
    int fd;
    do {
        fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT) return out;
        if (errno == ELOOP) {
            out.status = RecordFile::Status::link;
            return out;
        }
        throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
    if (!S_ISREG(st.st_mode)) {
        out.status = RecordFile::Status::notRegular;
        return out;
    }
    constexpr auto limit = static_cast<std::size_t>(OrvMultipartCoordinator::maximumRecordBytes);
    if (st.st_size > OrvMultipartCoordinator::maximumRecordBytes) {
        out.status = RecordFile::Status::tooLarge;
        return out;
    }
    out.bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
        }
        if (n == 0) break;
        out.bytes.append(buffer, static_cast<std::size_t>(n));
        if (out.bytes.size() > limit) {
            out.status = RecordFile::Status::tooLarge;
            out.bytes.clear();
            return out;
        }
    }
    out.status = RecordFile::Status::read;
    return out;
}

}  // namespace orvuploads
