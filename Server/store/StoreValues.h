// Plain value rules of the item database: the stored text of dates and the next free name of an
// item whose name is taken in its folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace itemstore {

using Date = std::chrono::system_clock::time_point;

// "yyyy-MM-dd'T'HH:mm:ss.SSS" in UTC, millisecond precision, no zone suffix.
std::string storedDateText(Date date);
// The reverse; nothing for a text that is not in that form.
std::optional<Date> dateFromStoredText(std::string_view text);

// Splits a file name into the part before its extension and the extension (without the dot).
// The extension is the text after the last dot; a dot that begins the name or ends it starts no
// extension (".bashrc" and "notes." have none).
struct NameParts {
    std::string base;
    std::string extension;
};
NameParts splitExtension(std::string_view name);

// The last `count` characters (grapheme clusters) of a UTF-8 text; the whole text when it has no
// more. Never cuts inside a character, so the result is valid UTF-8 when the text is.
std::string lastCharacters(std::string_view text, std::size_t count);

// The next candidate for a name that is taken: "report.txt" -> "report 2.txt", "report 2.txt" ->
// "report 3.txt", "archive.tar.gz" -> "archive 2.tar.gz". A trailing number that cannot be
// incremented counts as no number.
std::string bouncedName(std::string_view name);

// The longest name an item may have, in bytes of UTF-8: what file systems hold in one entry.
inline constexpr std::size_t maximumNameBytes = 255;

// Whether a file system can hold `name` as one entry: not empty, not "." or "..", no "/" or NUL,
// at most maximumNameBytes bytes.
bool isStorableName(std::string_view name);

// `name` shortened to at most maximumNameBytes bytes, cutting whole characters from the end of the
// part before the extension; with `keepTrailingNumber` a trailing " N" of that part (the mark of a
// bounced name) is kept too. A name that fits is returned unchanged.
std::string fittedName(std::string_view name, bool keepTrailingNumber);

}  // namespace itemstore
