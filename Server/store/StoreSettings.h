// The shared-container settings the item database reads, behind a small interface so that the
// engine can hand in the real shared defaults and tests a plain value. Each getter is called anew
// at every use.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace itemstore {

class StoreSettings {
public:
    virtual ~StoreSettings() = default;

    // Keep content bytes in the database rows instead of the "contents" folder (read at opening).
    virtual bool contentStoredInline() const = 0;
    // The account's quota in bytes; absent means no limit.
    virtual std::optional<std::int64_t> accountQuota() const = 0;
    // Remove items whatever content version the request names.
    virtual bool ignoreContentVersionOnDeletion() const = 0;
};

// Settings held in memory; the defaults are the ones of a fresh container.
class FixedStoreSettings final : public StoreSettings {
public:
    bool contentStoredInline() const override {
        std::lock_guard lock(mutex_);
        return contentStoredInline_;
    }
    std::optional<std::int64_t> accountQuota() const override {
        std::lock_guard lock(mutex_);
        return accountQuota_;
    }
    bool ignoreContentVersionOnDeletion() const override {
        std::lock_guard lock(mutex_);
        return ignoreContentVersionOnDeletion_;
    }

    void setContentStoredInline(bool value) {
        std::lock_guard lock(mutex_);
        contentStoredInline_ = value;
    }
    void setAccountQuota(std::optional<std::int64_t> value) {
        std::lock_guard lock(mutex_);
        accountQuota_ = value;
    }
    void setIgnoreContentVersionOnDeletion(bool value) {
        std::lock_guard lock(mutex_);
        ignoreContentVersionOnDeletion_ = value;
    }

private:
    mutable std::mutex mutex_;
    bool contentStoredInline_ = false;                // guarded by mutex_
    std::optional<std::int64_t> accountQuota_;        // guarded by mutex_
    bool ignoreContentVersionOnDeletion_ = false;     // guarded by mutex_
};

// The page size of listings: the shared-defaults `batchSize` when it is present and at least 1,
// otherwise 200.
inline constexpr std::int64_t defaultBatchSize = 200;
inline std::int64_t effectiveBatchSize(std::optional<std::int64_t> batchSize) {
    return batchSize && *batchSize >= 1 ? *batchSize : defaultBatchSize;
}

}  // namespace itemstore
