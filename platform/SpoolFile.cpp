/*
 * Stores passing bytes in an unnamed temporary file and can fill it from a background thread.
 * SpoolFile keeps a descriptor and the number of bytes written, and uses explicit offsets, so
 * reads do not disturb a shared file position. SpoolFiller gathers the caller's bytes into blocks
 * and queues the full ones; its thread observes and appends each, then returns the buffer for
 * reuse. An error on that thread is kept and rethrown to the caller. Call finish() before reading
 * the file, since the destructor drops what is still queued.
 */
#include "platform/SpoolFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace platform {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

std::shared_ptr<SpoolFile> SpoolFile::create(const std::filesystem::path& folder) {
    std::error_code ec;
    // The result is true only when a folder was made, so an existing one keeps its permissions. An
    // error here is not reported at once; an unusable folder makes the open below fail.
    if (std::filesystem::create_directories(folder, ec))
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    int fd;
    do {
        fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    // These errors can mean that O_TMPFILE is not supported; EISDIR, for one, comes from a kernel
    // that ignores the flag and sees a directory opened for writing. Others, such as missing
    // permission, go straight to fail().
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // No unnamed files here: a named one, unnamed at once.
        std::string name = (folder / (std::string(namePrefix) + "XXXXXX")).string();
        // Replaces the X's inside `name`, which is why the string is mutable and why unlink() can
        // use it afterwards.
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0 && ::unlink(name.c_str()) != 0) {
            // close() may change errno, which fail() reads below, so the unlink error is carried
            // across it.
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
        // is_regular_file() follows links, so symlinks are ruled out first. A file that cannot be
        // removed is just not counted.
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
        // A write may take fewer bytes than asked. Counting only what was taken makes the next
        // round continue there, and keeps size_ correct if a later round throws.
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
        // The file ended before size_ said it would; stopping here avoids an endless loop.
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

// Shared by the caller and the filler's thread. `current` is used from the caller's side alone, so
// append() copies into it without the mutex; a block changes sides by moving through `full` or
// `spare`.
struct SpoolFiller::State {
    std::shared_ptr<SpoolFile> file;
    std::function<void(std::string_view)> observe;
    std::string current;  // the caller's block being filled
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> full;   // guarded by mutex: blocks for the thread
    std::deque<std::string> spare;  // guarded by mutex: written blocks to fill again
    std::size_t busy = 0;           // guarded by mutex: blocks the thread holds
    bool closing = false;           // guarded by mutex
    std::exception_ptr failure;     // guarded by mutex
    std::thread thread;

    // The mutex must be held. The failure is not cleared, so it can be thrown again later.
    void rethrow() {
        if (failure) std::rethrow_exception(failure);
    }

    // Hands the current block to the thread; the caller gets a written one back, or a new one
    // while few are out.
    void hand(std::unique_lock<std::mutex>& guard) {
        // With 3 blocks queued and 1 being written, 3 + 1 < 4 is false, so the caller waits until
        // a block is done. Counting `current`, at most five blocks of 1 MiB exist. A failure also
        // ends the wait, and is thrown before anything is queued.
        changed.wait(guard, [this] { return !spare.empty() || full.size() + busy < blocksInFlight || failure; });
        rethrow();
        std::string next;
        if (!spare.empty()) {
            next = std::move(spare.front());
            spare.pop_front();
            next.clear();
        } else {
            next.reserve(blockBytes);
        }
        full.push_back(std::exchange(current, std::move(next)));
        changed.notify_all();
    }

    void run() {
        std::unique_lock guard(mutex);
        for (;;) {
            changed.wait(guard, [this] { return !full.empty() || closing; });
            if (closing) return;
            std::string block = std::move(full.front());
            full.pop_front();
            // While it is processed the block is in neither queue. Without this count finish()
            // would see an empty queue and return before the bytes were written.
            ++busy;
            guard.unlock();
            std::exception_ptr failed;
            try {
                // Runs without the mutex, so the caller can queue more meanwhile. If `observe`
                // throws, this block is not appended.
                if (observe) observe(block);
                file->append(block);
            } catch (...) {
                failed = std::current_exception();
            }
            guard.lock();
            --busy;
            if (failed) {
                // Nothing after a failure is written: the caller hears of it at each later call.
                failure = failed;
                full.clear();
            } else if (spare.size() < blocksInFlight) {
                spare.push_back(std::move(block));
            }
            changed.notify_all();
        }
    }
};

SpoolFiller::SpoolFiller(std::shared_ptr<SpoolFile> file, std::function<void(std::string_view)> observe)
    : state_(std::make_unique<State>()) {
    state_->file = std::move(file);
    state_->observe = std::move(observe);
    state_->current.reserve(blockBytes);
    // Started last, so the thread finds the other fields set. The raw pointer stays valid because
    // the destructor joins the thread before the state goes.
    state_->thread = std::thread([state = state_.get()] { state->run(); });
}

SpoolFiller::~SpoolFiller() {
    {
        std::lock_guard guard(state_->mutex);
        state_->closing = true;
        state_->full.clear();
    }
    state_->changed.notify_all();
    // A block already in the thread's hands is finished first, so it may still reach `observe` and
    // the file.
    state_->thread.join();
}

void SpoolFiller::append(std::string_view bytes) {
    State& s = *state_;
    while (!bytes.empty()) {
        // Fills the block exactly to its edge: with 1,048,000 bytes in it and 1,000 arriving, 576
        // complete it and the other 424 start the next.
        const std::size_t taken = std::min(blockBytes - s.current.size(), bytes.size());
        s.current.append(bytes.data(), taken);
        bytes.remove_prefix(taken);
        // A partly filled block needs no lock, so a failure on the thread surfaces only when a
        // block fills up or in finish().
        if (s.current.size() < blockBytes) break;
        std::unique_lock guard(s.mutex);
        s.rethrow();
        s.hand(guard);
    }
}

void SpoolFiller::finish() {
    State& s = *state_;
    std::unique_lock guard(s.mutex);
    s.rethrow();
    if (!s.current.empty()) s.hand(guard);
    s.changed.wait(guard, [&s] { return (s.full.empty() && s.busy == 0) || s.failure; });
    s.rethrow();
}

}  // namespace platform
