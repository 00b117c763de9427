#pragma once

// Opening the application at login: an XDG autostart entry "io.orvale.drive.desktop" in
// "$XDG_CONFIG_HOME/autostart" (an absolute XDG_CONFIG_HOME, else "~/.config") whose Exec= runs
// this program. The entry counts as enabled only while it is our regular file (not a link, owned
// by this user) and does not say Hidden=true; the desktop never asks for approval here.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace platform {

class LoginItem {
public:
    enum class Status { notRegistered, enabled, requiresApproval, notFound };

    virtual ~LoginItem() = default;
    virtual Status status() const = 0;
    // Throw std::system_error when the entry cannot be written or removed.
    virtual void registerItem() = 0;
    virtual void unregisterItem() = 0;
};

class AutostartLoginItem final : public LoginItem {
public:
    static constexpr const char* entryName = "io.orvale.drive.desktop";

    // `folder`: the autostart folder; `program`: the absolute path Exec= runs.
    AutostartLoginItem(std::filesystem::path folder, std::filesystem::path program);
    // The folder from `environment` (XDG_CONFIG_HOME, HOME) and this process's program
    // (/proc/self/exe). None when neither variable gives an absolute path.
    static std::unique_ptr<AutostartLoginItem> forProcess(const std::map<std::string, std::string>& environment);
    // The autostart folder for `environment`, or none.
    static std::optional<std::filesystem::path> autostartFolder(const std::map<std::string, std::string>& environment);

    Status status() const override;
    void registerItem() override;
    void unregisterItem() override;

    const std::filesystem::path& file() const { return file_; }

    // The entry's text for `program`. Throws std::system_error (EINVAL) for a path a desktop entry
    // cannot hold (not UTF-8, or a control character other than tab and line breaks).
    static std::string entryText(const std::filesystem::path& program);
    // `path` as one Exec= argument: double-quoted with '"', '`', '$' and '\' escaped, then the
    // string escapes of the format ("\\", "\n", "\t", "\r"), and "%" as "%%".
    static std::string execArgument(const std::string& path);

private:
    std::filesystem::path folder_;
    std::filesystem::path file_;
    std::filesystem::path program_;
};

// A login item in memory for tests: the status it reports and the failures it scripts.
class FakeLoginItem final : public LoginItem {
public:
    Status status() const override { return current; }
    void registerItem() override {
        ++registers;
        if (registerFailure) throw std::system_error(*registerFailure, std::generic_category(), "autostart entry");
        current = afterRegister;
    }
    void unregisterItem() override {
        ++unregisters;
        if (unregisterFailure) throw std::system_error(*unregisterFailure, std::generic_category(), "autostart entry");
        current = Status::notRegistered;
    }

    Status current = Status::notRegistered;
    Status afterRegister = Status::enabled;
    std::optional<int> registerFailure;
    std::optional<int> unregisterFailure;
    int registers = 0;
    int unregisters = 0;
};

}  // namespace platform
