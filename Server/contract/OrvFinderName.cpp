/*
 * Trims, lower-cases, measures and splits file names, and composes a name with a suffix that fits
 * the length limit. Names come in and go out as UTF-8, while the limit counts UTF-16 units, so the
 * composer converts to ICU strings once the byte count no longer proves a fit. It splits off the
 * extension first, so that only the stem is shortened.
 */
#include "Server/contract/OrvFinderName.h"

#include "Server/contract/OrvText.h"

#include "platform/AsciiText.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>



namespace {

// The next or previous scalar of valid UTF-8 (ill-formed bytes come back as negative values).
UChar32 scalarAt(std::string_view s, std::int32_t& i) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<std::int32_t>(s.size()), c);
    return c;
}
UChar32 scalarBefore(std::string_view s, std::int32_t& i) {
    UChar32 c;
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, i, c);
    return c;
}

// Ill-formed bytes arrive as negative values and are not members of the set, so trimming stops at
// them.
bool isTrimmed(UChar32 c) { return c >= 0 && nameTrimSet.contains(static_cast<char32_t>(c)); }

}  // namespace

std::string OrvNameTrimSet::trimmed(std::string_view name) const {
    std::int32_t start = 0;
    const auto size = static_cast<std::int32_t>(name.size());
    // Looks at one scalar at a time and moves start only past trimmed ones. A name made up
    // entirely of them leaves start at size, and the result is empty.
    while (start < size) {
        std::int32_t next = start;
        if (!isTrimmed(scalarAt(name, next))) break;
        start = next;
    }
    std::int32_t end = size;
    while (end > start) {
        std::int32_t prev = end;
        if (!isTrimmed(scalarBefore(name, prev))) break;
        end = prev;
    }
    return std::string(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

const icu::Locale& nameComparisonLocale() {
    // Fixed instead of taken from the system: under a Turkish locale "I" would become a dotless
    // letter, and the same names would compare differently from machine to machine.
    static const icu::Locale locale("en_US");
    return locale;
}

std::string lowercasedForNameComparison(std::string_view name) {
    // The locale lower-cases ASCII letters as ASCII does.
    if (platform::isAscii(name)) return platform::asciiLowercased(name);
    // Case is all that changes here. Composed and decomposed spellings of an accented letter stay
    // different.
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
    text.toLower(nameComparisonLocale());
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::size_t utf16Length(std::string_view text) {
    if (platform::isAscii(text)) return text.size();
    // Bytes and units differ outside ASCII: an emoji of four UTF-8 bytes counts as two units.
    return static_cast<std::size_t>(
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size()))).length());
}

OrvSplitName splitNameExtension(std::string_view name) {
    // Count the ASCII letters and digits at the end; the dot must come right before them. A
    // trailing line break leaves no such run, so such a name has no extension.
    std::size_t run = 0;
    while (run < name.size()) {
        const char c = name[name.size() - 1 - run];
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum) break;
        ++run;
    }
    // A name such as "README" is all run (6 + 1 > 6) and has no room for a dot. Leaving here also
    // keeps the unsigned subtraction below from wrapping.
    if (run < 1 || run > 10 || run + 1 > name.size()) return {std::string(name), {}};
    const std::size_t dot = name.size() - run - 1;
    // "report.pdf" has run 3 and its dot at 6, giving "report" and ".pdf". In ".gitignore" the dot
    // is at 0, so the whole name is the stem.
    if (name[dot] != '.' || dot == 0) return {std::string(name), {}};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string composeFinderName(std::string_view base, std::string_view suffix, bool wholeName) {
    OrvSplitName split = wholeName ? OrvSplitName{std::string(base), {}} : splitNameExtension(base);
    // A UTF-8 text has at most as many UTF-16 units as bytes: a name of at most 255 bytes fits.
    if (split.stem.size() + suffix.size() + split.extension.size() <= 255) {
        split.stem += suffix;
        split.stem += split.extension;
        return std::move(split.stem);
    }
    const auto stem = icu::UnicodeString::fromUTF8(
        icu::StringPiece(split.stem.data(), static_cast<std::int32_t>(split.stem.size())));
    // Signed, because a long suffix can push it below zero. With " (2)" and ".pdf" it is 255 - 4 -
    // 4 = 247 units for the stem.
    const std::int64_t budget = 255 - static_cast<std::int64_t>(utf16Length(suffix)) -
                                static_cast<std::int64_t>(utf16Length(split.extension));

    std::string out;
    if (stem.length() <= budget) {
        out = split.stem;
    } else {
        // Keep whole grapheme clusters while they fit.
        std::int32_t keep = 0;
        if (budget > 0) {
            auto& breaks = OrvText::characterBreaks();
            breaks.setText(stem);
            // Boundaries are UTF-16 offsets into stem, the same unit as the budget. The last one
            // that fits wins, so a cut never splits an emoji or separates a letter from its
            // accent.
            for (std::int32_t next = breaks.next(); next != icu::BreakIterator::DONE; next = breaks.next()) {
                if (next > budget) break;
                keep = next;
            }
        }
        icu::UnicodeString cut(stem, 0, keep);
        // The cut can land right after a space, which would then sit before the suffix. A stem
        // that fitted whole is not trimmed.
        while (cut.length() > 0) {
            const std::int32_t last = cut.moveIndex32(cut.length(), -1);
            if (!isTrimmed(cut.char32At(last))) break;
            cut.truncate(last);
        }
        if (cut.isEmpty()) {
            out = "Untitled";
        } else {
            cut.toUTF8String(out);
        }
    }
    out += suffix;
    out += split.extension;
    return out;
}
