/*
 * Keeps the list of file name patterns to skip and tests names against it. Typed text passes
 * through refusal and adding before the caller stores the new list with set; patterns reads it
 * back and checks it again. Matcher folds the patterns once, then folds each name the same way and
 * compares code points with globMatch. The stored list is reached solely through the caller's
 * Store.
 */
#include "Common/OrvIgnoreList.h"

#include "Common/Utf8.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmedBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// If ICU reports a failure, the text comes back unnormalised rather than lost, so matching still
// works for names already in the same form. The normaliser is ICU's shared instance and must not
// be deleted.
std::string nfc(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(utf8);
    const auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    const auto normal = normalizer->normalize(source, status);
    if (U_FAILURE(status)) return std::string(utf8);
    std::string out;
    normal.toUTF8String(out);
    return out;
}

}  // namespace

const std::vector<std::string>& OrvIgnoreList::defaults() {
    static const std::vector<std::string> list{"*.tmp",   "*.swp", "*~",           ".~lock.*#",
                                               ".goutputstream-*", "*.part", "*.crdownload"};
    return list;
}

std::vector<std::string> OrvIgnoreList::patterns(const Store& store) {
    // An absent reader counts as a missing key. A stored empty list is different: it passes the
    // loop below and is returned empty, so nothing is skipped.
    auto stored = store.strings ? store.strings(key) : std::nullopt;
    if (!stored) return defaults();
    // One bad entry discards the whole stored list. refusal ignores blanks at the ends, so the
    // size comparison catches them: " *.bak" has 6 bytes, 5 once trimmed, and is rejected.
    for (const auto& pattern : *stored)
        if (refusal(pattern) || trimmedBlanks(pattern).size() != pattern.size()) return defaults();
    return *stored;
}

void OrvIgnoreList::set(const std::vector<std::string>& patterns, const Store& store) { store.setStrings(key, patterns); }

void OrvIgnoreList::restoreDefaults(const Store& store) { set(defaults(), store); }

// Compares order and spelling too, so the default patterns in another order don't count as the
// default list.
bool OrvIgnoreList::isDefault(const std::vector<std::string>& patterns) { return patterns == defaults(); }

std::optional<std::string> OrvIgnoreList::refusal(std::string_view typed) {
    const auto pattern = trimmedBlanks(typed);
    if (pattern.empty()) return "Type a name to skip, for example *.bak.";
    if (!json::isValidUtf8(pattern)) return "That name holds characters that aren't text.";
    // The bytes must be unsigned: where char is signed, the bytes of "é" would be negative and be
    // refused as below 0x20.
    for (unsigned char c : pattern)
        if (c < 0x20 || c == 0x7f) return "A name can't hold control characters.";
    if (pattern.find('/') != std::string_view::npos) return "Use a name only, not a folder path.";
    // Counts UTF-8 bytes, not characters: "é" takes two.
    if (pattern.size() > maxPatternBytes) return "That name is too long.";
    return std::nullopt;
}

std::vector<std::string> OrvIgnoreList::adding(std::string_view typed, const std::vector<std::string>& patterns) {
    if (refusal(typed)) return patterns;
    auto pattern = nfc(trimmedBlanks(typed));
    // Folding serves the comparison only; the entry keeps its typed capitals. "*.TMP" is not added
    // when "*.tmp" is listed.
    const auto key = folded(pattern);
    for (const auto& listed : patterns)
        if (folded(listed) == key) return patterns;
    auto out = patterns;
    out.push_back(std::move(pattern));
    return out;
}

std::string OrvIgnoreList::display(std::string_view pattern) { return std::string(pattern); }

std::u32string OrvIgnoreList::folded(std::string_view utf8) {
    const auto normal = nfc(utf8);
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(normal.data(), static_cast<int32_t>(normal.size())));
    text.foldCase(U_FOLD_CASE_DEFAULT);
    std::u32string out;
    out.reserve(static_cast<std::size_t>(text.length()));
    // ICU indexes UTF-16 units, and a code point above U+FFFF takes two. Stepping by its length
    // keeps the second half from being read as another character.
    for (int32_t i = 0; i < text.length();) {
        const UChar32 c = text.char32At(i);
        out.push_back(static_cast<char32_t>(c));
        i += U16_LENGTH(c);
    }
    return out;
}

// Both arguments must come from folded, as the comparison here is exact.
bool OrvIgnoreList::globMatch(std::u32string_view pattern, std::u32string_view name) {
    // The classic two-pointer match: on a mismatch after a "*", the star takes one more
    // character and the rest is tried again.
    std::size_t p = 0, n = 0;
    // Remembering the latest star is enough, since it can absorb whatever an earlier one would
    // have taken.
    std::optional<std::size_t> star;
    std::size_t starName = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == U'*') {
            star = p++;
            starName = n;
        } else if (star) {
            // For "*.tmp" and "a.b.tmp", the retries start at name positions 1, 2 and 3; from 3
            // the rest, ".tmp", matches to the end.
            p = *star + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == U'*') ++p;
    // With the name used up, only stars may remain, as they can match nothing: "a*" matches "a",
    // "a?" does not.
    return p == pattern.size();
}

// patterns_ and folded_ run in parallel: match finds an index in one and returns the original
// spelling from the other.
OrvIgnoreList::Matcher::Matcher(const std::vector<std::string>& patterns) : patterns_(patterns) {
    folded_.reserve(patterns.size());
    for (const auto& pattern : patterns) folded_.push_back(folded(pattern));
}

std::optional<std::string> OrvIgnoreList::Matcher::match(std::string_view name) const {
    if (patterns_.empty()) return std::nullopt;
    const auto key = folded(name);
    for (std::size_t i = 0; i < folded_.size(); ++i)
        if (globMatch(folded_[i], key)) return patterns_[i];
    return std::nullopt;
}
