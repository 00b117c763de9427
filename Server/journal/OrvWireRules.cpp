/*
 * Converts between wire timestamps and seconds since 1970, and checks names for characters and
 * forms that are refused. Reading runs in two steps: scan splits the text into fields by grammar
 * alone, then instantOf checks the date and time ranges and does the arithmetic. The two public
 * readers differ only in the strict flag they pass to scan. Writing goes the other way, from
 * seconds through whole days to civilFromDays.
 */
#include "Server/journal/OrvWireRules.h"

#include "Server/contract/OrvFinderName.h"
#include "Server/contract/OrvText.h"
#include "Server/journal/OrvWriteError.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (Howard Hinnant's algorithms).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March here, so that a leap day is the last day of its year:
    // 2024-02-29 becomes day 365 (from 0) of year 2023.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down: year -1
    // belongs to era -1, not 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years or 146097 days. For 1970-01-01, era 4 and day 135080 of it give 584388 +
    // 135080 = 719468, so subtracting 719468 makes that date day 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

Civil civilFromDays(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out the leap days before dividing by 365. On the last day of an era,
    // 146096 - 100 + 4 - 1 = 145999 gives year 399; without them it would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March as 0, so 10 and 11 are January and February, which the return
    // line moves into the next calendar year.
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

unsigned daysInMonth(std::int64_t year, unsigned month) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2) {
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        return leap ? 29 : 28;
    }
    // The month must be 1 to 12, or the index leaves the table; instantOf checks that before it
    // calls.
    return days[month - 1];
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A cursor over the text; every reader either consumes what it wants or fails.
struct Scanner {
    std::string_view text;
    std::size_t at = 0;

    bool done() const { return at == text.size(); }
    bool take(char c) {
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    // Exactly `count` ASCII digits as a number.
    std::optional<int> digits(std::size_t count) {
        // The cursor never passes the end of the text, so this unsigned subtraction cannot wrap.
        if (text.size() - at < count) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text[at + i];
            if (!isDigit(c)) return std::nullopt;
            value = value * 10 + (c - '0');
        }
        at += count;
        return value;
    }
};

struct Parsed {
    int year, month, day, hour, minute, second;
    std::string_view fraction;  // the digits after ".", empty when none
    int offsetSeconds;
};

// The shared grammar; `strictZone` demands "T", and "Z" or a "+HH:MM" offset.
std::optional<Parsed> scan(std::string_view text, bool strict) {
    Scanner s{text};
    Parsed p{};
    auto year = s.digits(4);
    if (!year || !s.take('-')) return std::nullopt;
    auto month = s.digits(2);
    if (!month || !s.take('-')) return std::nullopt;
    auto day = s.digits(2);
    if (!day) return std::nullopt;
    // In strict mode the test stops before trying the space, so only "T" is accepted.
    if (!s.take('T') && (strict || !s.take(' '))) return std::nullopt;
    auto hour = s.digits(2);
    if (!hour || !s.take(':')) return std::nullopt;
    auto minute = s.digits(2);
    if (!minute || !s.take(':')) return std::nullopt;
    auto second = s.digits(2);
    if (!second) return std::nullopt;
    if (s.take('.')) {
        const std::size_t start = s.at;
        while (!s.done() && isDigit(text[s.at])) ++s.at;
        if (s.at == start) return std::nullopt;
        p.fraction = text.substr(start, s.at - start);
    }
    if (s.take('Z')) {
        p.offsetSeconds = 0;
    } else {
        int sign;
        if (s.take('+'))
            sign = 1;
        else if (s.take('-'))
            sign = -1;
        else
            return std::nullopt;
        auto hours = s.digits(2);
        if (!hours) return std::nullopt;
        int minutes = 0;
        const bool colon = s.take(':');
        // The loose form reads "+05" as no minutes and "+0530" as 30 minutes. A colon always calls
        // for two digits after it, so "+05:" fails in both modes.
        if (colon || !s.done()) {
            auto m = s.digits(2);
            if (!m) return std::nullopt;
            minutes = *m;
        } else if (strict) {
            return std::nullopt;
        }
        if (strict && !colon) return std::nullopt;
        if (*hours > 23 || minutes > 59) return std::nullopt;
        p.offsetSeconds = sign * (*hours * 3600 + minutes * 60);
    }
    if (!s.done()) return std::nullopt;
    p.year = *year;
    p.month = *month;
    p.day = *day;
    p.hour = *hour;
    p.minute = *minute;
    p.second = *second;
    return p;
}

std::optional<double> instantOf(const Parsed& p) {
    // Second 60 is refused, so a leap second has no instant. The month is checked here before
    // daysInMonth uses it as an index.
    if (p.year <= 0 || p.month < 1 || p.month > 12 || p.day < 1 || p.day > 31 || p.hour > 23 || p.minute > 59 ||
        p.second > 59)
        return std::nullopt;
    if (static_cast<unsigned>(p.day) > daysInMonth(p.year, static_cast<unsigned>(p.month))) return std::nullopt;
    const std::int64_t days =
        daysFromCivil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day));
    // The offset is subtracted to reach UTC: 02:00:00+02:00 is the same instant as 00:00:00Z.
    const std::int64_t whole = days * 86400 + p.hour * 3600 + p.minute * 60 + p.second - p.offsetSeconds;
    double fraction = 0;
    if (!p.fraction.empty()) {
        const std::string number = "0." + std::string(p.fraction);
        double value = 0;
        // std::from_chars ignores the locale, which could otherwise expect a decimal comma. A
        // fraction too small for a double is reported as out of range and counts as 0.
        const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
        if (error == std::errc() && end == number.data() + number.size()) fraction = value;
    }
    return static_cast<double>(whole) + fraction;
}

}  // namespace

bool containsControlCharacter(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and
        // pass for control characters.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080..U+009F are 0xC2 0x80..0xC2 0x9F in UTF-8.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

std::optional<double> parseWireTimestamp(std::string_view text) {
    const auto parsed = scan(text, false);
    if (!parsed) return std::nullopt;
    return instantOf(*parsed);
}

bool isValidDeletionTime(std::string_view text) {
    const auto parsed = scan(text, true);
    return parsed && instantOf(*parsed).has_value();
}

std::optional<std::string> wireTimestamp(double seconds) {
    if (!std::isfinite(seconds)) return std::nullopt;
    // 0001-01-01T00:00:00Z and 10000-01-01T00:00:00Z.
    constexpr double first = -62135596800.0;
    constexpr double end = 253402300800.0;
    double whole = std::floor(seconds);
    // One second of slack is left below the first instant, because rounding may still lift a time
    // just before year 1 into it. The check after the rounding is exact.
    if (whole < first - 1 || whole >= end) return std::nullopt;
    long long micros = std::llround((seconds - whole) * 1000000.0);
    // A fraction such as 0.9999996 rounds to 1000000 microseconds, which needs seven digits, so it
    // is carried into the next second.
    if (micros >= 1000000) {
        whole += 1;
        micros = 0;
    }
    if (whole < first || whole >= end) return std::nullopt;
    const auto total = static_cast<std::int64_t>(whole);
    std::int64_t days = total / 86400;
    std::int64_t rest = total % 86400;
    // The remainder takes the sign of the dividend: second -1 gives day 0 and rest -1, corrected
    // to day -1 and 86399, which is 23:59:59 on 1969-12-31.
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    const Civil date = civilFromDays(days);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ", static_cast<int>(date.year),
                  date.month, date.day, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                  static_cast<int>(rest % 60), micros);
    return std::string(buffer);
}

std::string documentTitle(std::string_view fileName) {
    constexpr std::string_view extension = ".md";
    // The ending is compared exactly, so "a.MD" is refused. The length limit counts the whole
    // name, with ".md" and before trimming.
    const bool endsInMd = fileName.size() >= extension.size() &&
                          fileName.substr(fileName.size() - extension.size()) == extension;
    if (!endsInMd || utf16Length(fileName) > 255 || fileName.find('/') != std::string_view::npos ||
        fileName.find(':') != std::string_view::npos || containsControlCharacter(fileName))
        throw OrvWriteError::notSent("Document names must end in .md");
    std::string title =
        OrvText::nfc(nameTrimSet.trimmed(fileName.substr(0, fileName.size() - extension.size())));
    // Tested after trimming, since only then is the final title known: ".md" leaves an empty title
    // and "..md" leaves ".".
    if (title.empty() || title == "." || title == "..") throw OrvWriteError::notSent("Invalid document title");
    return title;
}
