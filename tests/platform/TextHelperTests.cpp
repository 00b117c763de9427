/*
 * Checks the ASCII text helpers and the constant-time comparison against fixed inputs; the tests
 * share no state. The cases sit on the edges: bytes above 0x7F, embedded NULs, empty strings and
 * lengths that differ by one.
 */
#include "platform/AsciiText.h"
#include "platform/ConstantTime.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(AsciiText, FoldsOnlyAsciiLetters) {
    EXPECT_EQ(platform::asciiLowercased("ABCDEF-0123-XYZ"), "abcdef-0123-xyz");
    EXPECT_EQ(platform::asciiLowercased("I\xC3\x84\xC3\xA4"), "i\xC3\x84\xC3\xA4");  // bytes past ASCII stay as they are
    // The explicit length keeps the NUL and the B behind it; built from the bare literal, the
    // string would end after "A".
    EXPECT_EQ(platform::asciiLowercased(std::string("A\0B", 3)), std::string("a\0b", 3));

    EXPECT_TRUE(platform::equalsIgnoringAsciiCase("Content-Type", "content-TYPE"));
    EXPECT_FALSE(platform::equalsIgnoringAsciiCase("Content-Type", "Content-Typ"));
    // These are the UTF-8 bytes of a capital and a small a with diaeresis, which a Unicode-aware
    // comparison would call equal.
    EXPECT_FALSE(platform::equalsIgnoringAsciiCase("\xC3\x84", "\xC3\xA4"));
    EXPECT_TRUE(platform::equalsIgnoringAsciiCase("", ""));
}

TEST(AsciiText, TrimsAsciiWhiteSpaceOnly) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"  value\t", "value"},
        {"\r\n a b \r\n", "a b"},
        {"", ""},
        {" \t\r\n", ""},
        {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // a no-break space is not ASCII white space
    };
    for (const auto& c : cases) EXPECT_EQ(platform::asciiTrimmed(c.in), c.out) << c.in;
}

TEST(AsciiText, HexEncodesEveryByteInEitherCase) {
    // The first byte is NUL, so the length must be given. 0x01 has to keep its leading zero
    // ("01"), and 0x80 and above must not be sign-extended.
    const std::string bytes("\x00\x01\x7f\x80\xab\xff", 6);
    EXPECT_EQ(platform::hexEncoded(bytes), "00017f80abff");
    EXPECT_EQ(platform::hexEncoded(bytes, platform::HexDigits::upper), "00017F80ABFF");
    EXPECT_EQ(platform::hexEncoded(""), "");
}

TEST(ConstantTime, EqualsExactlyAndOnlyExactly) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    const Case cases[] = {
        {"ABCDEF012345", "ABCDEF012345", true},
        {"abcdef012345", "ABCDEF012345", false},  // letter case counts
        {"ABCDEF01234", "ABCDEF012345", false},   // a prefix is not the secret
        {"ABCDEF0123456", "ABCDEF012345", false},
        {"", "ABCDEF012345", false},
        {"", "", true},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},  // bytes after a NUL count
    };
    for (const auto& c : cases) EXPECT_EQ(platform::constantTimeEquals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
