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

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // Every byte of the longer text is looked at, whatever the first difference is.
    const std::size_t length = a.size() > b.size() ? a.size() : b.size();
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference = static_cast<unsigned char>(difference | (x ^ y));
    }
    return difference == 0;
}

std::string prefix(std::string_view text, std::size_t count) { return std::string(text.substr(0, count)); }

}  // namespace backendtext
