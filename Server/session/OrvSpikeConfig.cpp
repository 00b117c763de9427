/*
 * Reads and writes the test space's record and tells whether a domain belongs to it. The overloads
 * without a container look up this process's own and pass it on, so both forms follow the same
 * rules.
 */
#include "Server/session/OrvSpikeConfig.h"

#include "platform/AsciiText.h"
#include "Server/session/OrvDriveConfig.h"

OrvSpikeConfig OrvSpikeConfig::decode(const json::ObjectReader& in) {
    OrvSpikeConfig config;
    // The keys must match those in encode(). A missing one makes decoding fail, which load()
    // reports as an absent record.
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
    return orvconfig::loadRecord<OrvSpikeConfig>(container, fileName);
}

bool OrvSpikeConfig::isOrvDomain(const std::optional<std::filesystem::path>& container,
                                 std::string_view domainIdentifier) {
    auto config = load(container);
    // Without a loadable file the answer is false, so no domain counts as the test space.
    return config && platform::equalsIgnoringAsciiCase(config->spaceId, domainIdentifier);
}

std::optional<OrvSpikeConfig> OrvSpikeConfig::load() { return load(orvconfig::processContainer()); }

bool OrvSpikeConfig::isOrvDomain(std::string_view domainIdentifier) {
    return isOrvDomain(orvconfig::processContainer(), domainIdentifier);
}
