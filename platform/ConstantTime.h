// Comparison of secrets (keys, tokens, signatures) that does not tell, through its timing, how
// much of a presented value matched.
#pragma once

#include <string_view>

namespace platform {

// Whether `presented` equals `expected`, exactly. The time taken depends on the lengths only, never
// on where the texts differ; texts of different lengths are unequal.
bool constantTimeEquals(std::string_view presented, std::string_view expected);

}  // namespace platform
