// The names of new files that are never uploaded, as the application edits them and the
// extension's uploads honour them. The list lives in the container's shared defaults under
// "orv.ignoredNamePatterns" as a list of texts.
//
// A pattern is a file name, not a path: "*" matches any run of characters (none included), "?"
// exactly one, every other character itself; capital letters don't matter (Unicode case folding
// of both sides, after normalisation to NFC). A missing key reads as the default list; so does a
// stored value that is no list of texts or holds a pattern that would be refused, so a damaged
// value never uploads what the defaults keep back.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class OrvIgnoreList {
public:
    static constexpr std::string_view key = "orv.ignoredNamePatterns";
    static constexpr std::size_t maxPatternBytes = 255;

    // Where the list lives: the caller's shared defaults, reached by key.
    struct Store {
        // The list of texts under the key; none when it is missing or holds something else.
        std::function<std::optional<std::vector<std::string>>(std::string_view key)> strings;
        // Throws when the value cannot be stored.
        std::function<void(std::string_view key, const std::vector<std::string>& value)> setStrings;
    };

    static const std::vector<std::string>& defaults();

    // The stored list, in stored order (see above for what reads as the defaults).
    static std::vector<std::string> patterns(const Store& store);
    // Stores the whole list. Throws what the store throws.
    static void set(const std::vector<std::string>& patterns, const Store& store);
    static void restoreDefaults(const Store& store);
    static bool isDefault(const std::vector<std::string>& patterns);

    // Why `typed` cannot be a pattern, or none: blank, a "/", a control character, not UTF-8,
    // longer than maxPatternBytes once its blanks at both ends are dropped.
    static std::optional<std::string> refusal(std::string_view typed);
    // `patterns` with `typed` added at the end (blanks at its ends dropped, in NFC); the same list
    // when a pattern that matches the same names (equal once case-folded) is listed already, or
    // when `typed` is refused.
    static std::vector<std::string> adding(std::string_view typed, const std::vector<std::string>& patterns);
    // The text shown for a stored pattern.
    static std::string display(std::string_view pattern);

    // A list ready to test names against, folded once.
    class Matcher {
    public:
        explicit Matcher(const std::vector<std::string>& patterns);
        // The first pattern that matches the file name `name`, or none.
        std::optional<std::string> match(std::string_view name) const;

    private:
        std::vector<std::string> patterns_;
        std::vector<std::u32string> folded_;
    };

    // `utf8` normalised to NFC and case-folded, as code points (ill-formed bytes as U+FFFD).
    static std::u32string folded(std::string_view utf8);
    // Whether `name` (folded) matches `pattern` (folded); linear in practice, O(n·m) at worst.
    static bool globMatch(std::u32string_view pattern, std::u32string_view name);

    OrvIgnoreList() = delete;
};
