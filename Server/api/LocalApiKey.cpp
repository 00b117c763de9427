/*
 * Settles on one key per container directory, shared by every process that uses it. Each round
 * first tries to read the stored key; only when there is no file does it make a random one and
 * publish it under the final name in a single step. A process that loses this race goes round
 * again and reads the winner's key.
 */
#include "Server/api/LocalApiKey.h"

#include "platform/AsciiText.h"
#include "platform/AtomicFile.h"
#include "platform/Log.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

namespace api {

namespace {

std::string errnoText(const std::string& what, int code) { return what + ": " + std::strerror(code); }

// Reads the file without following a symbolic link; nothing when it does not exist.
std::optional<std::string> readKeyFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file leads to a new key. Other failures throw, so a key that exists but
        // cannot be opened is not replaced.
        if (errno == ENOENT) return std::nullopt;
        throw LocalApiKey::Error(errnoText("cannot open " + path.string(), errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw LocalApiKey::Error(path.string() + " is not a regular file");
    }
    // The key is a secret: tighten a file that others can read.
    if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
    std::string text;
    char buffer[256];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close() may change errno.
            int code = errno;
            ::close(fd);
            throw LocalApiKey::Error(errnoText("cannot read " + path.string(), code));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // A stored key takes 65 bytes with its newline, so reading stops early on a huge file: at
        // 256 bytes a read, after 4352 bytes at the latest.
        if (text.size() > 4096) break;
    }
    ::close(fd);
    return text;
}

std::string newKey() {
    // Each byte gives two hexadecimal digits, so 32 bytes make the 64 characters.
    unsigned char raw[LocalApiKey::length / 2];
    std::size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw LocalApiKey::Error(errnoText("cannot get random bytes", errno));
        }
        // getrandom() may deliver fewer bytes than asked; the loop fills the rest.
        got += static_cast<std::size_t>(n);
    }
    return platform::hexEncoded(raw, sizeof raw);
}

// Writes `key` to a fresh 0600 file and links it to `path`; false when `path` appeared meanwhile.
bool publishKey(const std::filesystem::path& dir, const std::filesystem::path& path, const std::string& key) {
    // The file lies in the same directory because link() cannot cross file systems. mkostemp()
    // replaces the X's in place, so `pattern` then holds the real name.
    std::string pattern = (dir / ".local-api.key.XXXXXX").string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) throw LocalApiKey::Error(errnoText("cannot create a file in " + dir.string(), errno));
    ::fchmod(fd, 0600);
    std::string line = key + "\n";
    // The content is complete and flushed before the final name exists, so a reader of `path` does
    // not meet a half-written key. A short write counts as failure.
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
    int code = errno;
    ::close(fd);
    if (!ok) {
        ::unlink(pattern.c_str());
        throw LocalApiKey::Error(errnoText("cannot write " + pattern, code));
    }
    // link() refuses to replace an existing file, so of two racing processes one key wins.
    int linked = ::link(pattern.c_str(), path.c_str());
    // Taken before unlink() can change errno. Removing the temporary name leaves a linked key
    // intact under `path`.
    code = errno;
    ::unlink(pattern.c_str());
    if (linked != 0) {
        if (code == EEXIST) return false;
        throw LocalApiKey::Error(errnoText("cannot store " + path.string(), code));
    }
    // Flushes the directory entry too, so the new name outlasts a crash; if the directory cannot
    // be opened, the key still counts as published.
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

// Drops the newline that publishKey adds, which would otherwise fail the length check.
std::string trimmedLine(const std::string& text) {
    std::string out = text;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    return out;
}

}  // namespace

bool LocalApiKey::isWellFormed(const std::string& text) {
    if (text.size() != length) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string LocalApiKey::loadOrCreate(const std::filesystem::path& containerDir) {
    std::error_code ec;
    std::filesystem::create_directories(containerDir, ec);
    if (ec) throw Error("cannot create " + containerDir.string() + ": " + ec.message());
    const auto path = containerDir / fileName;
    // Three rounds cover the longest usual course: move a bad file aside, lose the race to
    // publish, then read the other process's key.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (auto text = readKeyFile(path)) {
            std::string key = trimmedLine(*text);
            if (isWellFormed(key)) return key;
            // Keep the unreadable file for inspection instead of deleting it (never over an
            // earlier kept copy).
            std::filesystem::path aside;
            try {
                aside = platform::AtomicFile::moveAside(path);
            } catch (const std::system_error& e) {
                throw Error(e.what());
            }
            platform::Log::logger("dispatch").error("❌ local API key file was not valid; kept as %s", aside);
            continue;
        }
        std::string key = newKey();
        // On false another process was first; this key is discarded and the next round reads
        // theirs.
        if (publishKey(containerDir, path, key)) return key;
    }
    throw Error("cannot settle the local API key in " + containerDir.string());
}

}  // namespace api
