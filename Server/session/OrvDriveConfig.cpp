#include "Server/session/OrvDriveConfig.h"

#include "platform/Container.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace orvconfig {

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
        return platform::Container::path();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace orvconfig

OrvDriveConfig OrvDriveConfig::decode(const json::ObjectReader& in) {
    OrvDriveConfig config;
    config.supabaseURL = in.required<std::string>("supabaseURL");
    config.supabasePublishableKey = in.required<std::string>("supabasePublishableKey");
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
