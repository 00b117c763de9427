// Texts the session clients make from the service's replies for their error messages.
#pragma once

#include "Common/Json.h"

#include <string>
#include <string_view>

namespace replytext {

// The object's member names sorted ascending, as ["a", "b"]; [] for anything but an object.
std::string sortedKeyList(const json::Json& object);
// The first `count` bytes read as UTF-8; empty when they are not valid UTF-8.
std::string utf8Prefix(std::string_view bytes, std::size_t count);

}  // namespace replytext
