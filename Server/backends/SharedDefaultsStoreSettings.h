// The item database's settings as the shared-container defaults hold them, read at each use.
#pragma once

#include "Server/store/StoreSettings.h"

#include <memory>

namespace platform {
class SharedDefaults;
}

class SharedDefaultsStoreSettings final : public itemstore::StoreSettings {
public:
    // Without defaults every setting has its default value.
    explicit SharedDefaultsStoreSettings(std::shared_ptr<platform::SharedDefaults> defaults)
        : defaults_(std::move(defaults)) {}

    bool contentStoredInline() const override;
    std::optional<std::int64_t> accountQuota() const override;
    bool ignoreContentVersionOnDeletion() const override;

private:
    std::shared_ptr<platform::SharedDefaults> defaults_;
};
