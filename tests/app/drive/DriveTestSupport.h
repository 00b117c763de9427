// Doubles for stepping the account drive and the notices: a domain registry on real files that
// scripts failures, the session's answers, the alerts, the desktop's notification service and the
// drive status. Each records what it was asked, under its own lock.
#pragma once

#include "app/drive/AccountDrive.h"
#include "app/drive/OrvOptionalNotices.h"
#include "app/drive/UiExecutor.h"
#include "app/drive/UserNotificationCenter.h"
#include "platform/DomainManager.h"
#include "platform/SerialQueue.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace drivetest {

// The registry in a container, with removals, adds, listings and signals that fail on demand.
class ScriptedDomainManager : public platform::DomainManager {
public:
    explicit ScriptedDomainManager(std::filesystem::path container, platform::NotificationCenter* center = nullptr)
        : platform::DomainManager(std::move(container), center) {}

    void addOrUpdate(const platform::Domain& domain, Completion completion) override;
    std::vector<platform::Domain> domains() const override;
    void signalErrorResolved(const std::string& identifier, int code, Completion completion) override;
    void signalEnumerator(const std::string& identifier, const std::string& container, Completion completion) override;

    // The removal the account drive is given: removes preserving edits unless scripted to fail;
    // answers the folder scripted for the identifier.
    std::optional<std::filesystem::path> removePreservingEdits(const platform::Domain& domain);

    // Scripts (any thread).
    void refuseRemovalOf(const std::string& id);
    void keepEditsOf(const std::string& id, std::filesystem::path folder);
    void failAdds(bool fail);
    void failListings(bool fail);
    // The error code whose resolution fails.
    void failSignal(std::optional<int> code);

    int adds() const;
    // Every signal in order, as the registry posts them: "<id>:errorResolved:<code>" or
    // "<id>:enumerator:<container>".
    std::vector<std::string> signals() const;
    void clearSignals();

private:
    mutable std::mutex mutex_;
    std::set<std::string> refused_;
    std::map<std::string, std::filesystem::path> kept_;
    bool failAdds_ = false;
    bool failListings_ = false;
    std::optional<int> failSignal_;
    int adds_ = 0;
    std::vector<std::string> signals_;
};

// The session's answers; a listing can be held until released.
class FakeSession {
public:
    accountdrive::SessionReader reader();

    void signIn(std::optional<std::string> user);
    void setConfigured(bool configured);
    void setSpaces(std::vector<accountdrive::ListedSpace> spaces);
    void failListing(std::optional<std::string> error);
    // The next listings wait until release(); waitUntilListing() returns once one waits.
    void holdListing();
    bool waitUntilListing(std::chrono::milliseconds deadline = std::chrono::seconds(60));
    void release();
    int listings() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool configured_ = true;
    std::optional<std::string> user_;
    std::vector<accountdrive::ListedSpace> spaces_;
    std::optional<std::string> listingError_;
    bool hold_ = false;
    bool waiting_ = false;
    int listings_ = 0;
};

class FakeAlerts final : public accountdrive::AccountDriveAlerts {
public:
    void showRemovalFailedAlert(std::function<void()> tryAgain) override;
    void showUnsyncedEditsAlert(std::vector<std::filesystem::path> folders) override;

    int removalAlerts() const;
    std::vector<std::vector<std::filesystem::path>> unsyncedAlerts() const;
    // "Try Again" on the last removal alert (call on the UI thread).
    void tryAgain();

private:
    mutable std::mutex mutex_;
    std::vector<std::function<void()>> tryAgain_;
    std::vector<std::vector<std::filesystem::path>> unsynced_;
};

// The desktop's notification service: its answers are scripted, every notice is recorded;
// completions run at once on the caller's thread.
class FakeUserNotificationCenter final : public accountdrive::UserNotificationCenter {
public:
    void getNotificationSettings(std::function<void(Settings)> completion) override;
    void requestAuthorization(std::function<void(bool, Failure)> completion) override;
    void add(const Request& request, std::function<void(Failure)> completion) override;
    void removeDeliveredNotifications(const std::vector<std::string>& identifiers) override;
    void setDelegate(std::weak_ptr<Delegate> delegate) override;

    void setStatus(AuthorizationStatus status, AlertStyle style = AlertStyle::banner);
    // What requestAuthorization answers, and what add fails with. An answer that decides moves
    // the status to authorized or denied; one that does not leaves it as it is.
    void answerAuthorization(bool granted, Failure failure = std::nullopt, bool decides = true);
    void failAdds(Failure failure);

    // The notices shown now, in order of first delivery; a replaced one keeps its place.
    std::vector<Request> shown() const;
    // Every add, in order.
    std::vector<Request> added() const;
    std::vector<std::string> removed() const;
    int authorizationRequests() const;
    int settingsReads() const;
    // Clicks a notice as the user would; false without a delegate.
    bool click(const Request& request, std::function<void()> completion);

private:
    mutable std::mutex mutex_;
    Settings settings_{AuthorizationStatus::authorized, AlertStyle::banner};
    bool grant_ = true;
    bool decides_ = true;
    Failure grantFailure_;
    int settingsReads_ = 0;
    Failure addFailure_;
    std::vector<Request> shown_;
    std::vector<Request> added_;
    std::vector<std::string> removed_;
    int authorizationRequests_ = 0;
    std::weak_ptr<Delegate> delegate_;
};

// The drive status on the UI queue: refresh stores the scripted reading, then tells observers.
class FakeDriveStatus final : public accountdrive::DriveStatusInput {
public:
    explicit FakeDriveStatus(accountdrive::UiExecutor& ui) : ui_(ui) {}
    Reading reading() const override;
    void refresh(bool foldersWanted, std::function<void()> done) override;
    std::shared_ptr<void> observe(std::function<void()> observer) override;

    // What the next refresh reads (any thread).
    void script(Reading reading);
    // Stores a reading now and tells observers, as another refresh would (UI thread).
    void change(Reading reading);
    int refreshes() const;

private:
    accountdrive::UiExecutor& ui_;
    mutable std::mutex mutex_;
    Reading scripted_;
    Reading current_;
    int refreshes_ = 0;
    std::vector<std::weak_ptr<std::function<void()>>> observers_;
};

}  // namespace drivetest
