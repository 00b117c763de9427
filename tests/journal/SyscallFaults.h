// Failures injected at the system-call boundary of this test program, for the few failures no
// file-system setup can produce (a lock that cannot be taken, a sync that fails, a rename or a
// folder open refused after the temporary file was written). The program's own definitions of
// flock, fsync, rename and open take precedence over the C library's; each armed call fails once
// with the given errno and then forwards to the real one again.
#pragma once

namespace syscall_faults {

enum class Call {
    flock,
    fsyncFile,       // fsync of a descriptor that is not a folder
    fsyncDirectory,  // fsync of a folder
    rename,
    openDirectory,  // open() with O_DIRECTORY
    createExclusive,  // open() with O_CREAT | O_EXCL (a new temporary file)
};

// The next `call` fails with `error` (once).
void failNext(Call call, int error);
// Disarms every call.
void reset();

}  // namespace syscall_faults
