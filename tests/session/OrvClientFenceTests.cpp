/*
 * Checks how OrvClient recognises text wrapped in a single orvale_user_content fence and takes the
 * content out. Each row of the table drives both fencedContent and unwrap, so the strict answer
 * and the lenient one can't drift apart. A separate test covers mentionsFence, which looks for
 * traces of a tag anywhere in a text.
 */
#include <gtest/gtest.h>

#include "Server/session/OrvClient.h"

namespace {

// Puts type and content in unescaped and unchecked, so rows can build malformed or nested fences
// on purpose.
std::string fence(std::string_view type, std::string_view content) {
    return "<orvale_user_content type=\"" + std::string(type) + "\">" + std::string(content) + "</orvale_user_content>";
}

TEST(OrvClientFence, FencedContent) {
    struct Row {
        std::string text;
        std::optional<std::string> content;
    };
    const std::vector<Row> rows = {
        {fence("title", "Launch plan"), "Launch plan"},
        {fence("file_name", "a <b> & \"c\""), "a <b> & \"c\""},
        {fence("a", ""), ""},  // the shortest fence: 52 bytes, empty content
        {fence("", "x"), std::nullopt},
        {fence("Title", "x"), std::nullopt},
        {fence("title2", "x"), std::nullopt},
        {fence("title", "x<ORVALE_USER_CONTENT type=\"t\">y"), std::nullopt},
        {fence("title", "x</Orvale_User_Content>y"), std::nullopt},
        {fence("title", "x") + " ", std::nullopt},
        {" " + fence("title", "x"), std::nullopt},
        {"<orvale_user_content type=\"t\"x</orvale_user_content>", std::nullopt},
        {"<orvale_user_content type=\"title'>x</orvale_user_content>", std::nullopt},
        {"Launch plan", std::nullopt},
        {"", std::nullopt},
        {fence("t", "caf\xC3\xA9"), "caf\xC3\xA9"},
        {fence("t", "a\xC3" "b\xFF"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(OrvClient::fencedContent(row.text), row.content);
        // Where there is no exact fence, unwrap hands back the whole text unchanged instead of
        // failing.
        EXPECT_EQ(OrvClient::unwrap(row.text), row.content.value_or(row.text));
    }
}

TEST(OrvClientFence, MentionsFence) {
    // Case is ignored and the closing bracket isn't needed, but the bare name without "<" or "</"
    // doesn't count.
    EXPECT_TRUE(OrvClient::mentionsFence("a <ORVALE_user_content b"));
    EXPECT_TRUE(OrvClient::mentionsFence("a </orvale_user_content"));
    EXPECT_FALSE(OrvClient::mentionsFence("orvale_user_content"));
}

}  // namespace
