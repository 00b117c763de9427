// Benchmarks that talk to the test desktop (tests/app/desktop): when it does not answer on this
// process's session bus, the program runs itself again under with-desktop-session, on a private
// bus of its own with the desktop's services (and an Xvfb display when asked).
#pragma once

#include "tests/app/support/DesktopProbe.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace benchdesktop {

// Returns when the desktop answers; otherwise execs the launcher (`launcher`, with "--xvfb" when
// `display`) with the program's arguments and returns only when that fails, with the exit code.
inline int ensureDesktop(int argc, char** argv, const char* launcher, bool display, const char* program) {
    if (apptest::DesktopProbe(apptest::DesktopProbe::Wait::blocked).available()) return 0;
    if (std::getenv("ORVALE_BENCH_IN_DESKTOP")) {
        std::fprintf(stderr, "%s: the test desktop did not answer\n", program);
        return 1;
    }
    ::setenv("ORVALE_BENCH_IN_DESKTOP", "1", 1);
    std::vector<char*> again{const_cast<char*>(launcher)};
    if (display) again.push_back(const_cast<char*>("--xvfb"));
    for (int i = 0; i < argc; ++i) again.push_back(argv[i]);
    again.push_back(nullptr);
    ::execv(launcher, again.data());
    std::perror((std::string(program) + ": cannot run the desktop launcher").c_str());
    return 1;
}

}  // namespace benchdesktop
