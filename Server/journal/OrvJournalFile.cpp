#include "Server/journal/OrvJournalFile.h"

#include "Server/journal/OrvWriteError.h"
#include "platform/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

namespace orvjournalfile {

namespace {

[[noreturn]] void systemFailure(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// A descriptor closed on every path.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

platform::FileLock lock(const std::filesystem::path& record, platform::FileLock::Mode mode, const Subject& subject,
                        const LockTexts& texts) {
    try {
        return platform::FileLock::acquire(record, mode);
    } catch (const platform::FileLock::Error& e) {
        subject.log.error("❌ %{public}s lock of %{public}s: %{public}s", subject.name, record.filename().string(), e.what());
        throw OrvWriteError::notSent(std::string(e.step() == platform::FileLock::Step::openLockFile ? texts.openLockFile
                                                                                                      : texts.takeLock));
    }
}

void write(const std::filesystem::path& record, std::string_view bytes, const platform::AtomicFile::WriteOptions& options,
           const Subject& subject, const WriteTexts& texts) {
    try {
        platform::AtomicFile::write(record, bytes, options);
    } catch (const platform::AtomicFile::Error& e) {
        subject.log.error("❌ %{public}s %{public}s: %{public}s", subject.name, record.filename().string(), e.what());
        using Step = platform::AtomicFile::Step;
        std::optional<std::string_view> text;
        switch (e.step()) {
        case Step::createTemporary: text = texts.createTemporary; break;
        case Step::writeAndSync: text = texts.writeAndSync; break;
        case Step::rename: text = texts.rename; break;
        case Step::openFolder: text = texts.openFolder; break;
        case Step::syncFolder: text = texts.syncFolder; break;
        }
        if (text) throw OrvWriteError::notSent(std::string(*text));
        throw;
    }
}

namespace {

// The record opened without following a symbolic link and without waiting for a pipe's writer,
// with its size; none when there is no file. Throws Refused for a file that is not one to read.
std::optional<std::pair<Descriptor, std::size_t>> openNoFollow(const std::filesystem::path& record,
                                                               const std::string& what, std::size_t limit) {
    int fd;
    do {
        // O_NONBLOCK: opening a pipe put in the file's place must not wait for a writer.
        fd = ::open(record.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP) throw Refused("the " + what + " is a symbolic link");
        systemFailure("cannot open the " + what);
    }
    std::pair<Descriptor, std::size_t> opened{Descriptor(fd), 0};
    struct stat st {};
    if (::fstat(fd, &st) != 0) systemFailure("cannot read the attributes of the " + what);
    if (!S_ISREG(st.st_mode)) throw Refused("the " + what + " is not a regular file");
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > limit)
        throw Refused("the " + what + " is larger than " + std::to_string(limit) + " bytes");
    opened.second = static_cast<std::size_t>(st.st_size);
    return opened;
}

// Up to `length` bytes into `buffer`; fewer only at the end of the file.
std::size_t readSome(int fd, char* buffer, std::size_t length, const std::string& what) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::read(fd, buffer + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            systemFailure("cannot read the " + what);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace

std::optional<std::string> readNoFollow(const std::filesystem::path& record, std::string_view name, std::size_t limit,
                                        const std::function<void(int, const std::string&)>& whileOpen) {
    const std::string what(name);
    auto opened = openNoFollow(record, what, limit);
    if (!opened) return std::nullopt;
    const int fd = opened->first.get();
    // Read straight into the text, with room for one byte more than the size said: a file that
    // grew since is read on.
    std::string bytes(opened->second + 1, '\0');
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size()) bytes.resize(bytes.size() + 65536);
        const std::size_t n = readSome(fd, bytes.data() + done, bytes.size() - done, what);
        done += n;
        // Grown past the limit since its size was read.
        if (done > limit) throw Refused("the " + what + " is larger than " + std::to_string(limit) + " bytes");
        if (done < bytes.size()) break;
    }
    bytes.resize(done);
    if (whileOpen) whileOpen(fd, bytes);
    return bytes;
}

bool holdsBytes(const std::filesystem::path& record, std::string_view name, std::size_t limit,
                const std::optional<std::string_view>& expected) {
    const std::string what(name);
    auto opened = openNoFollow(record, what, limit);
    if (!opened || !expected) return !opened && !expected;
    if (opened->second != expected->size()) return false;
    // Compared piece by piece as it is read: nothing of the file is kept.
    std::vector<char> buffer(std::min<std::size_t>(expected->size() + 1, std::size_t{256} << 10));
    std::size_t at = 0;
    for (;;) {
        const std::size_t n = readSome(opened->first.get(), buffer.data(), buffer.size(), what);
        if (n > expected->size() - at || std::memcmp(buffer.data(), expected->data() + at, n) != 0) return false;
        at += n;
        if (n < buffer.size()) return at == expected->size();
    }
}

}  // namespace orvjournalfile
