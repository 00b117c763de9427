// Account secrets and token check numbers of the item database, and the comparison of a presented
// secret with the stored one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace itemstore {

// A new account secret: the last group of a fresh random UUID, 12 upper-case hexadecimal digits.
std::string makeAccountSecret();

// A token check number drawn uniformly from 0 to 2^63 - 1 from the system's random source.
std::int64_t randomTokenCheckNumber();

// Compares a presented secret with the stored one in time that does not depend on where they
// differ. Texts of different lengths are unequal.
bool constantTimeEquals(std::string_view presented, std::string_view stored);

}  // namespace itemstore
