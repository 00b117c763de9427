// ASCII text helpers for protocol texts (identifiers, URL schemes and hosts, header names and
// values, hexadecimal digits): A-Z fold to a-z and nothing else changes, whatever the process's
// locale; white space is the ASCII kind only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

inline char asciiLowercased(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = asciiLowercased(c);
    return out;
}

inline std::string asciiUppercased(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Whether every byte of `text` is ASCII (below 0x80).
inline bool isAscii(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

inline bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLowercased(a[i]) != asciiLowercased(b[i])) return false;
    return true;
}

// `text` without the spaces, tabs and line breaks around it.
inline std::string_view asciiTrimmed(std::string_view text) {
    constexpr std::string_view space = " \t\r\n";
    const auto begin = text.find_first_not_of(space);
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

enum class HexDigits { lower, upper };

// Two hexadecimal digits for each byte of `bytes`, in order.
inline std::string hexEncoded(std::string_view bytes, HexDigits digits = HexDigits::lower) {
    const char* alphabet = digits == HexDigits::lower ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out += alphabet[byte >> 4];
        out += alphabet[byte & 0x0F];
    }
    return out;
}

inline std::string hexEncoded(const unsigned char* bytes, std::size_t count, HexDigits digits = HexDigits::lower) {
    return hexEncoded(std::string_view(reinterpret_cast<const char*>(bytes), count), digits);
}

}  // namespace platform
