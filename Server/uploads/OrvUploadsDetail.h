// Helpers the upload sources share; not part of any interface.
#pragma once

#include "Common/OrvUpload.h"

#include "platform/Log.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace orvuploads {

inline platform::Logger& logger() { return platform::Log::logger("upload-control"); }

[[noreturn]] inline void refuse(std::string_view text) { throw OrvMultipartError::failed(std::string(text)); }

// A record file read through one open that follows no symbolic link, checked with fstat.
struct RecordFile {
    enum class Status { read, missing, link, notRegular, tooLarge };
    Status status = Status::missing;
    std::string bytes;  // when read
};
// Reads at most 4 MiB; a file that is larger (or grows past that while read) is tooLarge and is
// not kept in memory. Throws std::system_error for other failures to open or read.
RecordFile readRecordFile(const std::filesystem::path& file);
// The same of `name` in the folder open at `folder` (`file` is its path, for the errors' words),
// with the file's status into `opened` once it is open.
RecordFile readRecordFile(int folder, const char* name, const std::filesystem::path& file, struct stat& opened);

}  // namespace orvuploads
