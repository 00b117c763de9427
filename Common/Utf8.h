// The UTF-8 rule of the JSON codec, in a light header for texts checked outside it (request
// arguments, names): overlong forms, surrogates and values past U+10FFFF are not UTF-8.
#pragma once

#include <string_view>

namespace json {

// True when `text` is well-formed UTF-8.
bool isValidUtf8(std::string_view text);

}  // namespace json
