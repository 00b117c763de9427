// The MCP tool client of the test space. For now only the user-content fence that names from the
// service may be wrapped in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

class OrvClient {
public:
    // The content of `text` when the whole text is exactly one user-content fence:
    // <orvale_user_content type="t">content</orvale_user_content>, the type one or more of "_" and
    // "a" to "z", and no other opening or closing fence tag (in any letter case) in the content.
    // Ill-formed UTF-8 in the content comes out as U+FFFD. Otherwise none.
    static std::optional<std::string> fencedContent(std::string_view text);
    // The fenced content, or `text` unchanged when it is not one fence.
    static std::string unwrap(std::string_view text);
    // True when `text` holds an opening or a closing fence tag, in any letter case.
    static bool mentionsFence(std::string_view text);
};
