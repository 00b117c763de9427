// What the application says when something stops it from working: the engine's failed start, a
// failed look at the domains and accounts, a failed change of a domain. classifyStartupError is
// pure: it turns an error into the alert to show and says whether the process ends after it.
#pragma once

#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

// An error of the domain service, with its code and texts. The codes of the file-provider
// framework are kept: -2001 the extension cannot be found, -2002 the application runs from a
// location where it may not, -2003 an older copy of the extension is in use, -2004 a newer copy
// is installed. The domain registry of this build raises none of them.
class FileProviderError : public std::runtime_error {
public:
    static constexpr int providerNotFound = -2001;
    static constexpr int applicationNotInstalled = -2002;
    static constexpr int olderExtensionVersionRunning = -2003;
    static constexpr int newerExtensionVersionFound = -2004;

    FileProviderError(int code, std::string description, std::optional<std::filesystem::path> filePath = std::nullopt,
                      std::string recoverySuggestion = {})
        : std::runtime_error(description), code_(code), filePath_(std::move(filePath)),
          recoverySuggestion_(std::move(recoverySuggestion)) {}
    int code() const noexcept { return code_; }
    // The other copy of the extension, when the framework names it.
    const std::optional<std::filesystem::path>& filePath() const noexcept { return filePath_; }
    const std::string& recoverySuggestion() const noexcept { return recoverySuggestion_; }

private:
    int code_;
    std::optional<std::filesystem::path> filePath_;
    std::string recoverySuggestion_;
};

// The container could not be made or used: its path and the system's error.
class ContainerError : public std::runtime_error {
public:
    ContainerError(std::filesystem::path path, std::error_code code)
        : std::runtime_error("cannot use the folder " + path.string() + ": " + code.message()),
          path_(std::move(path)), code_(code) {}
    const std::filesystem::path& path() const noexcept { return path_; }
    const std::error_code& code() const noexcept { return code_; }

private:
    std::filesystem::path path_;
    std::error_code code_;
};

struct StartupAlert {
    enum class Kind { wrongLocation, olderCopy, newerCopy, extensionMissing, bind, container, other };
    Kind kind = Kind::other;
    std::string message;
    std::string informativeText;
    // The alert's buttons: a recovery option first when there is one, then "OK".
    std::vector<std::string> buttons;
    // The recovery option's file ("Show older version" / "Show newer version"); none: the option
    // does nothing and the application goes on.
    std::optional<std::filesystem::path> recoveryPath;
    // The process ends once the alert is answered.
    bool endsProcess = false;
};

StartupAlert classifyStartupError(const std::exception_ptr& error);
