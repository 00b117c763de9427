// Readers of the JSON values in sync feed frames. Every integer of a frame is read through
// int64FromJSON, which checks the range before converting.
#pragma once

#include "platform/AsciiText.h"
#include "Common/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A whole JSON number within the signed 64-bit range (written with or without a fraction part);
// none for an absent value, a boolean, a fraction, text or any other value.
std::optional<std::int64_t> int64FromJSON(const json::Json* value);
inline std::optional<std::int64_t> int64FromJSON(const json::Json& value) { return int64FromJSON(&value); }

namespace orvfeed {

// The member `key` of an object, or null when absent or when `object` is not an object.
inline const json::Json* member(const json::Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The text of a string value; none for absent or any other value.
inline std::optional<std::string> optionalText(const json::Json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// A JSON number's integer value, a fraction cut off; none for other values and out of range.
std::optional<std::int64_t> truncatedInt64(const json::Json& value);

using platform::asciiLowercased;

}  // namespace orvfeed
