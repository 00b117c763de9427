// The file steps the recovery journals share (the write journal, its document-create bindings and
// the document edit journal): the record's lock taken, its bytes read through one descriptor that
// follows no symbolic link, and new bytes written in place of it. Each failure is logged with the
// file's name and thrown in the journal's own words (OrvWriteError::notSent), or passed on as the
// file-system error where the journal says nothing of its own.
#pragma once

#include "platform/AtomicFile.h"
#include "platform/FileLock.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {
class Logger;
}

namespace orvjournalfile {

// Where a journal's lines go and what it calls its file in them ("write recovery history").
struct Subject {
    platform::Logger& log;
    std::string_view name;
};

// The journal's text for each step of FileLock::acquire.
struct LockTexts {
    std::string_view openLockFile;
    std::string_view takeLock;
};

// The record's lock, waited for. Throws OrvWriteError::notSent with the step's text.
platform::FileLock lock(const std::filesystem::path& record, platform::FileLock::Mode mode, const Subject& subject,
                        const LockTexts& texts);

// The journal's text for each step of AtomicFile::write; none passes the AtomicFile::Error on.
struct WriteTexts {
    std::optional<std::string_view> createTemporary;
    std::optional<std::string_view> writeAndSync;
    std::optional<std::string_view> rename;
    std::optional<std::string_view> openFolder;
    std::optional<std::string_view> syncFolder;
};

// AtomicFile::write (new bytes synced, renamed over the record, the folder synced). Throws
// OrvWriteError::notSent with the failed step's text, or the AtomicFile::Error.
void write(const std::filesystem::path& record, std::string_view bytes, const platform::AtomicFile::WriteOptions& options,
           const Subject& subject, const WriteTexts& texts);

// A file that is there but not one to read: a symbolic link, a folder, a pipe or a device, or
// one over the size limit.
class Refused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The record's bytes read through one descriptor opened without following a symbolic link and
// without waiting for a pipe's writer; none when there is no file. Throws Refused, or
// std::system_error when it cannot be opened or read. `whileOpen`, when given, is called with the
// descriptor and the bytes before the descriptor is closed (to check them and set the mode of the
// very file that was read). `name` is what the errors call the file ("document recovery file").
std::optional<std::string> readNoFollow(const std::filesystem::path& record, std::string_view name, std::size_t limit,
                                        const std::function<void(int, const std::string&)>& whileOpen = nullptr);

// Whether the record holds exactly `expected` (none: there is no file), read piece by piece as
// readNoFollow opens it; a file that is not one to read throws Refused as there.
bool holdsBytes(const std::filesystem::path& record, std::string_view name, std::size_t limit,
                const std::optional<std::string_view>& expected);

}  // namespace orvjournalfile
