// Account secrets and token check numbers of the item database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace itemstore {

// A new account secret: the last group of a fresh random UUID, 12 upper-case hexadecimal digits.
std::string makeAccountSecret();

// A token check number drawn uniformly from 0 to 2^63 - 1 from the system's random source.
std::int64_t randomTokenCheckNumber();

}  // namespace itemstore
