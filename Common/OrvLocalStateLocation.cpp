/*
 * Resolves both sides to absolute, link-free paths before comparing them by component, so that
 * /opt/app does not count as containing /opt/app-data.
 */
#include "Common/OrvLocalStateLocation.h"

#include <system_error>

namespace {

std::filesystem::path resolved(const std::filesystem::path& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) absolute = path;
    auto canonical = std::filesystem::weakly_canonical(absolute, ec);
    // When canonicalising fails, the absolute form is still compared by its text instead of the
    // root being dropped.
    return (ec ? absolute : canonical).lexically_normal();
}

// Whether `path` is `folder` or lies below it; a trailing "/" of either counts for nothing.
bool within(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto p = path.begin();
    for (const auto& part : folder) {
        if (part.empty()) continue;
        while (p != path.end() && p->empty()) ++p;
        if (p == path.end() || *p != part) return false;
        ++p;
    }
    return true;
}

}  // namespace

std::vector<std::filesystem::path> OrvLocalStateLocation::insideBundle(const std::filesystem::path& bundle,
                                                                     const std::vector<std::filesystem::path>& roots) {
    const auto folder = resolved(bundle);
    std::vector<std::filesystem::path> inside;
    // The root is returned as the caller gave it; the resolved form serves only the comparison.
    for (const auto& root : roots)
        if (!root.empty() && within(resolved(root), folder)) inside.push_back(root);
    return inside;
}
