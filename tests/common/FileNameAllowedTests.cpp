// The file-name rule that uploads and Finder writes share.
#include "Common/OrvUpload.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FileNameAllowedTests, table) {
    struct Case {
        std::string name;
        bool allowed;
    };
    const Case cases[] = {
        {"report.pdf", true},
        {"Grüße.txt", true},
        {" spaced ", true},  // spaces are the write side's business, not the upload's
        {"", false},
        {".", false},
        {"..", false},
        {"...", true},
        {".hidden", true},
        {"a/b", false},
        {std::string("a\0b", 3), false},
        {"tab\there", false},
        {"line\nbreak", false},
        {"del\x7f", false},
        {"next\xC2\x85line", false},    // U+0085
        {"nbsp\xC2\xA0ok", true},       // U+00A0 is no control character
        {"bad\xFFutf8", false},         // not UTF-8
        {"\xC0\xAF", false},            // overlong "/"
        {"\xED\xA0\x80", false},        // a surrogate
        {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(OrvMultipartPlan::fileNameAllowed(c.name), c.allowed) << c.name;
}

TEST(FileNameAllowedTests, lengthCountsUtf16Units) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
    std::string name;
    for (int i = 0; i < 127; ++i) name += emoji;
    EXPECT_TRUE(OrvMultipartPlan::fileNameAllowed(name + "a"));  // 255 units
    EXPECT_FALSE(OrvMultipartPlan::fileNameAllowed(name + emoji));  // 256 units
}

}  // namespace
