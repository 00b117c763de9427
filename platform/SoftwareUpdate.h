#pragma once

// The software update framework's controller as the application uses it. Updates of the Linux
// build come from the system's package manager: the one controller here never starts, and says
// so; the application then keeps updates off for the life of the process.

#include <stdexcept>
#include <string>

namespace platform {

class SoftwareUpdateController {
public:
    virtual ~SoftwareUpdateController() = default;
    // Starts the updater; throws std::runtime_error with the reason it cannot.
    virtual void startUpdater() = 0;
    // Forgets a feed address stored in the user's settings (only the build's counts).
    virtual void resetStoredFeedURL() = 0;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual bool canCheckForUpdates() const = 0;
    // A check the user asked for; the framework shows its own windows.
    virtual void checkForUpdates() = 0;
};

class PackageManagerUpdates final : public SoftwareUpdateController {
public:
    static constexpr const char* reason = "updates come from the system's package manager";
    void startUpdater() override { throw std::runtime_error(reason); }
    void resetStoredFeedURL() override {}
    bool automaticallyChecksForUpdates() const override { return false; }
    bool canCheckForUpdates() const override { return false; }
    void checkForUpdates() override {}
};

}  // namespace platform
