// ASCII letter case for protocol texts (URL schemes and hosts, header names): A-Z fold to a-z and
// nothing else changes, whatever the process's locale.
#pragma once

#include <string>
#include <string_view>

namespace platform {

inline std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace platform
