// The drive configuration file "orvale-drive.json" in the application-group container: where the
// service's auth and REST API, its web origin and its sync endpoint are. Nothing caches it: every
// reader loads the file at the moment it needs it, so a replaced file takes effect at once.
#pragma once

#include "Common/Json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#ifndef ORVALE_TEAM_ID
#error "ORVALE_TEAM_ID comes from the build (Server/session/CMakeLists.txt)"
#endif

struct OrvDriveConfig {
    static constexpr std::string_view fileName = "orvale-drive.json";
    // The application-group identifier: the developer team identifier (a build setting of ten
    // characters), a dot and the bundle identifier. It names the shared container and is the
    // keychain access group of the session item.
    static constexpr std::string_view groupContainer = ORVALE_TEAM_ID ".io.orvale.drive";
    static_assert(groupContainer.size() == 10 + 16, "ORVALE_TEAM_ID must have ten characters");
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
    // The file in this process's container; absent when no container can be had.
    static std::optional<std::filesystem::path> fileURL();
    // The decoded file, or absent when there is no container, the file cannot be read or it does
    // not decode. Reads the file anew on every call; never throws, never logs.
    static std::optional<OrvDriveConfig> load(const std::optional<std::filesystem::path>& container);
    static std::optional<OrvDriveConfig> load();

    // What the file must hold, for messages that tell a user how to mend it.
    static constexpr std::string_view requirements =
        "orvale-drive.json needs \"supabaseURL\" and \"supabasePublishableKey\" and may set \"appOrigin\" and "
        "\"syncURL\"; the service's addresses are https (wss for syncURL), http and ws only to this machine";
    // Why the file in `container` cannot be used, naming the file and the key at fault ("<file>
    // does not exist", "<file>: \"supabaseURL\" must be an https address ..."); nothing when it
    // loads and its addresses are ones the drive will use.
    static std::optional<std::string> problem(const std::optional<std::filesystem::path>& container);
};

namespace orvconfig {
// The whole file, or absent when it cannot be read (missing, unreadable, over 1 MiB).
std::optional<std::string> readSmallFile(const std::filesystem::path& file);
// This process's application-group container (not created when it does not exist), or absent
// when none can be named.
std::optional<std::filesystem::path> processContainer();

// The record R decoded from `fileName` in `container`; absent when there is no container, the
// file cannot be read or it does not decode. Never throws, never logs.
template <class R>
std::optional<R> loadRecord(const std::optional<std::filesystem::path>& container, std::string_view fileName) {
    if (!container) return std::nullopt;
    auto bytes = readSmallFile(*container / std::string(fileName));
    if (!bytes) return std::nullopt;
    try {
        return json::decode<R>(*bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
}  // namespace orvconfig
