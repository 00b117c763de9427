#include "Server/uploads/OrvUploadsDetail.h"

#include "Server/uploads/OrvMultipartCoordinator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace orvuploads {

RecordFile readRecordFile(const std::filesystem::path& file) {
    struct stat opened {};
    return readRecordFile(AT_FDCWD, file.c_str(), file, opened);
}

RecordFile readRecordFile(int folder, const char* name, const std::filesystem::path& file, struct stat& st) {
    RecordFile out;
    int fd;
    do {
        fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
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
    // Read straight into the text, with room for a byte more than the file held when looked at:
    // a read that stops short having brought exactly that size has reached the end, and one that
    // fills the room means the file grew, so the text grows and reading goes on to the end.
    const auto expected = static_cast<std::size_t>(st.st_size);
    std::string& bytes = out.bytes;
    bytes.resize(expected + 1);
    std::size_t got = 0;
    for (;;) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
        }
        got += static_cast<std::size_t>(n);
        if (got > limit) {
            out.status = RecordFile::Status::tooLarge;
            bytes.clear();
            bytes.shrink_to_fit();
            return out;
        }
        if (n == 0 || (got == expected && got < bytes.size())) break;
        if (got == bytes.size()) bytes.resize(std::min(2 * bytes.size(), limit + 1));
    }
    bytes.resize(got);
    out.status = RecordFile::Status::read;
    return out;
}

}  // namespace orvuploads
