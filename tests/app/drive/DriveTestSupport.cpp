/*
 * Lets a test steer what surrounds the account drive: setters store the next answers, the
 * interface methods record each call and give those answers, and getters return copies of the
 * records. In the registry double a call meets its script first and reaches the real
 * platform::DomainManager only if no failure is set for it. The notification and status doubles
 * copy what they need under mutex_ and run callbacks after letting it go, because a callback may
 * call the same object again and the mutex is not recursive. A held listing needs an order:
 * holdListing(), then the listing, then waitUntilListing(), then release().
 */
#include "tests/app/drive/DriveTestSupport.h"

#include <algorithm>
#include <stdexcept>

namespace drivetest {

// ---- ScriptedDomainManager ----

void ScriptedDomainManager::addOrUpdate(const platform::Domain& domain, Completion completion) {
    {
        std::lock_guard lock(mutex_);
        // Counted before the failure check, so adds() includes refused adds: one refused and one
        // passed on give 2.
        ++adds_;
        if (failAdds_) {
            completion(platform::DomainError(platform::DomainError::Code::ioFailure, "the registry is busy"));
            return;
        }
    }
    // Called with mutex_ free, so the real registry can take its time while other threads script
    // or read this object.
    platform::DomainManager::addOrUpdate(domain, std::move(completion));
}

std::vector<platform::Domain> ScriptedDomainManager::domains() const {
    {
        std::lock_guard lock(mutex_);
        // The failure is thrown because this method has no completion to hand an error to.
        if (failListings_) throw platform::DomainError(platform::DomainError::Code::ioFailure, "the registry is busy");
    }
    return platform::DomainManager::domains();
}

void ScriptedDomainManager::signalErrorResolved(const std::string& identifier, int code, Completion completion) {
    {
        std::lock_guard lock(mutex_);
        // Recorded before the refusal check, so a refused signal still shows up in signals().
        signals_.push_back(identifier + ":errorResolved:" + std::to_string(code));
        // An empty optional equals no int, so without a script nothing is refused. After
        // failSignal(5), code 5 completes with the error and code 6 goes on to the real registry.
        if (failSignal_ == code) {
            completion(platform::DomainError(platform::DomainError::Code::ioFailure, "signal refused"));
            return;
        }
    }
    platform::DomainManager::signalErrorResolved(identifier, code, std::move(completion));
}

void ScriptedDomainManager::signalEnumerator(const std::string& identifier, const std::string& container,
                                             Completion completion) {
    {
        std::lock_guard lock(mutex_);
        // Only recorded, never refused: failSignal() covers resolved errors alone.
        signals_.push_back(identifier + ":enumerator:" + container);
    }
    platform::DomainManager::signalEnumerator(identifier, container, std::move(completion));
}

std::optional<std::filesystem::path> ScriptedDomainManager::removePreservingEdits(const platform::Domain& domain) {
    std::optional<std::filesystem::path> kept;
    {
        std::lock_guard lock(mutex_);
        // Throws before removeAndWait(), so a refused domain stays registered and a later attempt
        // finds it again.
        if (refused_.count(domain.identifier))
            throw platform::DomainError(platform::DomainError::Code::timedOut, "the removal was not confirmed");
        if (auto found = kept_.find(domain.identifier); found != kept_.end()) kept = found->second;
    }
    // The scripts are not used up: removing the same identifier again is refused again, or answers
    // the same folder.
    removeAndWait(domain, platform::DomainRemovalMode::preserveDirtyUserData);
    return kept;
}

void ScriptedDomainManager::refuseRemovalOf(const std::string& id) {
    std::lock_guard lock(mutex_);
    refused_.insert(id);
}

void ScriptedDomainManager::keepEditsOf(const std::string& id, std::filesystem::path folder) {
    std::lock_guard lock(mutex_);
    kept_[id] = std::move(folder);
}

void ScriptedDomainManager::failAdds(bool fail) {
    std::lock_guard lock(mutex_);
    failAdds_ = fail;
}

void ScriptedDomainManager::failListings(bool fail) {
    std::lock_guard lock(mutex_);
    failListings_ = fail;
}

void ScriptedDomainManager::failSignal(std::optional<int> code) {
    std::lock_guard lock(mutex_);
    failSignal_ = code;
}

int ScriptedDomainManager::adds() const {
    std::lock_guard lock(mutex_);
    return adds_;
}

std::vector<std::string> ScriptedDomainManager::signals() const {
    std::lock_guard lock(mutex_);
    return signals_;
}

void ScriptedDomainManager::clearSignals() {
    std::lock_guard lock(mutex_);
    signals_.clear();
}

// ---- FakeSession ----

accountdrive::SessionReader FakeSession::reader() {
    // The three functions capture this and read the fields when called, so later setter calls show
    // through a reader handed out earlier. The session must outlive every copy of the reader.
    accountdrive::SessionReader reader;
    reader.isConfigured = [this] {
        std::lock_guard lock(mutex_);
        return configured_;
    };
    reader.signedInUser = [this] {
        std::lock_guard lock(mutex_);
        return user_;
    };
    reader.listSpaces = [this] {
        std::unique_lock lock(mutex_);
        // Counted before the hold, so listings() already includes a listing that is still waiting.
        ++listings_;
        if (hold_) {
            waiting_ = true;
            // Wakes waitUntilListing(), which shares this condition variable with the held
            // listings; hence notify_all and a predicate on both sides.
            changed_.notify_all();
            // The wait gives up the mutex, so a test can call setSpaces() or failListing() in the
            // meantime. Error and spaces are read after it, so the listing answers with what is
            // set once it resumes, not what was set when it began.
            changed_.wait(lock, [&] { return !hold_; });
            waiting_ = false;
        }
        if (listingError_) throw std::runtime_error(*listingError_);
        return spaces_;
    };
    return reader;
}

// std::nullopt stands for nobody signed in.
void FakeSession::signIn(std::optional<std::string> user) {
    std::lock_guard lock(mutex_);
    user_ = std::move(user);
}

void FakeSession::setConfigured(bool configured) {
    std::lock_guard lock(mutex_);
    configured_ = configured;
}

void FakeSession::setSpaces(std::vector<accountdrive::ListedSpace> spaces) {
    std::lock_guard lock(mutex_);
    spaces_ = std::move(spaces);
}

void FakeSession::failListing(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    listingError_ = std::move(error);
}

// Affects listings that reach the check after this call; one already past it answers normally.
void FakeSession::holdListing() {
    std::lock_guard lock(mutex_);
    hold_ = true;
}

bool FakeSession::waitUntilListing(std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    // Returns at once if a listing already waits, and false if none has by the deadline.
    return changed_.wait_for(lock, deadline, [&] { return waiting_; });
}

void FakeSession::release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
}

int FakeSession::listings() const {
    std::lock_guard lock(mutex_);
    return listings_;
}

// ---- FakeAlerts ----

void FakeAlerts::showRemovalFailedAlert(std::function<void()> tryAgain) {
    std::lock_guard lock(mutex_);
    tryAgain_.push_back(std::move(tryAgain));
}

void FakeAlerts::showUnsyncedEditsAlert(std::vector<std::filesystem::path> folders) {
    std::lock_guard lock(mutex_);
    unsynced_.push_back(std::move(folders));
}

int FakeAlerts::removalAlerts() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(tryAgain_.size());
}

std::vector<std::vector<std::filesystem::path>> FakeAlerts::unsyncedAlerts() const {
    std::lock_guard lock(mutex_);
    return unsynced_;
}

void FakeAlerts::tryAgain() {
    std::function<void()> action;
    {
        std::lock_guard lock(mutex_);
        // Needs at least one removal alert, since back() on an empty vector is undefined. The
        // action is copied and stays in the list, so removalAlerts() does not drop after a retry.
        action = tryAgain_.back();
    }
    // Run without the lock: a retry that fails again may call showRemovalFailedAlert(), which
    // takes the same mutex.
    action();
}

// ---- FakeUserNotificationCenter ----

void FakeUserNotificationCenter::getNotificationSettings(std::function<void(Settings)> completion) {
    Settings settings;
    {
        std::lock_guard lock(mutex_);
        ++settingsReads_;
        settings = settings_;
    }
    completion(settings);
}

void FakeUserNotificationCenter::requestAuthorization(std::function<void(bool, Failure)> completion) {
    bool grant;
    Failure failure;
    {
        std::lock_guard lock(mutex_);
        ++authorizationRequests_;
        grant = grant_;
        failure = grantFailure_;
        // The status moves before the completion runs, so settings read from inside the completion
        // show the new answer. The alert style is left alone.
        if (decides_) settings_.authorizationStatus = grant ? AuthorizationStatus::authorized : AuthorizationStatus::denied;
    }
    completion(grant, failure);
}

void FakeUserNotificationCenter::add(const Request& request, std::function<void(Failure)> completion) {
    Failure failure;
    {
        std::lock_guard lock(mutex_);
        // Kept even when the add fails, so added() counts attempts while shown() holds only what
        // was delivered.
        added_.push_back(request);
        failure = addFailure_;
        if (!failure) {
            // A matching identifier is replaced in place. With a and b shown, adding a again
            // leaves two notices, the new a still first, while added() has three entries.
            auto same = std::find_if(shown_.begin(), shown_.end(), [&](const Request& r) { return r.identifier == request.identifier; });
            if (same != shown_.end())
                *same = request;
            else
                shown_.push_back(request);
        }
    }
    completion(failure);
}

void FakeUserNotificationCenter::removeDeliveredNotifications(const std::vector<std::string>& identifiers) {
    std::lock_guard lock(mutex_);
    for (const auto& id : identifiers) {
        // Recorded whether or not such a notice is shown, so removed() lists requests, repeats
        // included.
        removed_.push_back(id);
        std::erase_if(shown_, [&](const Request& r) { return r.identifier == id; });
    }
}

void FakeUserNotificationCenter::setDelegate(std::weak_ptr<Delegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void FakeUserNotificationCenter::setStatus(AuthorizationStatus status, AlertStyle style) {
    std::lock_guard lock(mutex_);
    // Replaces both settings: a call without a style puts the style back to banner.
    settings_ = {status, style};
}

void FakeUserNotificationCenter::answerAuthorization(bool granted, Failure failure, bool decides) {
    std::lock_guard lock(mutex_);
    grant_ = granted;
    decides_ = decides;
    grantFailure_ = std::move(failure);
}

void FakeUserNotificationCenter::failAdds(Failure failure) {
    std::lock_guard lock(mutex_);
    addFailure_ = std::move(failure);
}

std::vector<FakeUserNotificationCenter::Request> FakeUserNotificationCenter::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

std::vector<FakeUserNotificationCenter::Request> FakeUserNotificationCenter::added() const {
    std::lock_guard lock(mutex_);
    return added_;
}

std::vector<std::string> FakeUserNotificationCenter::removed() const {
    std::lock_guard lock(mutex_);
    return removed_;
}

int FakeUserNotificationCenter::authorizationRequests() const {
    std::lock_guard lock(mutex_);
    return authorizationRequests_;
}

int FakeUserNotificationCenter::settingsReads() const {
    std::lock_guard lock(mutex_);
    return settingsReads_;
}

bool FakeUserNotificationCenter::click(const Request& request, std::function<void()> completion) {
    std::shared_ptr<Delegate> delegate;
    {
        std::lock_guard lock(mutex_);
        // The strong reference keeps the delegate alive through didReceive(), even if its owner
        // lets go meanwhile.
        delegate = delegate_.lock();
    }
    // The completion is not called in this case; the return value is the only answer.
    if (!delegate) return false;
    delegate->didReceive({"default", request}, std::move(completion));
    return true;
}

// ---- FakeDriveStatus ----

FakeDriveStatus::Reading FakeDriveStatus::reading() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void FakeDriveStatus::refresh(bool, std::function<void()> done) {
    Reading next;
    {
        std::lock_guard lock(mutex_);
        ++refreshes_;
        // Taken at the call, not when the posted task runs, so a script() made in between does not
        // alter what this refresh delivers.
        next = scripted_;
    }
    ui_.post([this, next, done = std::move(done)] {
        // Observers hear of the reading before done runs, and reading() already returns it for
        // both. The task captures this, so the status must live until the task has run.
        change(next);
        if (done) done();
    });
}

std::shared_ptr<void> FakeDriveStatus::observe(std::function<void()> observer) {
    // The caller's pointer is the only lasting owner, as the list holds weak ones. Dropping it
    // ends the observation, and a discarded return value means the observer is never called.
    auto kept = std::make_shared<std::function<void()>>(std::move(observer));
    std::lock_guard lock(mutex_);
    observers_.push_back(kept);
    return kept;
}

void FakeDriveStatus::script(Reading reading) {
    std::lock_guard lock(mutex_);
    scripted_ = reading;
}

void FakeDriveStatus::change(Reading reading) {
    std::vector<std::weak_ptr<std::function<void()>>> observers;
    {
        std::lock_guard lock(mutex_);
        current_ = reading;
        // Set as well, so that a refresh without a new script() repeats this reading instead of
        // going back to an older one.
        scripted_ = reading;
        // Looping over a copy lets an observer call observe() or reading() without deadlock or a
        // broken iterator. An observer added during the round is first told at the next change.
        observers = observers_;
    }
    for (const auto& weak : observers)
        if (auto observer = weak.lock()) (*observer)();
}

int FakeDriveStatus::refreshes() const {
    std::lock_guard lock(mutex_);
    return refreshes_;
}

}  // namespace drivetest
