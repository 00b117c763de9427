/*
 * Reads timestamps, given as text or as numbers, into seconds since 1970 in UTC. The strict parser
 * walks the text once with a Cursor, checks the ranges and turns the calendar date into a day
 * count. Row values first try that strict form and then a loosened one with a space for the "T"
 * and a short "+00" offset. Whatever cannot be read gives an empty result, not an exception.
 */
#include "Server/contract/OrvRowDate.h"

#include <cstdint>
#include <string>

namespace {

// A reading position that never passes the end of the text. A failed read leaves it where it was,
// so the caller can try another form at the same place.
struct Cursor {
    std::string_view text;
    std::size_t pos = 0;

    bool atEnd() const { return pos == text.size(); }
    bool literal(char c) {
        if (pos < text.size() && text[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    // Takes exactly count digits, so "5" fails where two are wanted. out is written only on
    // success.
    bool digits(std::size_t count, int& out) {
        if (text.size() - pos < count) return false;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            char c = text[pos + i];
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        pos += count;
        out = value;
        return true;
    }
};

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last. January and February therefore
    // belong to the year before.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first: January of year 0
    // becomes year -1, and (-1 - 399) / 400 gives era -1 with yoe 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01, era is 4, yoe 369 and doy 306, so doe is 135080 and 584388 + 135080 - 719468
    // = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<double> parseInternetDateTime(std::string_view text, bool fractionalSeconds) {
    Cursor c{text};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!c.digits(4, year) || !c.literal('-') || !c.digits(2, month) || !c.literal('-') || !c.digits(2, day) ||
        !c.literal('T') || !c.digits(2, hour) || !c.literal(':') || !c.digits(2, minute) || !c.literal(':') ||
        !c.digits(2, second))
        return std::nullopt;
    // The month is checked before daysInMonth uses it as an index. A leap second written as 60 is
    // refused.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 59)
        return std::nullopt;

    std::int64_t micros = 0;
    if (fractionalSeconds) {
        if (!c.literal('.')) return std::nullopt;
        std::size_t count = 0;
        while (!c.atEnd() && c.text[c.pos] >= '0' && c.text[c.pos] <= '9') {
            // Digits after the sixth are consumed but dropped, not rounded: ".1234567" gives
            // 123456.
            if (count < 6) micros = micros * 10 + (c.text[c.pos] - '0');
            ++count;
            ++c.pos;
        }
        if (count == 0) return std::nullopt;
        // Scales short fractions up to microseconds: ".5" becomes 500000.
        for (std::size_t i = count; i < 6; ++i) micros *= 10;
    }

    int offsetSeconds = 0;
    if (c.literal('Z')) {
        // UTC
    } else if (!c.atEnd() && (c.text[c.pos] == '+' || c.text[c.pos] == '-')) {
        const int sign = c.text[c.pos] == '-' ? -1 : 1;
        ++c.pos;
        int oh = 0, om = 0;
        if (!c.digits(2, oh) || !c.literal(':') || !c.digits(2, om) || oh > 23 || om > 59) return std::nullopt;
        offsetSeconds = sign * (oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    // Anything after the zone makes the whole text invalid.
    if (!c.atEnd()) return std::nullopt;

    // The offset is subtracted to reach UTC: 12:00:00+02:00 is 10:00:00.
    const std::int64_t seconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                                 hour * 3600 + minute * 60 + second - offsetSeconds;
    // Whole milliseconds go through the same division as a millisecond number does, so the
    // text and the number of one instant give the same double.
    if (micros % 1000 == 0) return static_cast<double>(seconds * 1000 + micros / 1000) / 1000.0;
    return static_cast<double>(seconds * 1000000 + micros) / 1000000.0;
}

namespace {

std::optional<double> parseDateText(std::string_view text) {
    if (auto t = parseInternetDateTime(text, true)) return t;
    if (auto t = parseInternetDateTime(text, false)) return t;
    std::string normalised(text);
    for (char& ch : normalised)
        if (ch == ' ') ch = 'T';
    // "2024-05-01 10:20:30+00" becomes "2024-05-01T10:20:30Z". Another short offset such as "+02"
    // is left alone and then fails, since the parser wants minutes too.
    if (normalised.size() >= 3 && normalised.compare(normalised.size() - 3, 3, "+00") == 0) {
        normalised.resize(normalised.size() - 3);
        normalised += 'Z';
    }
    if (auto t = parseInternetDateTime(normalised, true)) return t;
    return parseInternetDateTime(normalised, false);
}

}  // namespace

std::optional<double> parseRowDate(const json::Json& value) {
    if (value.is_string()) return parseDateText(value.get_ref<const std::string&>());
    // A boolean is not a number here, although some parsers hand it over as 1 or 0.
    if (value.is_number()) {
        const double x = value.get<double>();
        // Large numbers are taken as milliseconds: 1714558830000 becomes 1714558830.0, while
        // 1714558830 is kept as seconds.
        return x > 100000000000.0 ? x / 1000.0 : x;
    }
    return std::nullopt;
}

std::optional<double> parseRowDate(const json::Json* value) {
    // A null pointer gives the same empty result as a value of an unsupported type.
    if (!value) return std::nullopt;
    return parseRowDate(*value);
}
