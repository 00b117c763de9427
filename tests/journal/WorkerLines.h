// The crash tests' workers report on standard output one line at a time, straight to the
// descriptor (no buffering), so a parent that kills the process has read every line written before.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace journal_testing {

inline void say(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
        if (n <= 0) std::_Exit(3);
        written += static_cast<std::size_t>(n);
    }
}

}  // namespace journal_testing
