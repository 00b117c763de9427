#include "Server/journal/OrvJournalFile.h"

#include "Server/journal/OrvWriteError.h"
#include "platform/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace orvjournalfile {

namespace {

[[noreturn]] void systemFailure(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// A descriptor closed on every path.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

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

std::optional<std::string> readNoFollow(const std::filesystem::path& record, std::string_view name, std::size_t limit,
                                        const std::function<void(int, const std::string&)>& whileOpen) {
    const std::string what(name);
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
    Descriptor file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) systemFailure("cannot read the attributes of the " + what);
    if (!S_ISREG(st.st_mode)) throw Refused("the " + what + " is not a regular file");
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > limit)
        throw Refused("the " + what + " is larger than " + std::to_string(limit) + " bytes");
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            systemFailure("cannot read the " + what);
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // Grown past the limit since its size was read.
        if (bytes.size() > limit) throw Refused("the " + what + " is larger than " + std::to_string(limit) + " bytes");
    }
    if (whileOpen) whileOpen(fd, bytes);
    return bytes;
}

}  // namespace orvjournalfile
