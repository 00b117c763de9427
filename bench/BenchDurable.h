// The floor of the durable record writers: bytes replaced the plain way, with the steps a record
// writer takes (a new file written and fsynced, renamed over the record, the folder fsynced).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace bench {

inline void writeDurably(const std::filesystem::path& folder, const std::filesystem::path& target,
                         const std::string& bytes) {
    const std::filesystem::path temporary = folder / ".floor.tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("floor: open failed");
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n <= 0) throw std::runtime_error("floor: write failed");
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) throw std::runtime_error("floor: fsync failed");
    ::close(fd);
    if (::rename(temporary.c_str(), target.c_str()) != 0) throw std::runtime_error("floor: rename failed");
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0) throw std::runtime_error("floor: folder sync failed");
    ::close(dir);
}

}  // namespace bench
