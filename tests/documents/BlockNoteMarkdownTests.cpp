// Markdown of service documents and the revision of bytes.
#include "Server/documents/BlockNoteMarkdown.h"

#include "Common/Json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The parsed value lives only until this helper returns, so the pointer is valid just for the
// call. Tests that need a document without content call BlockNoteMarkdown::render directly with
// nullptr.
std::string render(const std::string& title, const std::string& content) {
    const json::Json parsed = json::parse(content);
    return BlockNoteMarkdown::render(title, &parsed);
}

TEST(BlockNoteMarkdownTests, revisionVectors) {
    EXPECT_EQ(BlockNoteMarkdown::revision(""), 5472609002491880229);
    EXPECT_EQ(BlockNoteMarkdown::revision("abc"), 7430836138530658123);
    // Bytes above 0x7F must not push the signed result below zero.
    EXPECT_GE(BlockNoteMarkdown::revision("\xff\xff\xff\xff"), 0);
}

TEST(BlockNoteMarkdownTests, titleAndEmptyDocuments) {
    EXPECT_EQ(BlockNoteMarkdown::render("", nullptr), "\n");
    // The title is trimmed before it becomes the heading, and with nothing else to write the
    // output still ends in a single line break.
    EXPECT_EQ(BlockNoteMarkdown::render("  Plan \n", nullptr), "# Plan\n");
    EXPECT_EQ(render("Plan", "[]"), "# Plan\n");
    // A content that is a string counts as no blocks, so the title stands alone and no error is
    // raised.
    EXPECT_EQ(render("Plan", R"({"content": "not blocks"})"), "# Plan\n");
    // An object with a "content" array holds the blocks too; elements that are no objects are skipped.
    EXPECT_EQ(render("", R"({"content": [1, {"type": "paragraph", "content": ["hi"]}]})"), "hi\n");
}

TEST(BlockNoteMarkdownTests, headingAsTitle) {
    // Both sides are trimmed for the comparison, so the title " Plan" matches the heading " Plan
    // ". The output then has two spaces after the hash: one from the marker and one from the
    // heading's text.
    const std::string level1 = R"([{"type": "heading", "props": {"level": 1}, "content": [" Plan "]},
                                   {"type": "paragraph", "content": ["body"]}])";
    // The heading's own line stands in for the title, its text as written.
    EXPECT_EQ(render(" Plan", level1), "#  Plan \n\nbody\n");
    // Composed and decomposed accents are the same title.
    const std::string decomposed = R"([{"type": "heading", "props": {"level": 1}, "content": ["Cafe\u0301"]}])";
    EXPECT_EQ(render("Caf\u00e9", decomposed), "# Cafe\u0301\n");
    // Comparison does not drop accents: Cafe is another title, so both lines appear.
    EXPECT_EQ(render("Cafe", decomposed), "# Cafe\n\n# Cafe\u0301\n");
    const std::string level2 = R"([{"type": "heading", "props": {"level": 2}, "content": ["Plan"]}])";
    // A level 2 heading never replaces the title, even with the same text.
    EXPECT_EQ(render("Plan", level2), "# Plan\n\n## Plan\n");
    // Levels are clamped, absent is 1, and a heading's line breaks become spaces.
    EXPECT_EQ(render("", R"([{"type": "heading", "props": {"level": 9}, "content": ["a\nb"]}])"), "###### a b\n");
    // A value far outside the integer range has to be clamped to level 1 before any conversion,
    // since converting it directly would be undefined.
    EXPECT_EQ(render("", R"([{"type": "heading", "props": {"level": -1e300}, "content": ["x"]}])"), "# x\n");
    EXPECT_EQ(render("", R"([{"type": "heading", "content": ["x"]}])"), "# x\n");
}

TEST(BlockNoteMarkdownTests, numbering) {
    const std::string items = R"([
        {"type": "numberedListItem", "props": {"start": 5}, "content": ["a"]},
        {"type": "numberedListItem", "content": ["b"]},
        {"type": "numberedListItem", "content": ["c"]}])";
    // An item without its own start continues from the one before, so 5 leads to 6 and 7.
    EXPECT_EQ(render("", items), "5. a\n6. b\n7. c\n");

    // Traced: a and b count 1 and 2, the empty paragraph resets so c is 1 again, and after the
    // paragraph p the item d takes its own start of 3.
    const std::string restarted = R"([
        {"type": "numberedListItem", "content": ["a"]},
        {"type": "numberedListItem", "content": ["b"]},
        {"type": "paragraph", "content": []},
        {"type": "numberedListItem", "content": ["c"]},
        {"type": "paragraph", "content": ["p"]},
        {"type": "numberedListItem", "props": {"start": 3}, "content": ["d"]}])";
    // The empty paragraph writes nothing but still restarts the count.
    EXPECT_EQ(render("", restarted), "1. a\n2. b\n1. c\n\np\n\n3. d\n");

    // Starts below 2 count from 1; huge starts stop at the largest signed 64-bit number.
    EXPECT_EQ(render("", R"([{"type": "numberedListItem", "props": {"start": 1.9}, "content": ["a"]}])"), "1. a\n");
    // Once the largest number is reached, the next item repeats it, because adding one would
    // overflow.
    EXPECT_EQ(render("", R"([{"type": "numberedListItem", "props": {"start": 1e300}, "content": ["a"]},
                             {"type": "numberedListItem", "content": ["b"]}])"),
              "9223372036854775807. a\n9223372036854775807. b\n");
    // This start has to be read as an integer: as a double it would round up to 2^63 and the first
    // item would already show the maximum.
    EXPECT_EQ(render("", R"([{"type": "numberedListItem", "props": {"start": 9223372036854775806}, "content": ["a"]},
                             {"type": "numberedListItem", "content": ["b"]},
                             {"type": "numberedListItem", "content": ["c"]}])"),
              "9223372036854775806. a\n9223372036854775807. b\n9223372036854775807. c\n");
}

TEST(BlockNoteMarkdownTests, listSpacingAndIndents) {
    const std::string mixed = R"([
        {"type": "bulletListItem", "content": ["one\r\ntwo"], "children": [{"type": "paragraph", "content": ["child"]}]},
        {"type": "checkListItem", "props": {"checked": true}, "content": ["done"]},
        {"type": "checkListItem", "props": {"checked": 0}, "content": ["open"]},
        {"type": "toggleListItem", "content": []},
        {"type": "paragraph", "content": ["after"]}])";
    // The carriage return and line feed count as one break. Continuation lines and children are
    // indented by the marker's width, 2 for a dash, with no empty line between. The number 0
    // counts as unchecked, an empty item keeps its marker, and an empty line parts the list from
    // the paragraph after it.
    EXPECT_EQ(render("", mixed), "- one\n  two\n  child\n- [x] done\n- [ ] open\n- \n\nafter\n");

    const std::string ten = R"([{"type": "numberedListItem", "props": {"start": 10}, "content": ["x\ny"],
        "children": [{"type": "numberedListItem", "content": ["inner"]}]}])";
    // The marker "10. " is four characters wide, so continuation and child are indented by four.
    // The nested list starts its own count at 1.
    EXPECT_EQ(render("", ten), "10. x\n    y\n    1. inner\n");

    // A block that is no list item puts an empty line between its lines and its children.
    const std::string parent = R"([{"type": "paragraph", "content": ["p"], "children": [{"type": "quote", "content": ["q"]}]}])";
    EXPECT_EQ(render("", parent), "p\n\n> q\n");
    // An empty quote still writes its marker, unlike an empty paragraph.
    EXPECT_EQ(render("", R"([{"type": "quote", "content": []}])"), "> \n");
}

TEST(BlockNoteMarkdownTests, stylesStayOutsideSpaces) {
    const std::string styled = R"([{"type": "paragraph", "content": [
        {"type": "text", "text": " both ", "styles": {"bold": true, "italic": true}},
        {"text": "all", "styles": {"bold": 1, "italic": 1, "strike": 1, "underline": 1, "textColor": "red"}},
        {"type": "text", "text": "a`b", "styles": {"code": true, "bold": true}},
        {"type": "text", "text": "c", "styles": {"code": true}},
        {"type": "text", "text": "   ", "styles": {"bold": true}},
        {"type": "text", "text": "plain", "styles": {"bold": "yes"}}]}])";
    // Spaces move outside the markers, and text of spaces alone gets none. Bold and italic sit
    // innermost, then strike, then underline; textColor is ignored. Code drops the other styles,
    // and a backtick inside it calls for a double fence with padding. The number 1 switches a
    // style on, the string "yes" does not.
    EXPECT_EQ(render("", styled), " ***both*** <u>~~***all***~~</u>`` a`b ```c`   plain\n");
}

TEST(BlockNoteMarkdownTests, linksAndMentions) {
    const std::string inline_ = R"([{"type": "paragraph", "content": [
        {"type": "link", "href": "https://x.test", "content": [{"type": "text", "text": "site"}]}, " ",
        {"type": "link", "href": "https://y.test", "content": []}, " ",
        {"type": "link", "content": ["bare"]}, " ",
        {"type": "mention", "props": {"text": " Ana "}}, " ",
        {"type": "userMention", "props": {"name": "@bo"}}, " ",
        {"type": "tag", "props": {"label": "", "title": "T"}}, 7]}])";
    // A link without content shows its address as the label, and one without an address leaves
    // just its text. Mentions are trimmed and get an @ unless they already have one. The tag's
    // empty label falls through to its title, and the bare number 7 is skipped.
    EXPECT_EQ(render("", inline_), "[site](https://x.test) [https://y.test](https://y.test) bare @Ana @bo T\n");
}

TEST(BlockNoteMarkdownTests, tables) {
    const std::string table = R"([{"type": "table", "content": {"rows": [
        {"cells": [[{"type": "text", "text": "a|b"}], {"type": "tableCell", "content": ["x\ny"]}]},
        {"cells": [["1"], ["2"], ["3"]]},
        {"nocells": true},
        {"cells": [{"type": "other", "content": ["z"]}]}]}}])";
    // The widest row sets three columns and shorter rows are filled with empty cells. The first
    // row is the header, a pipe is escaped and a line break becomes a space. The row without cells
    // vanishes, while the cell of an unknown type leaves an empty row.
    EXPECT_EQ(render("", table),
              "| a\\|b | x y |  |\n| --- | --- | --- |\n| 1 | 2 | 3 |\n|  |  |  |\n");
    // Content that is no object with rows gives a placeholder, so the reader sees that something
    // was left out.
    EXPECT_EQ(render("", R"([{"type": "table", "content": []}])"), "<!-- table omitted -->\n");
    // Rows that all lack cells write nothing, not even the placeholder.
    EXPECT_EQ(render("T", R"([{"type": "table", "content": {"rows": [{"x": 1}]}}])"), "# T\n");
}

TEST(BlockNoteMarkdownTests, mediaCodeAndOtherBlocks) {
    struct Case {
        const char* block;
        const char* markdown;
    };
    // Labels are trimmed but addresses are kept as written, hence "( u )". A blank caption counts
    // as absent, so the image falls back to its name. With both name and caption, audio uses the
    // name as label and puts the caption in italics below; with a caption alone, video uses that.
    // Without an address, an image shows its caption and a file leaves a placeholder. The language
    // text is dropped from the fence. An unknown block keeps its content if it has some and
    // otherwise leaves a placeholder.
    const Case cases[] = {
        {R"({"type": "image", "props": {"url": " u ", "caption": " ", "name": " pic "}})", "![pic]( u )\n"},
        {R"({"type": "image", "props": {"caption": "cap"}})", "cap\n"},
        {R"({"type": "image"})", "<!-- image omitted -->\n"},
        {R"({"type": "file", "props": {"name": "a.pdf"}})", "<!-- file omitted: a.pdf -->\n"},
        {R"({"type": "video", "props": {"url": "v", "caption": "Cap"}})", "[Cap](v)\n"},
        {R"({"type": "audio", "props": {"url": "v", "name": "n", "caption": " Cap "}})", "[n](v)\n*Cap*\n"},
        {R"({"type": "audio", "props": {}})", "<!-- audio omitted: audio -->\n"},
        {R"({"type": "codeBlock", "props": {"language": " text "}, "content": ["x"]})", "```\nx\n```\n"},
        {R"({"type": "codeBlock", "props": {"language": "\tcpp "}, "content": [{"text": "a\nb"}]})", "```cpp\na\nb\n```\n"},
        {R"({"type": "divider"})", "---\n"},
        {R"({"type": "pageBreak"})", "---\n"},
        {R"({"type": "callout", "content": ["said"]})", "said\n"},
        {R"({"type": "callout"})", "<!-- callout block omitted -->\n"},
        {R"({"content": []})", "<!-- unknown block omitted -->\n"},
        {R"({"type": "paragraph", "content": ["  "]})", "\n"},
    };
    // The empty title keeps any heading line out of the expected text, and the block is printed on
    // failure to tell the rows apart.
    for (const auto& c : cases) EXPECT_EQ(render("", std::string("[") + c.block + "]"), c.markdown) << c.block;
}

}  // namespace
