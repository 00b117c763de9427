/*
 * Turns bytes into base64 text and back through one shared encoder and one shared decoder; the
 * public functions only pick the alphabet or the output type. The encoder packs three bytes into a
 * 24-bit number and cuts it into four 6-bit digits. The decoder splits off trailing padding,
 * checks the length, then shifts each character's six bits into an accumulator and releases a byte
 * whenever eight are pending.
 */
#include "platform/Base64.h"

namespace platform {
namespace {

constexpr std::string_view standardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view urlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encoded(const unsigned char* bytes, std::size_t size, Base64Alphabet alphabet) {
    const std::string_view digits = alphabet == Base64Alphabet::standard ? standardAlphabet : urlAlphabet;
    const bool padded = alphabet == Base64Alphabet::standard;
    std::string out;
    // Exact for padded text, an upper bound without padding: 4 bytes reserve 8 characters, of
    // which base64url fills 6.
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < size; i += 3) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += digits[(n >> 18) & 63];
        out += digits[(n >> 12) & 63];
        out += digits[(n >> 6) & 63];
        out += digits[n & 63];
    }
    const std::size_t rest = size - i;
    if (rest == 0) return out;
    // Missing bytes count as zero bits. A lone 0xFF gives 0xFF0000, hence digits 63 and 48: "/w=="
    // in the standard alphabet, "_w" in base64url.
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    if (rest == 2) out += digits[(n >> 6) & 63];
    if (padded) out.append(3 - rest, '=');
    return out;
}

int digitValue(char c, Base64Alphabet alphabet) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (alphabet == Base64Alphabet::standard ? '+' : '-')) return 62;
    if (c == (alphabet == Base64Alphabet::standard ? '/' : '_')) return 63;
    return -1;
}

template <class Out>
std::optional<Out> decoded(std::string_view text, const Base64Rules& rules) {
    // Only the trailing run is counted; an earlier "=" stays in the body, where digitValue()
    // answers -1 for it.
    std::size_t padding = 0;
    while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    if (padding > 2) return std::nullopt;
    const std::string_view body = text.substr(0, text.size() - padding);
    const std::size_t tail = body.size() % 4;  // characters of the last, short group
    if (tail == 1) return std::nullopt;
    // A tail of 2 needs two "=" and a tail of 3 needs one; the outer % 4 turns 4 into 0 for a full
    // last group.
    if (rules.padding == Base64Rules::Padding::required && padding != (4 - tail) % 4) return std::nullopt;

    Out out;
    out.reserve(body.size() / 4 * 3 + 2);
    std::uint32_t accumulated = 0;
    int bits = 0;
    // Kept past the loop for the canonical check: "/x==" ends in 49 (binary 110001) with 4 bits
    // left over, whose low 1 makes it fail, while "/w==" ends in 48 and passes.
    int last = 0;
    for (char c : body) {
        last = digitValue(c, rules.alphabet);
        if (last < 0) return std::nullopt;
        // At most 12 bits are ever pending, so the mask drops only bits already written out.
        accumulated = ((accumulated << 6) | static_cast<std::uint32_t>(last)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<typename Out::value_type>((accumulated >> bits) & 0xFF));
        }
    }
    // What is left of the last character are the bits no byte uses: 4 after two characters of a
    // group, 2 after three.
    if (rules.canonical && tail != 0 && (last & ((1 << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace

std::string base64Encoded(std::string_view bytes) {
    return encoded(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), Base64Alphabet::standard);
}
std::string base64Encoded(std::span<const std::uint8_t> bytes) {
    return encoded(bytes.data(), bytes.size(), Base64Alphabet::standard);
}
std::string base64URLEncoded(std::string_view bytes) {
    return encoded(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), Base64Alphabet::url);
}
std::string base64URLEncoded(std::span<const std::uint8_t> bytes) {
    return encoded(bytes.data(), bytes.size(), Base64Alphabet::url);
}

std::optional<std::string> base64Decoded(std::string_view text, const Base64Rules& rules) {
    return decoded<std::string>(text, rules);
}
std::optional<std::vector<std::uint8_t>> base64DecodedBytes(std::string_view text, const Base64Rules& rules) {
    return decoded<std::vector<std::uint8_t>>(text, rules);
}

}  // namespace platform
