// ASCII text helpers for identifiers (UUID texts, domain identifiers, header names): letter case
// folds for A-Z only, so no locale changes what matches.
#pragma once

#include <string>
#include <string_view>

namespace asciitext {

std::string lowercased(std::string_view text);
bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace asciitext
