#pragma once

// Record files replaced atomically: the new bytes go to a fresh 0600 temporary file in the same folder,
// which is fsynced, renamed over the record, and the folder is fsynced. A reader sees either the old
// or the new record, never a mix, and a crash before the rename leaves the old record as it was.
// Callers that read-modify-write a shared record hold a FileLock around it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/Clock.h"

namespace platform::AtomicFile {

// The step of write() (or syncFolder()) that failed, so that callers can report each in their own
// words and know whether the new record is already in place (after `rename` it is).
enum class Step { createTemporary, writeAndSync, rename, openFolder, syncFolder };

// A failure of one step; a std::system_error with the errno of that step.
class Error : public std::system_error {
public:
    Error(Step step, int error, const std::string& what)
        : std::system_error(error, std::generic_category(), what), step_(step) {}
    Step step() const noexcept { return step_; }

private:
    Step step_;
};

struct WriteOptions {
    // The name of the temporary file in the record's folder (a plain name, no "/"). It is created
    // exclusively, 0600, and must not exist yet. By default a fresh unique name beside the record.
    std::optional<std::string> temporaryName;
    // Called with the synced temporary file just before the rename; throwing from it stands for a
    // crash at that point (the temporary file is removed, the record stays as it was).
    std::function<void(const std::filesystem::path& temporary)> beforeRename;
};

// Throws AtomicFile::Error naming the failed step (std::invalid_argument for a temporary name with
// a "/"). A failure up to the rename leaves the record unchanged and removes the temporary file; a
// failure to open or sync the folder after it is thrown too, with the new record already in place.
void write(const std::filesystem::path& record, std::string_view bytes, const WriteOptions& options = {});

// The record's bytes; std::nullopt when it does not exist. Throws std::system_error otherwise.
std::optional<std::string> read(const std::filesystem::path& record);

// Keeps a record that cannot be read aside instead of deleting it: renames it to
// "<name>.corrupt-<UTC timestamp>" (plus "-<n>" when that name is taken) and returns the new path.
// Throws std::system_error.
std::filesystem::path moveAside(const std::filesystem::path& record, const WallClock& clock = *systemWallClock());

// Removes the temporary files that interrupted write()s of `record` left in its folder (by
// default names ".<record name>.tmp-" followed by six characters; other files are never touched).
// Only for a record that nothing else writes meanwhile. Answers how many were removed; a file
// that cannot be removed is left and not counted. Throws std::system_error when the folder cannot
// be listed (a missing folder has nothing to remove).
std::size_t removeInterruptedWrites(const std::filesystem::path& record);

// fsync of a folder (after entries in it were created, renamed or removed). Throws AtomicFile::Error
// (step openFolder or syncFolder).
void syncFolder(const std::filesystem::path& folder);

}  // namespace platform::AtomicFile
