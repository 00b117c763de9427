#include "Server/mounts/OrvMounts.h"

#include "Server/journal/OrvUUID.h"
#include "Server/tree/OrvSource.h"

#include "platform/SharedDefaults.h"

#include <map>
#include <mutex>

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<OrvSource>> sources;  // guarded by mutex
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

std::string OrvMounts::disabledProjectsKey(std::string_view space) {
    return "orv.disabledProjects." + asciiLowercased(space);
}

std::vector<std::pair<std::string, std::string>> OrvMounts::mountedSpaces(const platform::SharedDefaults& defaults) {
    std::vector<std::pair<std::string, std::string>> spaces;
    const auto value = defaults.jsonValue(spacesKey);
    if (!value || !value->is_array()) return spaces;
    for (const auto& element : *value) {
        if (!element.is_object()) return {};
        for (const auto& [key, field] : element.items())
            if (!field.is_string()) return {};
    }
    for (const auto& element : *value) {
        auto id = element.find("id");
        auto name = element.find("name");
        if (id == element.end() || name == element.end()) continue;
        spaces.emplace_back(id->get<std::string>(), name->get<std::string>());
    }
    return spaces;
}

bool OrvMounts::keepsDownloaded(const platform::SharedDefaults& defaults, std::string_view space) {
    const auto listed = defaults.stringListValue(keepDownloadedSpacesKey);
    if (!listed) return false;
    const std::string wanted = asciiLowercased(space);
    for (const auto& id : *listed)
        if (asciiLowercased(id) == wanted) return true;
    return false;
}

bool OrvMounts::isOn(const platform::SharedDefaults& defaults, std::string_view key) {
    return defaults.boolValue(key).value_or(false);
}

std::string OrvMounts::documentEditingKey(std::string_view account, std::string_view space) {
    return "orv.documentEditing." + asciiLowercased(account) + "." + asciiLowercased(space);
}

bool OrvMounts::documentEditingEnabled(const platform::SharedDefaults& defaults,
                                       const std::optional<std::string>& signedInUser, std::string_view space) {
    if (!signedInUser || !OrvUUID::parse(*signedInUser) || !OrvUUID::parse(space)) return false;
    return isOn(defaults, documentEditingKey(*signedInUser, space));
}

void OrvMounts::registerSource(const std::shared_ptr<OrvSource>& source) {
    auto& live = registry();
    std::lock_guard guard(live.mutex);
    live.sources.insert_or_assign(asciiLowercased(source->domainIdentifier), source);
}

std::vector<std::shared_ptr<OrvSource>> OrvMounts::liveSources() {
    auto& live = registry();
    std::lock_guard guard(live.mutex);
    std::vector<std::shared_ptr<OrvSource>> sources;
    for (auto it = live.sources.begin(); it != live.sources.end();) {
        if (auto source = it->second.lock()) {
            sources.push_back(std::move(source));
            ++it;
        } else {
            it = live.sources.erase(it);
        }
    }
    return sources;
}
