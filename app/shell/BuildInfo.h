// The build record made by CMake: the project's version and the build named by ORVALE_BUILD at
// configure time ("unknown" when it was not set).
#pragma once

#include <string_view>

namespace buildinfo {

std::string_view version();
std::string_view build();

}  // namespace buildinfo
