/*
 * Helpers for the platform tests: a path's permission bits and a shared deadline.
 */
#pragma once

#include "tests/support/TestFolder.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace platform::testing {

using testsupport::TestFolder;

inline unsigned modeOf(const std::filesystem::path& path) {
    struct stat st {};
    // 0xFFFF exceeds the 07777 mask, so failure matches no real mode.
    if (::stat(path.c_str(), &st) != 0) return 0xFFFF;
    return st.st_mode & 07777;
}

inline constexpr auto kDeadline = std::chrono::seconds(20);

}  // namespace platform::testing
