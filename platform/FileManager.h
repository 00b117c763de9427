#pragma once

// Showing files and folders in the user's file manager: the session's
// org.freedesktop.FileManager1 (ShowItems selects items in their folder, ShowFolders opens
// folders), else "xdg-open" on the folder with an argument vector (never a shell). Calls block
// for at most a few seconds: make them off the GUI thread.

#include "platform/BrowserOpener.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class FileManager {
public:
    static constexpr std::chrono::seconds wait{5};

    // `busAddress`: the session bus (none: xdg-open only); `opener` runs xdg-open.
    FileManager(std::optional<std::string> busAddress, std::shared_ptr<BrowserOpener> opener);
    virtual ~FileManager() = default;

    // The process's session bus and xdg-open.
    static std::shared_ptr<FileManager> system();

    // Selects `items` (absolute paths) in file manager windows; true when the file manager or
    // xdg-open took the request.
    virtual bool showItems(const std::vector<std::filesystem::path>& items);
    // Opens each of `folders` (absolute paths) in a file manager window.
    virtual bool showFolders(const std::vector<std::filesystem::path>& folders);

    // The "file:" address of an absolute path.
    static std::string fileURI(const std::filesystem::path& path);

private:
    bool call(const char* method, const std::vector<std::filesystem::path>& paths);

    std::optional<std::string> busAddress_;
    std::shared_ptr<BrowserOpener> opener_;
};

}  // namespace platform
