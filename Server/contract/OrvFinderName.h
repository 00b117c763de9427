// Finder names: the trim set that names are trimmed of, the locale names are compared under,
// the extension split and the composer that fits a name with a suffix into 255 UTF-16 units.
#pragma once

#include <unicode/uversion.h>

#include <string>
#include <string_view>

U_NAMESPACE_BEGIN
class Locale;
U_NAMESPACE_END

// The characters names are trimmed of: U+0009..U+000D, U+0020, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000 and U+FEFF. U+0085 is not one of them.
struct OrvNameTrimSet {
    constexpr bool contains(char32_t c) const noexcept {
        return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
               c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
    }
    // `name` (UTF-8) without members of the set at either end.
    std::string trimmed(std::string_view name) const;
};
inline constexpr OrvNameTrimSet nameTrimSet{};

// The locale ("en_US") under which names are lower-cased when they are compared.
const icu::Locale& nameComparisonLocale();

// `name` (UTF-8) lower-cased under nameComparisonLocale().
std::string lowercasedForNameComparison(std::string_view name);

// A name split at its extension.
struct OrvSplitName {
    std::string stem;
    std::string extension;  // with its dot; empty when the name has none
    friend bool operator==(const OrvSplitName&, const OrvSplitName&) = default;
};

// The extension is a final "." followed by one to ten ASCII letters or digits, when that dot is
// not the name's first character; otherwise the whole name is the stem.
OrvSplitName splitNameExtension(std::string_view name);

// stem + suffix + extension within 255 UTF-16 units: the stem is cut at whole grapheme clusters,
// trimmed at its end, and "Untitled" when nothing remains. With `wholeName` the base name has no
// extension. Never fails; when suffix and extension alone exceed the budget, the result is
// "Untitled" + suffix + extension, longer than 255 units.
std::string composeFinderName(std::string_view base, std::string_view suffix, bool wholeName);

// The length of UTF-8 `text` in UTF-16 code units.
std::size_t utf16Length(std::string_view text);
