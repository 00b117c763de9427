/*
 * Checks the environment's optional pointers anew on each call, so callers can use center() and
 * the typed default lookups without testing for null themselves.
 */
#include "Server/backends/BackendEnvironment.h"

#include "platform/NotificationCenter.h"
#include "platform/SharedDefaults.h"

#include <cctype>

platform::NotificationCenter& BackendEnvironment::center() const {
    return notificationCenter ? *notificationCenter : platform::NotificationCenter::shared();
}

std::optional<std::string> BackendEnvironment::stringDefault(std::string_view key) const {
    return defaults ? defaults->stringValue(key) : std::nullopt;
}

std::optional<bool> BackendEnvironment::boolDefault(std::string_view key) const {
    return defaults ? defaults->boolValue(key) : std::nullopt;
}

std::optional<std::int64_t> BackendEnvironment::int64Default(std::string_view key) const {
    return defaults ? defaults->int64Value(key) : std::nullopt;
}

namespace backendtext {

// Counts bytes, so a cut can fall inside a multi-byte UTF-8 character; substr clamps the count,
// and an empty text gives an empty string.
std::string prefix(std::string_view text, std::size_t count) { return std::string(text.substr(0, count)); }

}  // namespace backendtext
