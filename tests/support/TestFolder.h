// The tests' temporary folders: a fresh private folder made under the system's temporary folder
// (or under `root`), removed with everything in it when the test is done.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace testsupport {

class TestFolder {
public:
    explicit TestFolder(const std::string& prefix = "orvale-test",
                        const std::filesystem::path& root = std::filesystem::temp_directory_path()) {
        std::string pattern = (root / (prefix + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a test folder under " + root.string());
        path_ = pattern;
    }
    ~TestFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The machine's memory-backed folder (/dev/shm) when it has a writable one, else the temporary
// folder: a root for tests whose files are synced to stable storage over and over while the disk
// is not what they test. The files are real files all the same.
inline std::filesystem::path memoryBackedRoot() {
    std::error_code ignored;
    const std::filesystem::path shm = "/dev/shm";
    if (std::filesystem::is_directory(shm, ignored) && ::access(shm.c_str(), W_OK | X_OK) == 0) return shm;
    return std::filesystem::temp_directory_path();
}

}  // namespace testsupport
