// The drive configuration file "orvale-drive.json" in the application-group container: where the
// service's auth and REST API, its web origin and its sync endpoint are.
//
// Only what the domain backends need (locating and decoding the file) lives here for now; the
// session subsystem takes this record over with the rest of the configuration handling.
#pragma once

#include "Common/Json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct OrvDriveConfig {
    static constexpr std::string_view fileName = "orvale-drive.json";
    // Built-in values of the two optional keys.
    static constexpr std::string_view defaultAppOrigin = "https://app.orvale.io";
    static constexpr std::string_view defaultSyncURL = "wss://app.orvale.io/sync";

    // Base URL of the auth and REST API.
    std::string supabaseURL;
    // The project's publishable key (a public client key, not a secret of ours).
    std::string supabasePublishableKey;
    // The service's website origin (also the origin of its app API).
    std::string appOrigin{defaultAppOrigin};
    // The sync feed's WebSocket endpoint.
    std::string syncURL{defaultSyncURL};

    friend bool operator==(const OrvDriveConfig&, const OrvDriveConfig&) = default;

    // "supabaseURL" and "supabasePublishableKey" are required strings; "appOrigin" and "syncURL"
    // take their built-in values when missing or null. Other keys are ignored.
    static OrvDriveConfig decode(const json::ObjectReader& in);
    // Writes all four keys.
    void encode(json::ObjectWriter& out) const;

    // The file in `container`; absent without a container.
    static std::optional<std::filesystem::path> fileURL(const std::optional<std::filesystem::path>& container);
    // The decoded file, or absent when there is no container, the file cannot be read or it does
    // not decode. Reads the file anew on every call; never throws, never logs.
    static std::optional<OrvDriveConfig> load(const std::optional<std::filesystem::path>& container);
};

namespace orvconfig {
// The whole file, or absent when it cannot be read (missing, unreadable, over 1 MiB).
std::optional<std::string> readSmallFile(const std::filesystem::path& file);
}  // namespace orvconfig
