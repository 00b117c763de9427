/*
 * Maps a four-string JSON record to and from a struct and tells whether a domain identifier names
 * the space in it. `isOrvDomain` goes through `load`, which goes through `decode`. A missing
 * container, an unreadable file and a failed decode all end as the same empty result.
 */
#include "Server/backends/OrvSpikeConfig.h"

#include "Server/backends/BackendEnvironment.h"
#include "Server/backends/OrvDriveConfig.h"

OrvSpikeConfig OrvSpikeConfig::decode(const json::ObjectReader& in) {
    OrvSpikeConfig config;
    config.origin = in.required<std::string>("origin");
    config.apiKey = in.required<std::string>("apiKey");
    config.spaceId = in.required<std::string>("spaceId");
    config.spaceName = in.required<std::string>("spaceName");
    return config;
}

void OrvSpikeConfig::encode(json::ObjectWriter& out) const {
    out.set("origin", origin);
    out.set("apiKey", apiKey);
    out.set("spaceId", spaceId);
    out.set("spaceName", spaceName);
}

std::optional<OrvSpikeConfig> OrvSpikeConfig::load(const std::optional<std::filesystem::path>& container) {
    if (!container) return std::nullopt;
    auto bytes = orvconfig::readSmallFile(*container / std::string(fileName));
    if (!bytes) return std::nullopt;
    try {
        return json::decode<OrvSpikeConfig>(*bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool OrvSpikeConfig::isOrvDomain(const std::optional<std::filesystem::path>& container,
                                 std::string_view domainIdentifier) {
    // Nothing is cached, so a changed file counts from the next call on; without a configuration
    // the answer is false.
    auto config = load(container);
    return config && backendtext::equalsIgnoringCase(config->spaceId, domainIdentifier);
}
