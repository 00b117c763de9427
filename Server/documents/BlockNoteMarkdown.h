// Renders a service document (a title and its BlockNote block JSON) as the Markdown text Finder
// shows in its ".md" file, and gives the 63-bit revision of a text's bytes. One-way and pure: no
// state, no locks, no failures. Markdown coming back from Finder is never parsed here.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

class BlockNoteMarkdown {
public:
    // The Markdown of a document: a "# title" line (unless the first block is a level-1 heading
    // with the same text), an empty line, then the blocks; always ends with "\n". `content` is
    // the block array, or an object whose "content" is the block array; null for none.
    static std::string render(std::string_view title, const nlohmann::json* content);

    // 64-bit FNV-1a of `bytes` with the top bit cleared: the same bytes always give the same
    // non-negative number.
    static std::int64_t revision(std::string_view bytes);
};
