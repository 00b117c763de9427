/*
 * Converts JSON numbers to signed 64-bit integers, checking the range first because casting an
 * out-of-range double is undefined behaviour.
 */
#include "Server/feed/OrvFeedJson.h"

#include <cmath>
#include <limits>

namespace {

// 2^63 as a double: the first value past the signed 64-bit range.
constexpr double twoTo63 = 9223372036854775808.0;

// The upper bound is exclusive: the largest int64, 2^63 - 1, has no exact double and would round
// up to 2^63.
bool fitsInt64(double value) { return value >= -twoTo63 && value < twoTo63; }

}  // namespace

std::optional<std::int64_t> int64FromJSON(const json::Json* value) {
    if (!value || !value->is_number()) return std::nullopt;
    if (value->is_number_unsigned()) {
        auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    double d = value->get<double>();
    // 5.0 gives 5, while 5.5 differs from its truncation and gives none.
    if (!std::isfinite(d) || !fitsInt64(d) || std::trunc(d) != d) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

namespace orvfeed {

std::optional<std::int64_t> truncatedInt64(const json::Json& value) {
    if (!value.is_number()) return std::nullopt;
    if (!value.is_number_float()) return int64FromJSON(&value);
    // Cutting comes before the range check, so -2.7 gives -2.
    double d = std::trunc(value.get<double>());
    if (!std::isfinite(d) || !fitsInt64(d)) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

}  // namespace orvfeed
