/*
 * Renders a document's block JSON as Markdown and hashes bytes into a revision number. Rendering
 * builds a list of lines: renderBlocks walks sibling blocks, has renderBlock write each block's
 * own lines, then calls itself for the children with a deeper indent where the block is a list
 * item. Inline content goes through inlineText, which adds style markers, or through plainText
 * where markers would be wrong. Members that are missing or of the wrong type read as absent or
 * empty, so odd input yields less text or a placeholder comment instead of an error. Blocks are
 * passed as pointers into the caller's JSON, which must stay unchanged during a render.
 */
#include "Server/documents/BlockNoteMarkdown.h"

#include "Common/Json.h"
#include "Server/contract/OrvText.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Input comes from json::parse, which refuses nesting deeper than json::maxNestingDepth, so the
// recursion over children and inline content below stays shallow.

namespace {

using json::Json;
using Lines = std::vector<std::string>;

// One shared object that outlives every call, so objectMember can return a reference even when
// there is nothing to refer to.
const Json& emptyObject() {
    static const Json empty = Json::object();
    return empty;
}

// ---- reading members ----

const Json* member(const Json& object, std::string_view key) {
    // The result points into `object`. A key whose value is JSON null gives a pointer to that
    // null, not nullptr, so callers still check the type.
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string textMember(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

const Json& objectMember(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value && value->is_object() ? *value : emptyObject();
}

// Flags and numbers are read as numbers; JSON true and false count as 1 and 0.
std::optional<double> numberMember(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
    if (value->is_number()) return value->get<double>();
    return std::nullopt;
}

// Strings are not read as numbers, so "checked": "true" is no, while true, 1 and 0.5 are yes.
bool flag(const Json& object, std::string_view key) {
    auto number = numberMember(object, key);
    return number && *number != 0;
}

// A whole number of props, clamped to the signed 64-bit range while still a double. Integers
// the JSON holds exactly are taken exactly.
std::optional<std::int64_t> wholeMember(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    // Must come before the signed test: is_number_integer is also true for unsigned values, and
    // reading one above INT64_MAX as signed would wrap to a negative number.
    if (value && value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
    }
    if (value && value->is_number_integer()) return value->get<std::int64_t>();
    auto number = numberMember(object, key);
    if (!number) return std::nullopt;
    // Drops the fraction toward zero: 3.9 gives 3 and -3.9 gives -3. The bounds are checked before
    // the cast because converting a double outside the 64-bit range is undefined.
    const double d = std::trunc(*number);
    if (d >= 9223372036854775807.0) return INT64_MAX;  // 2^63 and above
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<std::int64_t>(d);
}

// ---- texts ----

UChar32 scalarAt(std::string_view s, std::size_t& i) {
    // Decodes the code point at byte `i`, which must lie inside the text, and moves `i` past it.
    // An ill-formed sequence gives a negative value.
    UChar32 c;
    auto index = static_cast<std::int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), index, static_cast<std::int32_t>(s.size()), c);
    i = static_cast<std::size_t>(index);
    return c;
}
// The mirror of scalarAt: reads the code point that ends at byte `i`, which must be above 0, and
// moves `i` to its start.
UChar32 scalarBefore(std::string_view s, std::size_t& i) {
    UChar32 c;
    auto index = static_cast<std::int32_t>(i);
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, index, c);
    i = static_cast<std::size_t>(index);
    return c;
}

// Ill-formed bytes arrive as negative values and count as visible, so trimming stops at them and
// keeps them.
bool isWhitespace(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// [start, end) of `text` without whitespace and line breaks at either end.
std::pair<std::size_t, std::size_t> trimmedRange(std::string_view text) {
    // Offsets are bytes on code point boundaries: "  ab " gives [2, 4). In a blank text `start`
    // reaches the size, the second loop does not run and both ends are equal, which is what
    // isBlank tests.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        if (!isWhitespace(scalarAt(text, next))) break;
        start = next;
    }
    std::size_t end = text.size();
    while (end > start) {
        std::size_t previous = end;
        if (!isWhitespace(scalarBefore(text, previous))) break;
        end = previous;
    }
    return {start, end};
}

std::string trimmed(std::string_view text) {
    auto [start, end] = trimmedRange(text);
    return std::string(text.substr(start, end - start));
}

bool isBlank(std::string_view text) {
    auto [start, end] = trimmedRange(text);
    return start == end;
}

// The search resumes behind the inserted text. Without that, turning "|" into a backslash and "|"
// would find its own output again and never end. `what` must not be empty.
std::string replaceAll(std::string text, std::string_view what, std::string_view with) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// "\r\n" counts as "\n"; a lone "\r" stays in its line. An empty text is one empty line.
Lines splitLines(std::string_view text) {
    const std::string unified = replaceAll(std::string(text), "\r\n", "\n");
    Lines lines;
    std::size_t start = 0;
    for (std::size_t at = unified.find('\n'); at != std::string::npos; at = unified.find('\n', start)) {
        lines.push_back(unified.substr(start, at - start));
        start = at + 1;
    }
    // The rest after the last break is a line too, even when empty: "a\n" gives "a" and "".
    lines.push_back(unified.substr(start));
    return lines;
}

std::string firstNonEmpty(std::initializer_list<std::string> candidates) {
    for (const auto& candidate : candidates)
        if (!isBlank(candidate)) return trimmed(candidate);
    return {};
}

// Bytes outside A to Z stay as they are, so multi-byte UTF-8 sequences survive.
std::string lowercasedAscii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return text;
}

// ---- inline content ----

std::string styledText(const std::string& text, const Json& styles) {
    if (text.empty()) return {};
    // Markers go around the trimmed core only, because Markdown does not take emphasis marks that
    // have whitespace on their inner side. A bold " hi " keeps both spaces outside the asterisks,
    // and a blank text gets no markers at all.
    auto [start, end] = trimmedRange(text);
    if (start == end) return text;
    const std::string leading = text.substr(0, start);
    const std::string trailing = text.substr(end);
    std::string core = text.substr(start, end - start);
    // Code wins over the other styles, whose markers would show up literally inside a code span. A
    // core holding a backtick is fenced by two backticks and a space on each side, so a single one
    // inside does not close the span.
    if (flag(styles, "code")) {
        core = core.find('`') != std::string::npos ? "`` " + core + " ``" : "`" + core + "`";
    } else {
        // Each style wraps the result of the one before, so bold is innermost and underline
        // outermost; bold with italic gives three asterisks on each side.
        if (flag(styles, "bold")) core = "**" + core + "**";
        if (flag(styles, "italic")) core = "*" + core + "*";
        if (flag(styles, "strike")) core = "~~" + core + "~~";
        if (flag(styles, "underline")) core = "<u>" + core + "</u>";
    }
    return leading + core + trailing;
}

// Declared ahead because inlineNode calls it for a link's content, while it calls inlineNode for
// each element.
std::string inlineText(const Json& content);

std::string inlineNode(const Json& node) {
    if (node.is_string()) return node.get<std::string>();
    if (!node.is_object()) return {};
    // A node without a readable type is treated as text.
    const Json* typeValue = member(node, "type");
    const std::string type = typeValue && typeValue->is_string() ? typeValue->get<std::string>() : "text";
    if (type == "text") return styledText(textMember(node, "text"), objectMember(node, "styles"));
    if (type == "link") {
        const std::string href = textMember(node, "href");
        const Json* content = member(node, "content");
        std::string label = content ? inlineText(*content) : std::string();
        // A link without a label shows its address; one without an address is reduced to its
        // label.
        if (label.empty()) label = href;
        return href.empty() ? label : "[" + label + "](" + href + ")";
    }
    // Any other inline type is shown by the first of these texts that is not blank, trimmed. If
    // there is none, the node leaves nothing behind.
    const Json& props = objectMember(node, "props");
    std::string shown = firstNonEmpty({textMember(props, "text"), textMember(props, "name"), textMember(props, "label"),
                                       textMember(props, "title"), textMember(node, "text")});
    // Matches the word anywhere in the type and in any ASCII letter case, such as "userMention".
    // The name "Ann" becomes "@Ann", while "@Ann" keeps its single sign.
    if (lowercasedAscii(type).find("mention") != std::string::npos && !shown.empty() && !shown.starts_with('@'))
        shown = "@" + shown;
    return shown;
}

std::string inlineText(const Json& content) {
    if (!content.is_array()) return {};
    std::string out;
    for (const auto& node : content) out += inlineNode(node);
    return out;
}

// Collects text without style markers or link addresses, for code blocks and for comparing the
// title. A node's own text comes first; only without one is its nested content read, which is how
// a link gives its label.
std::string plainText(const Json& content) {
    if (!content.is_array()) return {};
    std::string out;
    for (const auto& node : content) {
        if (node.is_string()) {
            out += node.get<std::string>();
        } else if (node.is_object()) {
            const Json* text = member(node, "text");
            if (text && text->is_string()) {
                out += text->get<std::string>();
            } else if (const Json* inner = member(node, "content")) {
                out += plainText(*inner);
            }
        }
    }
    return out;
}

std::string blockInlineText(const Json& block) {
    const Json* content = member(block, "content");
    return content ? inlineText(*content) : std::string();
}

// ---- blocks ----

const std::string_view listItemTypes[] = {"bulletListItem", "numberedListItem", "checkListItem", "toggleListItem"};

// renderBlocks uses this to decide on blank lines, so a type that renderBlock writes as a list
// item must be in the list as well.
bool isListItem(std::string_view type) {
    return std::find(std::begin(listItemTypes), std::end(listItemTypes), type) != std::end(listItemTypes);
}

std::int64_t headingLevel(const Json& props) {
    auto level = numberMember(props, "level");
    if (!level) return 1;
    // Clamped while still a double, then cut to a whole number: 0 gives 1, 2.7 gives 2 and 9 gives
    // 6. This keeps the count of "#" signs within the six levels Markdown has.
    return static_cast<std::int64_t>(std::clamp(*level, 1.0, 6.0));
}

// Elements that are not objects are dropped here, so they neither break a numbered run nor affect
// spacing later.
std::vector<const Json*> blockList(const Json* list) {
    std::vector<const Json*> blocks;
    if (!list || !list->is_array()) return blocks;
    for (const auto& element : *list)
        if (element.is_object()) blocks.push_back(&element);
    return blocks;
}

// Accepts both forms of a document: an array of blocks, or an object whose "content" is that
// array. A null pointer gives no blocks.
std::vector<const Json*> blocksFrom(const Json* content) {
    if (content && content->is_object()) return blockList(member(*content, "content"));
    return blockList(content);
}

Lines listItemLines(const std::string& marker, const std::string& text, const std::string& indent) {
    Lines lines;
    // Further lines of the item are padded by the marker's width to stay inside it: after "10. "
    // they start with four spaces. An empty text still gives one line with the marker.
    const std::string continuation(marker.size(), ' ');
    bool first = true;
    for (const auto& line : splitLines(text)) {
        lines.push_back(indent + (first ? marker : continuation) + line);
        first = false;
    }
    return lines;
}

std::string cellText(const Json& cell) {
    // A cell is either a "tableCell" object with its own content or a bare array of inline nodes.
    const bool tableCell = cell.is_object() && textMember(cell, "type") == "tableCell";
    std::string text = tableCell ? blockInlineText(cell) : inlineText(cell);
    // An unescaped "|" would start a new column and a line break would end the row, so neither may
    // reach the table as it is.
    text = replaceAll(std::move(text), "|", "\\|");
    return replaceAll(std::move(text), "\n", " ");
}

std::string tableRow(const std::vector<std::string>& cells, const std::string& indent) {
    std::string line = indent + "| ";
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) line += " | ";
        line += cells[i];
    }
    return line + " |";
}

Lines tableLines(const Json& block, const std::string& indent) {
    const Json* content = member(block, "content");
    const Json* rows = content ? member(*content, "rows") : nullptr;
    if (!rows || !rows->is_array()) return {indent + "<!-- table omitted -->"};
    std::vector<std::vector<std::string>> table;
    for (const auto& row : *rows) {
        const Json* cells = member(row, "cells");
        // A row without a cell array is skipped and does not count as an empty row.
        if (!cells || !cells->is_array()) continue;
        auto& texts = table.emplace_back();
        for (const auto& cell : *cells) texts.push_back(cellText(cell));
    }
    if (table.empty()) return {};
    // Rows are padded with empty cells to the widest one, so all have the same number of columns:
    // rows of 2 and 3 cells both become 3 wide, with three separator cells. The first row serves
    // as the header, which a Markdown table needs.
    std::size_t width = 0;
    for (const auto& row : table) width = std::max(width, row.size());
    for (auto& row : table) row.resize(width);
    Lines lines{tableRow(table.front(), indent)};
    std::string separator = indent + "|";
    for (std::size_t i = 0; i < width; ++i) separator += " --- |";
    lines.push_back(std::move(separator));
    for (std::size_t i = 1; i < table.size(); ++i) lines.push_back(tableRow(table[i], indent));
    return lines;
}

// A block's own lines, already indented, and the indent its children get on top of the block's. It
// is empty except for list items, so children of other blocks stand level with their parent.
struct RenderedBlock {
    Lines lines;
    std::string childIndent;
};

Lines paragraphLines(const std::string& text, const std::string& indent) {
    Lines lines;
    // A blank paragraph gives no lines, so renderBlocks adds no spacing for it either.
    if (isBlank(text)) return lines;
    for (const auto& line : splitLines(text)) lines.push_back(indent + line);
    return lines;
}

// `number` matters for numbered list items only. Types not handled by name end at the bottom,
// where their inline text is kept as a paragraph if there is any.
RenderedBlock renderBlock(const Json& block, const std::string& type, const std::string& indent, std::int64_t number) {
    const Json& props = objectMember(block, "props");
    if (type == "paragraph") return {paragraphLines(blockInlineText(block), indent), {}};
    if (type == "heading") {
        // A "#" heading ends at the line break, so breaks inside it become spaces.
        const std::string text = replaceAll(blockInlineText(block), "\n", " ");
        return {{indent + std::string(static_cast<std::size_t>(headingLevel(props)), '#') + " " + text}, {}};
    }
    if (type == "quote") {
        Lines lines;
        for (const auto& line : splitLines(blockInlineText(block))) lines.push_back(indent + "> " + line);
        return {lines, {}};
    }
    if (type == "bulletListItem" || type == "toggleListItem")
        return {listItemLines("- ", blockInlineText(block), indent), "  "};
    // The box is part of the item's text, not of its marker, so children are indented by 2, though
    // further lines of the text are padded by all 6 characters.
    if (type == "checkListItem")
        return {listItemLines(flag(props, "checked") ? "- [x] " : "- [ ] ", blockInlineText(block), indent), "  "};
    if (type == "numberedListItem") {
        const std::string marker = std::to_string(number) + ". ";
        // Children must line up with the text behind the marker, whose width grows with the
        // number: 3 for "9. ", 4 for "10. ".
        return {listItemLines(marker, blockInlineText(block), indent), std::string(marker.size(), ' ')};
    }
    if (type == "codeBlock") {
        std::string language = textMember(props, "language");
        const auto first = language.find_first_not_of(" \t");
        language = first == std::string::npos ? std::string() : language.substr(first, language.find_last_not_of(" \t") - first + 1);
        // "text" means no highlighting, so the fence is left without a language.
        if (language == "text") language.clear();
        Lines lines{indent + "```" + language};
        const Json* content = member(block, "content");
        // Read as plain text because style markers would become part of the code. Empty code still
        // gives one empty line between the fences.
        for (const auto& line : splitLines(content ? plainText(*content) : std::string())) lines.push_back(indent + line);
        lines.push_back(indent + "```");
        return {lines, {}};
    }
    if (type == "table") return {tableLines(block, indent), {}};
    if (type == "image") {
        const std::string label = firstNonEmpty({textMember(props, "caption"), textMember(props, "name")});
        const std::string url = textMember(props, "url");
        if (!url.empty()) return {{indent + "![" + label + "](" + url + ")"}, {}};
        return {{indent + (label.empty() ? "<!-- image omitted -->" : label)}, {}};
    }
    if (type == "video" || type == "audio" || type == "file") {
        const std::string caption = trimmed(textMember(props, "caption"));
        const std::string url = textMember(props, "url");
        // The label is the name, else the caption, else the address; with none of them the block
        // type stands in.
        std::string label = firstNonEmpty({textMember(props, "name"), caption, url});
        if (label.empty()) label = type;
        if (url.empty()) return {{indent + "<!-- " + type + " omitted: " + label + " -->"}, {}};
        Lines lines{indent + "[" + label + "](" + url + ")"};
        // The caption gets its own line only when it is not already the label: name "a.pdf" with
        // caption "Plan" gives two lines, the caption alone gives one.
        if (!isBlank(caption) && caption != label) lines.push_back(indent + "*" + caption + "*");
        return {lines, {}};
    }
    if (type == "divider" || type == "pageBreak") return {{indent + "---"}, {}};
    const std::string text = blockInlineText(block);
    if (!isBlank(text)) return {paragraphLines(text, indent), {}};
    return {{indent + "<!-- " + (type.empty() ? std::string("unknown") : type) + " block omitted -->"}, {}};
}

// Separates sibling blocks by one empty line, except two list items in a row, which stay tight.
// Numbering is local to each call, so a nested list counts on its own and does not disturb the
// list around it.
Lines renderBlocks(const std::vector<const Json*>& blocks, const std::string& indent) {
    Lines out;
    bool lastWasListItem = false;
    std::optional<std::int64_t> previousNumber;  // of the block just before, when it was numbered
    for (const Json* block : blocks) {
        const std::string type = textMember(*block, "type");
        std::int64_t number = 0;
        if (type == "numberedListItem") {
            // Only the first item of a run reads "start", and only from 2 up: a start of 5 gives
            // 5, 6, 7, whatever the later items say. The count stops at INT64_MAX because going
            // past it would overflow.
            if (previousNumber) {
                number = *previousNumber == INT64_MAX ? INT64_MAX : *previousNumber + 1;
            } else {
                const auto start = wholeMember(objectMember(*block, "props"), "start");
                number = start && *start >= 2 ? *start : 1;
            }
            previousNumber = number;
        } else {
            // Any other block ends the run, even a blank paragraph that writes nothing; the next
            // numbered item begins anew.
            previousNumber.reset();
        }
        RenderedBlock rendered = renderBlock(*block, type, indent, number);
        Lines lines = std::move(rendered.lines);
        Lines children = renderBlocks(blockList(member(*block, "children")), indent + rendered.childIndent);
        if (!children.empty()) {
            // Children of a list item follow directly to stay in the list; those of other blocks
            // are set apart by an empty line.
            if (!isListItem(type) && !lines.empty()) lines.emplace_back();
            lines.insert(lines.end(), children.begin(), children.end());
        }
        // Leaves lastWasListItem alone, so list items on both sides of a blank paragraph are still
        // joined without an empty line.
        if (lines.empty()) continue;
        if (!out.empty() && !(isListItem(type) && lastWasListItem)) out.emplace_back();
        out.insert(out.end(), lines.begin(), lines.end());
        lastWasListItem = isListItem(type);
    }
    return out;
}

// Looks at the first block only, and only when it is a level 1 heading; a heading without a level
// counts as one. `title` must already be trimmed, as only the heading's text is trimmed here.
// Letter case matters.
bool titleRepeatsHeading(const std::string& title, const std::vector<const Json*>& blocks) {
    if (blocks.empty()) return false;
    const Json& first = *blocks.front();
    if (textMember(first, "type") != "heading" || headingLevel(objectMember(first, "props")) != 1) return false;
    const Json* content = member(first, "content");
    // Canonically equivalent texts are the same title, however each was composed.
    return OrvText::nfc(trimmed(content ? plainText(*content) : std::string())) == OrvText::nfc(title);
}

}  // namespace

std::string BlockNoteMarkdown::render(std::string_view title, const nlohmann::json* content) {
    const auto blocks = blocksFrom(content);
    const std::string heading = trimmed(title);
    Lines lines;
    // Left out when the document opens with the same heading, which would otherwise appear twice.
    if (!heading.empty() && !titleRepeatsHeading(heading, blocks)) lines.push_back("# " + heading);
    Lines body = renderBlocks(blocks, "");
    if (!body.empty() && !lines.empty()) lines.emplace_back();
    lines.insert(lines.end(), body.begin(), body.end());
    std::string out;
    for (const auto& line : lines) {
        out += line;
        out += '\n';
    }
    // Every line ends in a line break, and a document without title and content is a single line
    // break, so the result is never empty.
    return out.empty() ? "\n" : out;
}

// The 64-bit FNV-1a hash: each byte is mixed in by XOR before the multiplication, which wraps by
// design on an unsigned type. Equal bytes give equal revisions, but different bytes can collide.
std::int64_t BlockNoteMarkdown::revision(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const unsigned char byte : bytes) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    // Clearing the top bit keeps the result at 0 or above as a signed number; two hashes that
    // differ only in that bit become the same revision.
    return static_cast<std::int64_t>(hash & 0x7fff'ffff'ffff'ffffULL);
}
