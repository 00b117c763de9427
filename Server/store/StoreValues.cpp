/*
 * Holds the text rules of the item store: how dates are written and parsed, and how item names are
 * split, numbered, checked and shortened. The name functions build on splitExtension, which
 * returns the extension without its dot, so bouncedName and fittedName put the dot back
 * themselves. Nothing is kept between calls. Name lengths count bytes, whereas lastCharacters
 * counts characters as a reader sees them.
 */
#include "Server/store/StoreValues.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <stdexcept>

namespace itemstore {

std::string storedDateText(Date date) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(date.time_since_epoch()).count();
    std::int64_t seconds = ms / 1000;
    std::int64_t millis = ms % 1000;
    // Division truncates toward zero, so times before 1970 leave a negative remainder: -1 ms gives
    // 0 s and -1 ms, corrected here to -1 s and 999 ms.
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
    return buffer;
}

std::optional<Date> dateFromStoredText(std::string_view text) {
    // Exactly 23 characters: yyyy-MM-ddTHH:mm:ss.SSS
    if (text.size() != 23) return std::nullopt;
    // The whole field must be consumed, so "1 " in a two-digit place is refused.
    auto number = [&](std::size_t at, std::size_t length, int& out) {
        const char* first = text.data() + at;
        auto [ptr, ec] = std::from_chars(first, first + length, out);
        return ec == std::errc() && ptr == first + length;
    };
    int year, month, day, hour, minute, second, millis;
    // The numbers start out uninitialized; they are read only after this chain has filled all
    // seven.
    if (!number(0, 4, year) || text[4] != '-' || !number(5, 2, month) || text[7] != '-' || !number(8, 2, day) ||
        text[10] != 'T' || !number(11, 2, hour) || text[13] != ':' || !number(14, 2, minute) || text[16] != ':' ||
        !number(17, 2, second) || text[19] != '.' || !number(20, 3, millis))
        return std::nullopt;
    using namespace std::chrono;
    const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                             std::chrono::day{static_cast<unsigned>(day)}};
    // The calendar check refuses dates such as February 30. Second 60 is accepted and rolls over,
    // so 23:59:60.000 becomes midnight of the next day.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    return sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} + milliseconds{millis};
}

// Only the last dot counts: "a.tar.gz" gives "a.tar" and "gz". A leading or trailing dot starts no
// extension, so ".profile" and "a." stay whole.
NameParts splitExtension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
        return {std::string(name), std::string()};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::string lastCharacters(std::string_view text, std::size_t count) {
    const auto unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) throw std::runtime_error("ICU character break iterator unavailable");
    breaks->setText(unicode);
    // Steps back from the end one character at a time; offsets count UTF-16 units. For "abc" and a
    // count of 2, start goes 3, 2, 1 and leaves "bc". A count of 0 gives an empty string, and
    // running out of characters returns the text unchanged.
    std::int32_t start = breaks->last();
    for (std::size_t taken = 0; taken < count; ++taken) {
        const std::int32_t previous = breaks->previous();
        if (previous == icu::BreakIterator::DONE) return std::string(text);
        start = previous;
    }
    std::string out;
    icu::UnicodeString(unicode, start).toUTF8String(out);
    return out;
}

namespace {

// A decimal integer with an optional sign, in the signed 64-bit range.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string_view digits = text;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    // Refuses a second sign, as in "+-5", which from_chars would otherwise read as -5 once the
    // plus is gone.
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::int64_t value = 0;
    // Parse with the sign attached so that the smallest value fits.
    std::string signedText = negative ? "-" + std::string(digits) : std::string(digits);
    auto [ptr, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    if (ec != std::errc() || ptr != signedText.data() + signedText.size()) return std::nullopt;
    return value;
}

}  // namespace

// Gives the next name to try after a clash: "report.txt" becomes "report 2.txt", and that becomes
// "report 3.txt". For the listed suffixes the number goes further in, so "a.tar.gz" becomes "a
// 2.tar.gz"; each recursion works on a shorter name, so it ends.
std::string bouncedName(std::string_view name) {
    NameParts parts = splitExtension(name);
    if (parts.extension == "gz" || parts.extension == "bz2" || parts.extension == "pkgf")
        return bouncedName(parts.base) + "." + parts.extension;

    std::string base = parts.base;
    std::int64_t k = 1;
    const auto space = base.rfind(' ');
    if (space != std::string::npos) {
        auto number = parseInteger(std::string_view(base).substr(space + 1));
        // The largest 64-bit number is left in the base as plain text, because adding 1 to it
        // would overflow; the name then gets " 2" appended.
        if (number && *number < std::numeric_limits<std::int64_t>::max()) {
            k = *number;
            base.resize(space);
        }
    }
    std::string out = base + " " + std::to_string(k + 1);
    if (!parts.extension.empty()) out += "." + parts.extension;
    return out;
}

}  // namespace itemstore

namespace itemstore {

namespace {

// The longest prefix of `text` of at most `bytes` bytes that ends on a character boundary.
std::string_view utf8Prefix(std::string_view text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    // The byte at end is the first one cut off. While it is a UTF-8 continuation byte the cut
    // would split a character, so it moves back: "aé" limited to 2 bytes gives "a".
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

bool isStorableName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.size() > maximumNameBytes) return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Shortens only the base, keeping the extension and, if asked, the last space and what follows it,
// digits or not. Were the limit 12 bytes, "holiday 2.jpg" would keep " 2" and ".jpg", 6 bytes, and
// become "holida 2.jpg".
std::string fittedName(std::string_view name, bool keepTrailingNumber) {
    if (name.size() <= maximumNameBytes) return std::string(name);
    const NameParts parts = splitExtension(name);
    const std::string extension = parts.extension.empty() ? std::string() : "." + parts.extension;
    // Both views point into parts, which must outlive them.
    std::string_view base = parts.base;
    std::string_view number;
    if (keepTrailingNumber) {
        if (const auto space = base.rfind(' '); space != std::string_view::npos) {
            number = base.substr(space);
            base = base.substr(0, space);
        }
    }
    const std::size_t kept = number.size() + extension.size();
    // With no room left for even one byte of the base, the name is cut as a whole and may lose its
    // number and extension.
    if (kept >= maximumNameBytes) return std::string(utf8Prefix(name, maximumNameBytes));
    return std::string(utf8Prefix(base, maximumNameBytes - kept)) + std::string(number) + extension;
}

}  // namespace itemstore
