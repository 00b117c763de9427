/*
 * Chooses the container folder from a small map of environment variables, then makes sure that
 * folder exists with mode 0700. path() runs the steps in order: gather the variables, choose,
 * create. The choice reads the map and, for a relative override, the current directory, so it can
 * be tried with made-up variables.
 */
#include "platform/Container.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace platform::Container {

namespace {

// An empty value counts as unset. The result points into the map and is good only as long as the
// map is.
const std::string* lookup(const Environment& environment, const char* name) {
    auto it = environment.find(name);
    if (it == environment.end() || it->second.empty()) return nullptr;
    return &it->second;
}

}  // namespace

std::filesystem::path resolve(const Environment& environment) {
    if (const auto* container = lookup(environment, variable)) {
        // A relative override is taken from the current directory: "box/../data" in /srv gives
        // /srv/data.
        return std::filesystem::absolute(*container).lexically_normal();
    }
    if (const auto* dataHome = lookup(environment, "XDG_DATA_HOME")) {
        // Relative values are invalid and to be ignored.
        if (std::filesystem::path(*dataHome).is_absolute()) {
            return (std::filesystem::path(*dataHome) / folderName).lexically_normal();
        }
    }
    if (const auto* home = lookup(environment, "HOME")) {
        return (std::filesystem::path(*home) / ".local" / "share" / folderName).lexically_normal();
    }
    throw std::runtime_error("cannot find the container folder: neither ORVALE_CONTAINER, XDG_DATA_HOME nor HOME is set");
}

Environment processEnvironment() {
    Environment environment;
    for (const char* name : {variable, "XDG_DATA_HOME", "HOME"}) {
        if (const char* value = std::getenv(name)) environment[name] = value;
    }
    if (!environment.contains("HOME")) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        std::vector<char> buffer(16384);
        // The call also returns 0 when the user has no entry, so `found` is tested too. pw_dir
        // points into `buffer` and must be copied before that goes.
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
            environment["HOME"] = found->pw_dir;
        }
    }
    return environment;
}

void ensureFolder(const std::filesystem::path& folder) {
    const auto target = std::filesystem::absolute(folder).lexically_normal();
    // Create from the outermost missing folder inwards.
    std::vector<std::filesystem::path> missing;
    // With only /a present, /a/b/c gathers /a/b/c and then /a/b; the loop below makes them in
    // reverse.
    for (auto p = target; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) break;
        if (errno != ENOENT) throw std::system_error(errno, std::generic_category(), "cannot examine " + p.string());
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST means another process made the folder since the walk.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
            throw std::system_error(errno, std::generic_category(), "cannot create folder " + it->string());
        }
        ::chmod(it->c_str(), 0700);  // the umask may have taken bits away
    }
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot examine " + target.string());
    }
    if (!S_ISDIR(st.st_mode)) throw std::runtime_error("the container path " + target.string() + " is not a folder");
    // Another user's folder keeps its mode, as only its owner or a privileged process may change
    // it.
    if ((st.st_mode & 07777) != 0700 && st.st_uid == ::getuid()) {
        if (::chmod(target.c_str(), 0700) != 0) {
            throw std::system_error(errno, std::generic_category(), "cannot set the mode of " + target.string());
        }
    }
}

std::filesystem::path path() {
    auto folder = resolve(processEnvironment());
    ensureFolder(folder);
    return folder;
}

}  // namespace platform::Container
