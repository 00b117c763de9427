// Small rules shared wherever names are checked and the service's time stamps are read or
// written: the control-character test, the wire timestamp reader and writer, the strict test of a
// deletion time sent back with a put-back, and the title of a document file name.
//
// Instants are seconds (a double) since 1970-01-01T00:00:00Z, in the proleptic Gregorian calendar
// in UTC. All functions are pure and may run on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// True when any Unicode scalar of `text` (UTF-8) is U+0000..U+001F or U+007F..U+009F. Tab, line
// feed and carriage return count; U+00A0 and the other separators do not.
bool containsControlCharacter(std::string_view text);

// The instant of a wire timestamp: "YYYY-MM-DD", "T" or one space, "HH:MM:SS", an optional
// fraction ("." and digits), then "Z" or a sign with two hour digits, optionally followed by two
// minute digits with or without a colon. Digits are ASCII. None for any other text, for fields out
// of range (month 1-12, day of the month, hour 0-23, minute and second 0-59, year from 1, offset
// hours 0-23 and minutes 0-59) and for dates that do not exist (February 30th).
std::optional<double> parseWireTimestamp(std::string_view text);

// True for a deletion time that a put-back may send back: "YYYY-MM-DDTHH:MM:SS", an optional
// fraction and "Z" or a full "+HH:MM" / "-HH:MM" offset, which parseWireTimestamp reads.
bool isValidDeletionTime(std::string_view text);

// The instant as "YYYY-MM-DDTHH:MM:SS.ffffffZ" (microseconds rounded half away from zero); none
// for an instant that is not finite or lies outside the years 1 to 9999.
std::optional<std::string> wireTimestamp(double seconds);

// The document title of a Finder file name: the name without ".md", trimmed and in normalisation
// form C. Throws OrvWriteError::notSent "Document names must end in .md" (no ".md" ending, more
// than 255 UTF-16 units, a "/", a ":" or a control character) or "Invalid document title" (the
// title is empty, "." or "..").
std::string documentTitle(std::string_view fileName);
