/*
 * Derives the paths of a domain's snapshot and rank-floor files and holds the process-wide factory
 * function. The factory sits in a function-local static behind one mutex. Readers get a copy, so
 * they can call it without holding the lock.
 */
#include "Server/backends/OrvTreeBuilder.h"

#include "Server/backends/BackendEnvironment.h"
#include "platform/AsciiText.h"

#include <mutex>

namespace {

constexpr std::string_view snapshotPrefix = "orv-snapshot-";
constexpr std::string_view rankFloorPrefix = "orv-rank-floor-";

std::mutex& factoryMutex() {
    static std::mutex mutex;
    return mutex;
}

OrvTreeBuilderFactory::Function& factoryFunction() {  // guarded by factoryMutex()
    static OrvTreeBuilderFactory::Function function;
    return function;
}

}  // namespace

std::optional<std::filesystem::path> OrvTreeBuilder::snapshotFileURL(
    const std::optional<std::filesystem::path>& container, const std::string& domainIdentifier) {
    if (!container) return std::nullopt;
    return *container / (std::string(snapshotPrefix) + platform::asciiLowercased(domainIdentifier) + ".json");
}

std::filesystem::path OrvTreeBuilder::rankFloorURL(const std::filesystem::path& snapshotFile) {
    const std::string name = snapshotFile.filename().string();
    // "orv-snapshot-ab.json" leaves "ab.json" after the cut and becomes "orv-rank-floor-ab.json"
    // in the same folder; "x.json" becomes "x.json.rank-floor".
    if (name.starts_with(snapshotPrefix))
        return snapshotFile.parent_path() / (std::string(rankFloorPrefix) + name.substr(snapshotPrefix.size()));
    return snapshotFile.parent_path() / (name + ".rank-floor");
}

void OrvTreeBuilderFactory::set(Function factory) {
    std::lock_guard lock(factoryMutex());
    factoryFunction() = std::move(factory);
}

OrvTreeBuilderFactory::Function OrvTreeBuilderFactory::get() {
    std::lock_guard lock(factoryMutex());
    return factoryFunction();
}
