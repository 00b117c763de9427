/*
 * Both switches fall back to false and the quota to nullopt, whether the defaults object is
 * missing or the key holds no value; a stored quota is passed on as it is.
 */
#include "Server/backends/SharedDefaultsStoreSettings.h"

#include "Common/DefaultsKeys.h"
#include "platform/SharedDefaults.h"

bool SharedDefaultsStoreSettings::contentStoredInline() const {
    return defaults_ && defaults_->boolValue(DefaultsKeys::contentStoredInline).value_or(false);
}

std::optional<std::int64_t> SharedDefaultsStoreSettings::accountQuota() const {
    return defaults_ ? defaults_->int64Value(DefaultsKeys::accountQuota) : std::nullopt;
}

bool SharedDefaultsStoreSettings::ignoreContentVersionOnDeletion() const {
    return defaults_ && defaults_->boolValue(DefaultsKeys::ignoreContentVersionOnDeletion).value_or(false);
}
