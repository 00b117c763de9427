#include "Server/contract/OrvFinderName.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>

TEST(FinderName, SplitExtension) {
    struct Case {
        std::string name, stem, extension;
    };
    const Case cases[] = {
        {"report.pdf", "report", ".pdf"},
        {".profile", ".profile", ""},
        {"archive.tar.gz", "archive.tar", ".gz"},
        {"data.abcdefghijk", "data.abcdefghijk", ""},
        {"data.abcdefghij", "data", ".abcdefghij"},
        {"photo.JPG", "photo", ".JPG"},
        {"report.pdf\n", "report.pdf\n", ""},
        {"no extension", "no extension", ""},
        {"trailing.", "trailing.", ""},
        {"caf\xC3\xA9.t\xC3\xA9", "caf\xC3\xA9.t\xC3\xA9", ""},
        {"a.b-c", "a.b-c", ""},
        {"..x", ".", ".x"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const auto split = splitNameExtension(c.name);
        EXPECT_EQ(split.stem, c.stem) << c.name;
        EXPECT_EQ(split.extension, c.extension) << c.name;
    }
}

TEST(FinderName, Compose) {
    const std::string letters300(300, 'a');
    const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9";  // man ZWJ woman: 5 units, one cluster
    std::string accents;  // 260 bytes, 130 units
    for (int i = 0; i < 130; ++i) accents += "\xC3\xA9";
    struct Case {
        std::string base, suffix;
        bool whole;
        std::string expected;
    };
    const Case cases[] = {
        {letters300 + ".txt", " (2)", false, std::string(247, 'a') + " (2).txt"},
        {letters300 + ".txt", " (2)", true, std::string(251, 'a') + " (2)"},
        {"", "", false, ""},
        {"ends in spaces  ", "", false, "ends in spaces  "},
        {"report.pdf", " (3)", false, "report (3).pdf"},
        {"report.pdf", " (3)", true, "report.pdf (3)"},
        // The cut ends just after a space and a no-break space: both go.
        {std::string(249, 'b') + " \xC2\xA0" + "cdef.txt", "", false, std::string(249, 'b') + ".txt"},
        // Nothing but trim characters would remain.
        {std::string(260, ' ') + ".txt", "", false, "Untitled.txt"},
        // An emoji that would end one unit past the budget is dropped whole.
        {std::string(251, 'a') + emoji + "z.md", "", false, std::string(251, 'a') + ".md"},
        {std::string(250, 'a') + emoji + "z.md", "", false, std::string(250, 'a') + emoji + ".md"},
        // A cluster of several scalars is never split.
        {std::string(248, 'a') + family + "z.md", "", false, std::string(248, 'a') + ".md"},
        // Exactly 255 bytes, and more bytes than units: nothing is cut.
        {std::string(251, 'a') + ".txt", "", false, std::string(251, 'a') + ".txt"},
        {std::string(247, 'a') + ".txt", " (2)", true, std::string(247, 'a') + ".txt (2)"},
        {accents + ".txt", " (2)", false, accents + " (2).txt"},
        // Suffix and extension alone take more than 255 units.
        {"name.txt", std::string(260, 's'), false, "Untitled" + std::string(260, 's') + ".txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(composeFinderName(c.base, c.suffix, c.whole), c.expected) << c.base;
    EXPECT_EQ(utf16Length(composeFinderName(letters300 + ".txt", " (2)", false)), 255u);
}

TEST(FinderName, TrimSet) {
    for (char32_t c : {U'\t', U'\n', U'\r', U' ', U'\u00A0', U'\u1680', U'\u2000', U'\u200A', U'\u2028', U'\u2029',
                       U'\u202F', U'\u205F', U'\u3000', U'\uFEFF'})
        EXPECT_TRUE(nameTrimSet.contains(c)) << static_cast<unsigned>(c);
    for (char32_t c : {U'\u0085', U'\u200B', U'a', U'\u180E', U'\u0008'})
        EXPECT_FALSE(nameTrimSet.contains(c)) << static_cast<unsigned>(c);
    EXPECT_EQ(nameTrimSet.trimmed("\xEF\xBB\xBF  name\xC2\xA0\t"), "name");
    EXPECT_EQ(nameTrimSet.trimmed("\xC2\x85name"), "\xC2\x85name");
    EXPECT_EQ(nameTrimSet.trimmed("   "), "");
}

TEST(FinderName, ComparisonLocale) {
    EXPECT_STREQ(nameComparisonLocale().getName(), "en_US");
    EXPECT_EQ(lowercasedForNameComparison("R\xC3\x89SUM\xC3\x89.PDF"), "r\xC3\xA9sum\xC3\xA9.pdf");
    // Not the Turkish rules: capital I lower-cases to i (not dotless), and dotted capital I to i
    // plus a combining dot.
    EXPECT_EQ(lowercasedForNameComparison("I"), "i");
    EXPECT_EQ(lowercasedForNameComparison("Shot 12_A-Z.MOV"), "shot 12_a-z.mov");
    EXPECT_EQ(lowercasedForNameComparison("\xC4\xB0"), "i\xCC\x87");
}
