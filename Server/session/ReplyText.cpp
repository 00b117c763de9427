/*
 * Helpers that turn parts of a reply into short, predictable text.
 */
#include "Server/session/ReplyText.h"

#include <algorithm>
#include <vector>

namespace replytext {

// Sorting makes the text independent of key order: keys b and a give ["a", "b"]. A non-object
// gives [].
std::string sortedKeyList(const json::Json& object) {
    std::vector<std::string> keys;
    if (object.is_object())
        for (const auto& item : object.items()) keys.push_back(item.key());
    std::sort(keys.begin(), keys.end());
    std::string out = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ", \"" : "\"") + keys[i] + "\"";
    return out + "]";
}

std::string utf8Prefix(std::string_view bytes, std::size_t count) {
    std::string prefix(bytes.substr(0, count));
    // A cut inside a multi-byte character yields empty text.
    return json::isValidUtf8(prefix) ? prefix : std::string();
}

}  // namespace replytext
