// The user-content fence of MCP replies: texts that users wrote (titles, names) may arrive wrapped
// as <orvale_user_content type="...">...</orvale_user_content>.

#include "Server/session/OrvClient.h"
#include "platform/AsciiText.h"

#include <algorithm>

namespace {

constexpr std::string_view openingPrefix = "<orvale_user_content type=\"";
constexpr std::string_view closingTag = "</orvale_user_content>";
// These two names stop before the attribute and the closing bracket, so a tag with other
// attributes, other spacing or no end still counts as a mention. The prefix and closing tag above
// are compared exactly, letter case included.
constexpr std::string_view openingName = "<orvale_user_content";
constexpr std::string_view closingName = "</orvale_user_content";

bool containsIgnoringCase(std::string_view text, std::string_view needle) {
    auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char a, char b) {
        return platform::asciiLowercased(a) == platform::asciiLowercased(b);
    });
    return it != text.end();
}

// `bytes` as UTF-8, every ill-formed sequence replaced by U+FFFD.
std::string repairedUtf8(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        // These bounds apply to the second byte only. The leads E0, ED, F0 and F4 narrow them to
        // shut out overlong forms, surrogates and code points above U+10FFFF; later bytes may be
        // anything from 80 to BF.
        unsigned char low = 0x80, high = 0xBF;
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            // The bytes 80 to C1 and F5 to FF cannot start a sequence, so each one gets its own
            // replacement.
            out += replacement;
            ++i;
            continue;
        }
        // The longest well-formed start of the sequence is replaced by one U+FFFD.
        std::size_t taken = 1;
        bool complete = true;
        for (; taken < length; ++taken) {
            if (i + taken >= bytes.size()) {
                complete = false;
                break;
            }
            const auto next = static_cast<unsigned char>(bytes[i + taken]);
            const unsigned char lo = taken == 1 ? low : 0x80, hi = taken == 1 ? high : 0xBF;
            if (next < lo || next > hi) {
                complete = false;
                break;
            }
        }
        if (complete) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out += replacement;
            // The byte that broke the sequence is not consumed but read again as a lead: E2 82 41
            // gives one U+FFFD and then "A". Since `taken` is at least 1, the loop moves on even
            // when the second byte is already wrong.
            i += taken;
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> OrvClient::fencedContent(std::string_view text) {
    // The 3 stands for a type of one letter and the two characters that end the opening tag.
    // Checking the length first keeps the prefix and the closing tag from overlapping, so the
    // subtraction below cannot wrap around.
    if (text.size() < openingPrefix.size() + 3 + closingTag.size()) return std::nullopt;
    if (!text.starts_with(openingPrefix) || !text.ends_with(closingTag)) return std::nullopt;
    const std::string_view inner = text.substr(openingPrefix.size(), text.size() - openingPrefix.size() - closingTag.size());
    std::size_t typeLength = 0;
    while (typeLength < inner.size() && (inner[typeLength] == '_' || (inner[typeLength] >= 'a' && inner[typeLength] <= 'z')))
        ++typeLength;
    if (typeLength == 0 || inner.substr(typeLength, 2) != "\">") return std::nullopt;
    const std::string_view content = inner.substr(typeLength + 2);
    // Two fences side by side also begin and end with the right tags. The tags between them fall
    // into `content`, so such a text is refused here rather than unwrapped into something that
    // still holds markup.
    if (mentionsFence(content)) return std::nullopt;
    return repairedUtf8(content);
}

std::string OrvClient::unwrap(std::string_view text) {
    auto content = fencedContent(text);
    return content ? std::move(*content) : std::string(text);
}

bool OrvClient::mentionsFence(std::string_view text) {
    return containsIgnoringCase(text, openingName) || containsIgnoringCase(text, closingName);
}
