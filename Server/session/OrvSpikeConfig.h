// The test-space configuration "orvale-spike.json" in the application-group container: one space
// of the service read through its MCP endpoint with an API key.
//
// `apiKey` is a credential: it is never logged, and the record has no text form that shows it.
#pragma once

#include "Common/Json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct OrvSpikeConfig {
    static constexpr std::string_view fileName = "orvale-spike.json";

    std::string origin;
    std::string apiKey;
    std::string spaceId;
    std::string spaceName;

    friend bool operator==(const OrvSpikeConfig&, const OrvSpikeConfig&) = default;

    // All four members are required strings; other members are ignored.
    static OrvSpikeConfig decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;

    // "Orvale — " followed by the space's name.
    std::string domainDisplayName() const { return "Orvale \u2014 " + spaceName; }

    // The decoded file, or absent (no container, no readable file, or it does not decode).
    // Reads the file anew on every call; never logs.
    static std::optional<OrvSpikeConfig> load(const std::optional<std::filesystem::path>& container);
    static std::optional<OrvSpikeConfig> load();
    // True when the file's `spaceId` equals `domainIdentifier` ignoring (ASCII) case.
    static bool isOrvDomain(const std::optional<std::filesystem::path>& container, std::string_view domainIdentifier);
    static bool isOrvDomain(std::string_view domainIdentifier);
};
