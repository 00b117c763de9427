#pragma once

// A mark that a live process works with a record: a shared open-file-description lock (fcntl
// F_OFD_SETLK) on the first byte of the record's lock file ("<record>.lock"), held while the mark
// lives. The kernel drops it when the process ends however it ends (kill -9 included), so a mark
// found on the file belongs to a process that is still there. It is independent of the flock the
// record's readers and writers take on the same file (FileLock).

#include <filesystem>

namespace platform {

class HolderMark {
public:
    // Marks `record`. Throws FileLock::Error when its lock file cannot be opened or marked.
    explicit HolderMark(const std::filesystem::path& record);
    ~HolderMark();
    HolderMark(const HolderMark&) = delete;
    HolderMark& operator=(const HolderMark&) = delete;

    // Whether a mark other than this one is on the record (another process's, or another mark of
    // this process).
    bool othersHeld() const;
    // Whether any mark is on `record`; false when its lock file does not exist. Throws
    // FileLock::Error when the lock file cannot be opened or looked at.
    static bool anyHeld(const std::filesystem::path& record);

private:
    int fd_ = -1;
};

}  // namespace platform
