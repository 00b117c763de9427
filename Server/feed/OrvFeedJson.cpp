#include "Server/feed/OrvFeedJson.h"

#include <cmath>
#include <limits>

namespace {

// 2^63 as a double: the first value past the signed 64-bit range.
constexpr double twoTo63 = 9223372036854775808.0;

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
    if (!std::isfinite(d) || !fitsInt64(d) || std::trunc(d) != d) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

namespace orvfeed {

std::optional<std::int64_t> truncatedInt64(const json::Json& value) {
    if (!value.is_number()) return std::nullopt;
    if (!value.is_number_float()) return int64FromJSON(&value);
    double d = std::trunc(value.get<double>());
    if (!std::isfinite(d) || !fitsInt64(d)) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

namespace {

bool digitsAt(std::string_view text, std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int daysInMonth(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

std::optional<double> wireTimestamp(std::string_view text) {
    int year, month, day, hour, minute, second;
    if (!digitsAt(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digitsAt(text, 5, 2, month) ||
        text[7] != '-' || !digitsAt(text, 8, 2, day) || (text[10] != 'T' && text[10] != ' ') ||
        !digitsAt(text, 11, 2, hour) || text[13] != ':' || !digitsAt(text, 14, 2, minute) || text[16] != ':' ||
        !digitsAt(text, 17, 2, second))
        return std::nullopt;
    std::size_t at = 19;
    double fraction = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        double scale = 0.1;
        const std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            fraction += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == start) return std::nullopt;
    }
    int offset = 0;
    if (at < text.size() && text[at] == 'Z') {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const int sign = text[at] == '-' ? -1 : 1;
        int offsetHours = 0, offsetMinutes = 0;
        if (!digitsAt(text, at + 1, 2, offsetHours)) return std::nullopt;
        at += 3;
        if (at < text.size()) {
            if (text[at] == ':') ++at;
            if (!digitsAt(text, at, 2, offsetMinutes)) return std::nullopt;
            at += 2;
        }
        if (offsetHours > 23 || offsetMinutes > 59) return std::nullopt;
        offset = sign * (offsetHours * 3600 + offsetMinutes * 60);
    } else {
        return std::nullopt;
    }
    if (at != text.size() || year < 1 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) ||
        hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    const std::int64_t seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return static_cast<double>(seconds - offset) + fraction;
}

}  // namespace orvfeed
