// The bytes of a generated object: byte i depends on the seed and i alone, so the emulator stores
// a large file as its size and seed and makes any range of it when it is read, and a test makes
// the same bytes to compare with what it received.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace emulator {

inline std::uint64_t generatedWord(std::uint64_t seed, std::uint64_t index) {
    // splitmix64 of the seed and the word's index.
    std::uint64_t z = seed + (index + 1) * 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// `length` bytes from `offset` of the object generated from `seed`.
inline std::string generatedBytes(std::uint64_t seed, std::uint64_t offset, std::size_t length) {
    std::string out(length, '\0');
    for (std::size_t i = 0; i < length;) {
        const std::uint64_t at = offset + i;
        const std::uint64_t word = generatedWord(seed, at / 8);
        for (unsigned shift = static_cast<unsigned>(at % 8); shift < 8 && i < length; ++shift, ++i)
            out[i] = static_cast<char>((word >> (8 * shift)) & 0xff);
    }
    return out;
}

}  // namespace emulator
