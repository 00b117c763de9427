/*
 * Checks Base64 encoding and decoding in the standard and the URL alphabet. Short inputs are first
 * encoded and compared with fixed text, then byte strings of several lengths go through encoder
 * and decoder and must come back unchanged. The last test gives one table of texts to four rule
 * sets, which differ in alphabet, in padding and in whether unused low bits must be zero. A
 * refusal is an empty optional, which is not the same as an empty decoded string.
 */
#include "platform/Base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using platform::Base64Alphabet;
using platform::Base64Rules;
using Padding = Base64Rules::Padding;

// The last value asks for unused low bits of zero. In "Zh==" the h is 33, binary 100001, and its
// low four bits are left over as 0001: strict refuses the text, lenient drops the bits and gives
// "f".
constexpr Base64Rules strict{Base64Alphabet::standard, Padding::required, true};
constexpr Base64Rules lenient{Base64Alphabet::standard, Padding::optional, false};
constexpr Base64Rules urlStrict{Base64Alphabet::url, Padding::optional, true};
constexpr Base64Rules urlLenient{Base64Alphabet::url, Padding::optional, false};

TEST(Base64, EncodesBothAlphabets) {
    struct Case {
        std::string bytes, standard, url;
    };
    // The lengths cover each remainder by three: one byte left over takes two "=", two take one,
    // none takes none. The last row's bits split into 62, 63, 62, 63, the two values where the
    // alphabets differ.
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"\xFB\xFF\xBF", "+/+/", "-_-_"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::base64Encoded(c.bytes), c.standard) << c.standard;
        EXPECT_EQ(platform::base64URLEncoded(c.bytes), c.url) << c.url;
        const std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(platform::base64Encoded(bytes), c.standard) << c.standard;
        EXPECT_EQ(platform::base64URLEncoded(bytes), c.url) << c.url;
    }
}

TEST(Base64, EveryByteRoundTripsUnderEveryRule) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // 254, 255 and 256 leave remainders of 2, 0 and 1, so each kind of ending is also tried after
    // many full groups.
    for (std::size_t length : {0u, 1u, 2u, 3u, 254u, 255u, 256u}) {
        const std::string bytes = all.substr(0, length);
        for (const Base64Rules& rules : {strict, lenient})
            EXPECT_EQ(platform::base64Decoded(platform::base64Encoded(bytes), rules), bytes);
        for (const Base64Rules& rules : {urlStrict, urlLenient})
            EXPECT_EQ(platform::base64Decoded(platform::base64URLEncoded(bytes), rules), bytes);
        EXPECT_EQ(platform::base64DecodedBytes(platform::base64Encoded(bytes), strict),
                  std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }
}

// What each rule set takes and refuses; nothing marks a refusal.
TEST(Base64, RefusesWhatTheRulesRefuse) {
    struct Case {
        std::string text;
        std::optional<std::string> strict, lenient, urlStrict, urlLenient;
    };
    // "=" alone shows the difference from an empty string: strict gives no value, while the others
    // give a value that is empty.
    const std::optional<std::string> no;
    const std::string f = "f", ff = "\xFF", foo = "foo";
    const Case cases[] = {
        // characters outside the alphabet, white space included
        {"Zm9v\n", no, no, no, no},
        {"Zm 9v", no, no, no, no},
        {"Zm9\xC3\xA9", no, no, no, no},
        {"+w==", "\xFB", "\xFB", no, no},
        {"-w==", no, no, "\xFB", "\xFB"},
        // "=" before the end, more than two, lengths no bytes encode to
        {"Zg==Zg==", no, no, no, no},
        {"Z=g=", no, no, no, no},
        {"Zg===", no, no, no, no},
        {"====", no, no, no, no},
        {"Z", no, no, no, no},
        {"Zm9vY", no, no, no, no},
        {"Z===", no, no, no, no},
        // padding: exactly as needed when required, any of up to two when optional
        {"Zg", no, f, f, f},
        {"Zg=", no, f, f, f},
        {"Zm9v=", no, foo, foo, foo},
        {"Zm9v==", no, foo, foo, foo},
        {"=", no, "", "", ""},
        {"", "", "", "", ""},
        // unused low bits that are not zero
        {"Zh==", no, f, no, f},
        {"Zm9=", no, "fo", no, "fo"},
        {"_x", no, no, no, ff},
        {"_w", no, no, ff, ff},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::base64Decoded(c.text, strict), c.strict) << "strict: " << c.text;
        EXPECT_EQ(platform::base64Decoded(c.text, lenient), c.lenient) << "lenient: " << c.text;
        EXPECT_EQ(platform::base64Decoded(c.text, urlStrict), c.urlStrict) << "url strict: " << c.text;
        EXPECT_EQ(platform::base64Decoded(c.text, urlLenient), c.urlLenient) << "url lenient: " << c.text;
        // Compares only whether the byte form accepts the text, so both forms must refuse the same
        // input.
        EXPECT_EQ(platform::base64DecodedBytes(c.text, lenient).has_value(), c.lenient.has_value()) << c.text;
    }
}

}  // namespace
