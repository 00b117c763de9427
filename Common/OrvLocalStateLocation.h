// Where local state lies with respect to the application's own folder ("bundle"): an update
// replaces that folder whole, so state kept inside it would be lost.
#pragma once

#include <filesystem>
#include <vector>

struct OrvLocalStateLocation {
    // The roots that lie inside `bundle` (or are it), in the given order. Paths are compared whole
    // component by component, after resolving the links and "." and ".." of the part that exists.
    static std::vector<std::filesystem::path> insideBundle(const std::filesystem::path& bundle,
                                                           const std::vector<std::filesystem::path>& roots);
};
