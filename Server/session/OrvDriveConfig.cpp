/*
 * Reads the drive's settings from a JSON file in the container folder and, when asked, says in
 * words why that file cannot be used. `load` passes the folder and the file name to the shared
 * record loader, while `problem` goes through the steps one by one (folder, file, reading, JSON,
 * members, addresses) and returns a message for the first that fails. The overloads without a
 * parameter look the container up anew on each call, and no state is kept between calls. `decode`
 * and `encode` share their member names, so a renamed member must change in both.
 */
#include "Server/session/OrvDriveConfig.h"

#include "Server/session/OrvAuth.h"
#include "platform/Container.h"
#include "platform/HttpClient.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace orvconfig {

// Gives none for anything but a regular, readable file of at most 1 MiB (1048576 bytes, that size
// included). The size is checked before reading, so a huge file is not pulled into memory. An
// empty file gives an empty string, not none: copying nothing marks `bytes` as failed, but only
// `in` is tested.
std::optional<std::string> readSmallFile(const std::filesystem::path& file) {
    constexpr std::uintmax_t maximum = 1 << 20;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec) || ec) return std::nullopt;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec || size > maximum) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return bytes.str();
}

std::optional<std::filesystem::path> processContainer() {
    try {
        // Found, not made: reading a configuration writes nothing.
        return platform::Container::resolve(platform::Container::processEnvironment());
    } catch (const std::exception&) {
        // A container that cannot be resolved becomes none, which `problem` reports as a missing
        // container folder.
        return std::nullopt;
    }
}

}  // namespace orvconfig

OrvDriveConfig OrvDriveConfig::decode(const json::ObjectReader& in) {
    OrvDriveConfig config;
    config.supabaseURL = in.required<std::string>("supabaseURL");
    config.supabasePublishableKey = in.required<std::string>("supabasePublishableKey");
    // Only the two supabase members are required; this one and syncURL fall back to built-in
    // defaults, so a file with just two members is complete.
    config.appOrigin = in.value<std::string>("appOrigin", std::string(defaultAppOrigin));
    config.syncURL = in.value<std::string>("syncURL", std::string(defaultSyncURL));
    return config;
}

void OrvDriveConfig::encode(json::ObjectWriter& out) const {
    out.set("supabaseURL", supabaseURL);
    out.set("supabasePublishableKey", supabasePublishableKey);
    out.set("appOrigin", appOrigin);
    out.set("syncURL", syncURL);
}

std::optional<std::filesystem::path> OrvDriveConfig::fileURL(const std::optional<std::filesystem::path>& container) {
    if (!container) return std::nullopt;
    return *container / std::string(fileName);
}

std::optional<OrvDriveConfig> OrvDriveConfig::load(const std::optional<std::filesystem::path>& container) {
    return orvconfig::loadRecord<OrvDriveConfig>(container, fileName);
}

std::optional<std::filesystem::path> OrvDriveConfig::fileURL() { return fileURL(orvconfig::processContainer()); }

std::optional<OrvDriveConfig> OrvDriveConfig::load() { return load(orvconfig::processContainer()); }

std::optional<std::string> OrvDriveConfig::problem(const std::optional<std::filesystem::path>& container) {
    if (!container) return "there is no container folder for " + std::string(fileName);
    const std::filesystem::path file = *container / std::string(fileName);
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return file.string() + " does not exist";
    const auto bytes = orvconfig::readSmallFile(file);
    if (!bytes) return file.string() + " cannot be read (or is larger than 1 MiB)";
    json::Json value;
    try {
        // This first parse serves only to tell broken JSON and a non-object apart from a bad
        // member. The decoding below starts again from the bytes.
        value = json::parse(*bytes);
    } catch (const std::exception&) {
        return file.string() + " is not JSON";
    }
    if (!value.is_object()) return file.string() + " is not a JSON object";
    std::optional<OrvDriveConfig> config;
    try {
        config = json::decode<OrvDriveConfig>(*bytes);
    } catch (const json::DecodeError& e) {
        return file.string() + ": \"" + e.path() + "\" is missing or not a string";
    } catch (const std::exception&) {
        return file.string() + " cannot be decoded";
    }
    auto hasHost = [](std::string_view url) {
        auto parts = platform::HttpClient::parseURL(url);
        return parts && !parts->host.empty();
    };
    if (!platform::HttpClient::isPermittedURL(config->supabaseURL) || !hasHost(config->supabaseURL))
        return file.string() + ": \"supabaseURL\" must be an https address (http only to this machine)";
    if (config->supabasePublishableKey.empty()) return file.string() + ": \"supabasePublishableKey\" is empty";
    if (!OrvAuth::usableAppOrigin(config->appOrigin))
        return file.string() + ": \"appOrigin\" must be an https origin (\"https://\" and a host, no path)";
    const auto schemeEnd = config->syncURL.find("://");
    const std::string scheme = schemeEnd == std::string::npos ? "" : config->syncURL.substr(0, schemeEnd);
    const std::string asHttp = (scheme == "wss" ? "https" : scheme == "ws" ? "http" : "none") +
                               (schemeEnd == std::string::npos ? "" : config->syncURL.substr(schemeEnd));
    if (!platform::HttpClient::isPermittedURL(asHttp) || !hasHost(asHttp))
        return file.string() + ": \"syncURL\" must be a wss address (ws only to this machine)";
    // None means that every check above has passed.
    return std::nullopt;
}
