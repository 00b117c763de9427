// Linked into every test binary that needs the private keyring of with-private-keyring: started
// without the launcher (a binary run by hand, not by ctest), the process runs itself again under
// it, so a keychain test never reaches the user's own keyring.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef ORVALE_KEYRING_LAUNCHER
#error "ORVALE_KEYRING_LAUNCHER comes from the build (tests/session/CMakeLists.txt)"
#endif

namespace {

// Runs before main.
[[maybe_unused]] const bool inPrivateKeyring = [] {
    if (std::getenv("ORVALE_TEST_KEYRING_PASSWORD")) return true;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> words;
    for (std::size_t start = 0; start < all.size();) {
        const std::size_t end = all.find('\0', start);
        words.push_back(all.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::vector<char*> argv{const_cast<char*>(ORVALE_KEYRING_LAUNCHER), const_cast<char*>("/proc/self/exe")};
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        self[length] = '\0';
        argv[1] = self;
    }
    for (std::size_t i = 1; i < words.size(); ++i) argv.push_back(words[i].data());
    argv.push_back(nullptr);
    ::execv(ORVALE_KEYRING_LAUNCHER, argv.data());
    std::fprintf(stderr, "cannot run %s: %s\n", ORVALE_KEYRING_LAUNCHER, std::strerror(errno));
    std::_Exit(1);
}();

}  // namespace
