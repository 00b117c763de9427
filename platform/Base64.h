// Base64 and base64url: one encoder and one decoder. Encoding has one form per alphabet (standard
// with "=" padding, base64url without); what a decoder accepts is the caller's choice, since the
// texts it reads come from peers that differ in how they pad and how canonical they are.
//
// This is a leaf: it depends on nothing but the standard library, so that every layer (the Common
// records, the platform layers, the engine, the emulator and the tests) shares the one codec.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class Base64Alphabet {
    standard,  // "+" and "/" for 62 and 63
    url,       // "-" and "_" for 62 and 63
};

// What a decoder accepts besides the alphabet's characters.
struct Base64Rules {
    enum class Padding {
        required,  // "=" padding to a multiple of four characters, exactly as needed
        optional,  // up to two trailing "=", whatever their number ought to be; none needed
    };
    Base64Alphabet alphabet = Base64Alphabet::standard;
    Padding padding = Padding::required;
    // The unused low bits of the last character must be zero, so that each byte string has one text.
    bool canonical = true;
};

// Standard alphabet, padded.
std::string base64Encoded(std::string_view bytes);
std::string base64Encoded(std::span<const std::uint8_t> bytes);
// base64url, without padding.
std::string base64URLEncoded(std::string_view bytes);
std::string base64URLEncoded(std::span<const std::uint8_t> bytes);

// The bytes of `text`, or nothing when `text` breaks `rules`: a character outside the alphabet
// (white space included), "=" anywhere but at the end, more than two "=", a length no byte string
// encodes to, and whatever `rules` further refuse.
std::optional<std::string> base64Decoded(std::string_view text, const Base64Rules& rules);
std::optional<std::vector<std::uint8_t>> base64DecodedBytes(std::string_view text, const Base64Rules& rules);

}  // namespace platform
