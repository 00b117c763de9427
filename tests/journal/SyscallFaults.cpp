/*
 * Replaces several C library calls for the whole test program and lets a test make the next one of
 * a kind fail. failNext puts an errno into that kind's slot; the replacement takes it out, sets
 * errno and returns -1. With an empty slot it forwards to the real function, looked up by name.
 * The slots are shared by all threads and stay armed until used or reset.
 */
#include "tests/journal/SyscallFaults.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace syscall_faults {
namespace {

// One slot for each value of Call, indexed by its number, so a new value needs a larger array.
// Zero means not armed.
std::atomic<int> armed[6];

std::atomic<int>& slot(Call call) { return armed[static_cast<int>(call)]; }

// Consumes an armed failure of `call`: true (errno set) when it was armed.
bool fails(Call call) {
    // Reading and clearing in one step means that of several threads making the call at once,
    // exactly one fails.
    const int error = slot(call).exchange(0);
    if (error == 0) return false;
    errno = error;
    return true;
}

template <class F>
F real(const char* name) {
    // RTLD_NEXT skips this program's own definition; a normal lookup would find the replacement
    // and recurse without end.
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// Arming twice before the call happens keeps only the later errno; failures do not queue up.
void failNext(Call call, int error) { slot(call).store(error); }

void reset() {
    for (auto& a : armed) a.store(0);
}

}  // namespace syscall_faults

using syscall_faults::Call;

extern "C" {

int flock(int fd, int operation) {
    static const auto next = syscall_faults::real<int (*)(int, int)>("flock");
    if (syscall_faults::fails(Call::flock)) return -1;
    return next(fd, operation);
}

int fsync(int fd) {
    static const auto next = syscall_faults::real<int (*)(int)>("fsync");
    struct stat st {};
    // This check runs before fails, because fstat could otherwise overwrite the injected errno. A
    // descriptor that fstat rejects counts as a file.
    const bool directory = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    if (syscall_faults::fails(directory ? Call::fsyncDirectory : Call::fsyncFile)) return -1;
    return next(fd);
}

int rename(const char* from, const char* to) {
    static const auto next = syscall_faults::real<int (*)(const char*, const char*)>("rename");
    if (syscall_faults::fails(Call::rename)) return -1;
    return next(from, to);
}

static int openWith(const char* symbol, const char* path, int flags, mode_t mode) {
    if ((flags & O_DIRECTORY) != 0 && syscall_faults::fails(Call::openDirectory)) return -1;
    // Both flags must be present: opening with O_CREAT alone, as for a lock or log file, does not
    // use up the failure.
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) && syscall_faults::fails(Call::createExclusive)) return -1;
    const auto next = syscall_faults::real<int (*)(const char*, int, ...)>(symbol);
    return next(path, flags, mode);
}

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    return openWith("open", path, flags, mode);
}

// Code built for large files may call this symbol in place of open. Both share the same slots, so
// a test need not know which one is used.
int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    return openWith("open64", path, flags, mode);
}

}  // extern "C"
