#include "Server/store/Secrets.h"

#include <openssl/crypto.h>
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
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(12);
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

std::int64_t randomTokenCheckNumber() {
    const auto bytes = randomBytes<8>();
    std::uint64_t value = 0;
    for (unsigned char b : bytes) value = (value << 8) | b;
    return static_cast<std::int64_t>(value & 0x7FFF'FFFF'FFFF'FFFFULL);
}

bool constantTimeEquals(std::string_view presented, std::string_view stored) {
    // The length is not secret (every secret has 12 characters); the contents are.
    if (presented.size() != stored.size()) return false;
    if (stored.empty()) return true;
    return CRYPTO_memcmp(presented.data(), stored.data(), stored.size()) == 0;
}

}  // namespace itemstore
