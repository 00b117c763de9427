// A drive status over scripted reads (the status is a state machine driven step by step), on the
// test's main thread with a manual clock.
#pragma once

#include "app/menubar/OrvDriveStatus.h"

#include "tests/app/menubar/TestMainThread.h"

#include "platform/AsciiText.h"
#include "platform/DomainManager.h"
#include "tests/platform/TestFolder.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

namespace menubartest {

// A gate a background read waits at until the test opens it.
class Gate {
public:
    // Holds back later calls of `pass()`. A thread that was woken by `open()` but hasn't yet
    // looked at the flag waits again if the gate is closed first.
    void close() {
        std::lock_guard guard(mutex_);
        open_ = false;
    }
    void open() {
        {
            std::lock_guard guard(mutex_);
            open_ = true;
        }
        // Notified after the lock is released, so the woken threads don't at once block on it. All
        // of them are woken, since several may wait at one gate.
        changed_.notify_all();
    }
    // The caller is counted before it waits, so `someoneWaits()` turns true once a read has
    // reached a closed gate. At an open gate the condition already holds and the call goes
    // straight through.
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        --waiting_;
    }
    bool someoneWaits() {
        std::lock_guard guard(mutex_);
        return waiting_ > 0;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    int waiting_ = 0;
};

// The reads of a pass as a script; each counts its calls.
struct Script {
    std::mutex mutex;  // guards what the worker threads read
    bool configured = true;
    std::optional<OrvDriveStatus::Services::User> user = OrvDriveStatus::Services::User{"ada@example.com", "A-1"};
    // Upper case here and lower case in the domain list, so the two are equal only when compared
    // without regard to case.
    std::optional<std::string> account = "ADA-1";
    std::optional<std::string> recovery = "ada-1";
    std::function<void()> duringCount;  // runs on the worker while the count is read
    std::int64_t count = 0;
    bool countFails = false;
    // The second entry is the account's own domain; the constructor gives it a real folder, and
    // tests reach it as `domains[1]`.
    std::vector<platform::Domain> domains = {{"other", "Other", true, "/nowhere"}, {"ada-1", "Orvale", true, ""}};
    bool domainsFail = false;
    std::optional<OrvTransferSummary> transfer;
    std::vector<std::filesystem::path> folders;
    int counts = 0, listings = 0, recentAsks = 0;
    Gate countGate;

    // The transparent comparison lets a string_view key be looked up without building a string.
    std::map<std::string, double, std::less<>> defaults;
};

// A drive status over scripted reads, on the test's main thread.
class ScriptedStatus {
public:
    // Each service reads `script` when it is called, not now, so a test can change the script
    // between two refreshes.
    ScriptedStatus() {
        std::filesystem::create_directories(root);
        script.domains[1].rootFolder = root;
        services.isConfigured = [this] { return script.configured; };
        services.signedInUser = [this] { return script.user; };
        services.accountIdentifier = [this] {
            std::lock_guard guard(script.mutex);
            return script.account;
        };
        services.isAccountDomain = [this](std::string_view id) {
            std::lock_guard guard(script.mutex);
            // With no account, no domain counts as the account's.
            return script.account && platform::asciiLowercased(*script.account) == platform::asciiLowercased(id);
        };
        services.recoveryAccount = [this] {
            std::lock_guard guard(script.mutex);
            return script.recovery;
        };
        services.attentionCount = [this]() -> std::int64_t {
            // Passed before the mutex is taken. Waiting at a closed gate with the mutex held would
            // block the other scripted reads, and the test as soon as it locked the script.
            script.countGate.pass();
            std::lock_guard guard(script.mutex);
            ++script.counts;
            // Runs with `script.mutex` held, so the callback must not lock it again. The call has
            // been counted by then, also when it goes on to fail.
            if (script.duringCount) script.duringCount();
            if (script.countFails) throw std::runtime_error("journal unreadable");
            return script.count;
        };
        services.domains = [this] {
            std::lock_guard guard(script.mutex);
            if (script.domainsFail) throw platform::DomainError(platform::DomainError::Code::ioFailure, "registry gone");
            return script.domains;
        };
        services.transferSummary = [this](OrvDriveStatus::Time) {
            std::lock_guard guard(script.mutex);
            return script.transfer;
        };
        services.spaceFolders = [this](const std::filesystem::path&) {
            std::lock_guard guard(script.mutex);
            ++script.listings;
            return script.folders;
        };
        OrvUploadSettings::Store store;
        // An absent key gives nullopt, so a stored 0 can be told from a setting that was never
        // made.
        store.number = [this](std::string_view key) -> std::optional<double> {
            auto it = script.defaults.find(key);
            if (it == script.defaults.end()) return std::nullopt;
            return it->second;
        };
        store.setNumber = [this](std::string_view key, double v) { script.defaults[std::string(key)] = v; };
        store.remove = [this](std::string_view key) { script.defaults.erase(std::string(key)); };
        services.uploadSettings = std::make_shared<OrvUploadSettings>(store);
        services.refreshRecentActivity = [this] { ++script.recentAsks; };
    }

    // Made on first use, so services replaced before then are the ones the status gets. The
    // subscription is taken at once, so `published` counts from the start.
    OrvDriveStatus& status() {
        if (!status_) {
            OrvDriveStatus::Context context{main, &workers, main->wallClock, nullptr};
            status_ = std::make_unique<OrvDriveStatus>(context, services);
            changes = status_->changes().subscribe([this] { ++published; });
        }
        return *status_;
    }

    // One refresh run to its end.
    void refreshed(bool folders) {
        // The refresh ends through a callback, so the main thread is run until that has been
        // called.
        bool done = false;
        status().refresh(folders, [&] { done = true; });
        ASSERT_TRUE(main->runUntil([&] { return done; }));
    }

    // The order of these members matters: `root` is built from `folder`, so the folder must come
    // first.
    platform::testing::TestFolder folder;
    std::filesystem::path root = folder.path() / "domains" / "ada-1";
    Script script;
    OrvDriveStatus::Services services;
    std::shared_ptr<TestMainThread> main = std::make_shared<TestMainThread>();
    platform::WorkerPool workers{2};
    // Members are destroyed in reverse order: the subscription ends before the status, the status
    // goes before the workers, and the workers go before the script their reads use.
    std::unique_ptr<OrvDriveStatus> status_;
    OrvObservable::Subscription changes;
    int published = 0;
};

}  // namespace menubartest
