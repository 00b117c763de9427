/*
 * Pins the text helpers against fixed vectors: NFC composition, grapheme counting and cutting, and
 * SHA-256 digests. Random UUIDs have no fixed value, so their form and distinctness are checked
 * instead.
 */
#include "Server/contract/OrvContract.h"
#include "Server/contract/OrvText.h"
#include "platform/AsciiText.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(TextTests, nfcComposes) {
    EXPECT_EQ(OrvText::nfc("e\xCC\x81"), "\xC3\xA9");          // e + combining acute -> é
    EXPECT_EQ(OrvText::nfc("\xC3\xA9"), "\xC3\xA9");           // already composed
    EXPECT_EQ(OrvText::nfc("\xE2\x84\xAB"), "\xC3\x85");       // ANGSTROM SIGN -> Å (singleton)
    EXPECT_EQ(OrvText::nfc("\xEF\xAC\x81"), "\xEF\xAC\x81");   // the "fi" ligature stays (not NFKC)
    EXPECT_EQ(OrvText::nfc(""), "");
    // The length 18 is 13 characters up to the tilde, the embedded zero byte, "end" and the
    // literal's own terminator, so nfc has to carry zero bytes through and not stop at the first.
    EXPECT_EQ(OrvText::nfc(std::string("Plain ASCII\t~\0end", 18)), std::string("Plain ASCII\t~\0end", 18));
    EXPECT_EQ(OrvText::nfc("a\xFF"), "a\xEF\xBF\xBD");         // ill-formed byte -> U+FFFD
}

TEST(TextTests, graphemeClusters) {
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // ZWJ sequence
    const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";                                           // DE
    const std::string decomposed = "e\xCC\x81";
    const std::string text = "a" + family + flag + decomposed + "b";
    // The five are a, the joined family, the flag, e with its accent, and b; counting code points
    // would give 11.
    EXPECT_EQ(OrvText::graphemeCount(text), 5u);
    EXPECT_EQ(OrvText::graphemeCount(""), 0u);
    EXPECT_EQ(OrvText::graphemePrefix(text, 0), "");
    EXPECT_EQ(OrvText::graphemePrefix(text, 2), "a" + family);
    EXPECT_EQ(OrvText::graphemePrefix(text, 4), "a" + family + flag + decomposed);
    // Asking for more clusters than there are returns the whole text.
    EXPECT_EQ(OrvText::graphemePrefix(text, 99), text);
}

TEST(TextTests, randomUUIDsAreLowerCaseVersion4AndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string id = OrvText::randomUUID();
        // ASSERT leaves the test on failure, so the indexing below never runs on a string that
        // isUUID refused.
        ASSERT_TRUE(OrvContract::isUUID(id)) << id;
        EXPECT_EQ(id[14], '4') << id;
        // Dashes sit at 8, 13 and 18, so 14 holds the version digit and 19 the variant, whose top
        // bits 10 allow 8, 9, a or b.
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        for (char c : id) EXPECT_FALSE(c >= 'A' && c <= 'Z') << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(TextTests, sha256Vectors) {
    EXPECT_EQ(OrvText::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(OrvText::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const auto digest = OrvText::sha256("abc");
    EXPECT_EQ(platform::hexEncoded(digest.data(), digest.size()), OrvText::sha256Hex("abc"));
    // In pieces, split anywhere, the digest is the whole's.
    OrvText::Sha256 pieces;
    // The empty piece in the middle must leave the running state unchanged.
    for (std::string_view piece : {"a", "", "bc"}) pieces.update(piece);
    EXPECT_EQ(pieces.finalHex(), OrvText::sha256Hex("abc"));
}

}  // namespace
