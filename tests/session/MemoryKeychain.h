#pragma once

// An in-memory keychain for driving OrvAuth's session store step by step: statuses can be forced
// per operation (a locked keyring, a refused write). The real secret service is tested in
// KeychainTests and the keychain cases of OrvAuthKeychainTests.

#include "platform/Keychain.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace sessiontest {

class MemoryKeychain final : public platform::Keychain {
public:
    ReadResult read(const Query& query) override {
        ReadResult result;
        {
            std::lock_guard lock(mutex_);
            ++reads;
            if (readStatus) {
                result = {*readStatus, std::nullopt};
            } else if (auto it = items_.find(key(query)); it != items_.end()) {
                result = {success, it->second};
            }
        }
        if (held) held->pass();
        return result;
    }

    // Holds each read after it looked at the items, until the test lets it go: reads in flight,
    // driven one step at a time.
    struct ReadGate {
        void pass() {
            std::unique_lock lock(mutex);
            const int mine = ++entered;
            changed.notify_all();
            changed.wait(lock, [&] { return allowed >= mine; });
        }
        void allow(int count) {
            {
                std::lock_guard lock(mutex);
                allowed = count;
            }
            changed.notify_all();
        }
        int readsEntered() {
            std::lock_guard lock(mutex);
            return entered;
        }
        std::mutex mutex;
        std::condition_variable changed;
        int entered = 0;
        int allowed = 0;
    };
    std::shared_ptr<ReadGate> held;  // set before the reads it holds begin
    std::int32_t add(const Query& query, std::string_view data, std::string_view) override {
        std::lock_guard lock(mutex_);
        ++changes;
        if (writeStatus) return *writeStatus;
        if (items_.contains(key(query))) return duplicateItem;
        items_[key(query)] = std::string(data);
        return success;
    }
    std::int32_t update(const Query& query, std::string_view data) override {
        std::lock_guard lock(mutex_);
        if (writeStatus) return *writeStatus;
        auto it = items_.find(key(query));
        if (it == items_.end()) return itemNotFound;
        it->second = std::string(data);
        return success;
    }
    std::int32_t remove(const Query& query) override {
        std::lock_guard lock(mutex_);
        ++changes;
        if (writeStatus) return *writeStatus;
        return items_.erase(key(query)) ? success : itemNotFound;
    }

    std::optional<std::string> item(const Query& query) const {
        std::lock_guard lock(mutex_);
        auto it = items_.find(key(query));
        return it == items_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    int readCount() const {
        std::lock_guard lock(mutex_);
        return reads;
    }
    void setItem(const Query& query, std::string data) {
        std::lock_guard lock(mutex_);
        items_[key(query)] = std::move(data);
    }

    std::optional<std::int32_t> readStatus;   // forced status of every read
    std::optional<std::int32_t> writeStatus;  // forced status of every add, update and remove
    int reads = 0;
    int changes = 0;  // adds and removes tried

private:
    static std::string key(const Query& q) { return q.service + "\n" + q.account + "\n" + q.accessGroup; }
    mutable std::mutex mutex_;
    std::map<std::string, std::string> items_;
};

}  // namespace sessiontest
