/*
 * Decides from a build record whether updates may run. evaluate tests its conditions one after
 * another and returns at the first that fails, so the variant holds either a feed address and key
 * that passed them or one reason, which text turns into a sentence.
 */
#include "Common/OrvUpdateConfiguration.h"

#include "platform/Base64.h"

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string_view OrvUpdateConfiguration::text(Off reason) {
    switch (reason) {
        case Off::debugBuild: return "Debug build (auto-update runs in Release builds only)";
        case Off::missingFeedURL:
            return "the build record has no updateFeedURL, because the build names no update feed: updates come "
                   "from the system's package manager";
        case Off::insecureFeedURL: return "the build record's updateFeedURL does not use https";
        case Off::missingPublicKey:
            return "the build record has no updatePublicKey, because the build names no update-signing key";
        case Off::invalidPublicKey:
            return "the build record's updatePublicKey is not a base64 Ed25519 public key (write each \"//\" of "
                   "it escaped in the build configuration)";
    }
    return "unknown reason";
}

std::variant<OrvUpdateConfiguration, OrvUpdateConfiguration::Off> OrvUpdateConfiguration::evaluate(const Info& info,
                                                                                                 bool debugBuild) {
    if (debugBuild) return Off::debugBuild;
    // An absent entry and an empty one both come out as an empty string, so both are reported as
    // missing.
    const auto value = [&](std::string_view key) -> std::string {
        const auto it = info.find(key);
        return it == info.end() ? std::string() : it->second;
    };
    OrvUpdateConfiguration configuration{value(feedURLKey), value(publicKeyKey)};
    if (configuration.feedURL.empty()) return Off::missingFeedURL;
    if (!startsWith(configuration.feedURL, "https://") || configuration.feedURL.size() == 8)
        return Off::insecureFeedURL;
    if (configuration.publicKey.empty()) return Off::missingPublicKey;
    // An Ed25519 public key is 32 bytes long. The decoded bytes serve this test alone; the
    // configuration keeps the base64 text.
    const auto key = platform::base64Decoded(configuration.publicKey, {});
    if (!key || key->size() != 32) return Off::invalidPublicKey;
    return configuration;
}
