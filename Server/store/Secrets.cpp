/*
 * Draws account secrets and token check numbers from OpenSSL's random generator; both go through
 * randomBytes, which throws when the generator reports failure instead of handing back its
 * zero-filled buffer.
 */
#include "Server/store/Secrets.h"

#include "platform/AsciiText.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace itemstore {

namespace {

template <std::size_t N>
std::array<unsigned char, N> randomBytes() {
    std::array<unsigned char, N> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(N)) != 1)
        throw std::runtime_error("the system's random source failed");
    return bytes;
}

}  // namespace

std::string makeAccountSecret() {
    // A version-4 UUID's last group (node) is 48 random bits.
    const auto bytes = randomBytes<6>();
    return platform::hexEncoded(bytes.data(), bytes.size(), platform::HexDigits::upper);
}

std::int64_t randomTokenCheckNumber() {
    const auto bytes = randomBytes<8>();
    std::uint64_t value = 0;
    for (unsigned char b : bytes) value = (value << 8) | b;
    // Clearing the top bit keeps the result non-negative, and each remaining value stays equally
    // likely because exactly two 64-bit inputs lead to it.
    return static_cast<std::int64_t>(value & 0x7FFF'FFFF'FFFF'FFFFULL);
}

}  // namespace itemstore
