// Whether this build may update itself, read from its build record. Updates of the Linux build
// come from the system's package manager: the build record names no update feed, so the check
// answers "off" with the reason; a record that did name one is checked as an updater would need
// it (an https feed and a base64 Ed25519 public key).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>

struct OrvUpdateConfiguration {
    // Keys of the build record the check reads.
    static constexpr std::string_view feedURLKey = "updateFeedURL";
    static constexpr std::string_view publicKeyKey = "updatePublicKey";

    // Why updates are off, in the order the check finds them.
    enum class Off { debugBuild, missingFeedURL, insecureFeedURL, missingPublicKey, invalidPublicKey };
    // The sentence logged for a reason.
    static std::string_view text(Off reason);

    using Info = std::map<std::string, std::string, std::less<>>;

    std::string feedURL;
    std::string publicKey;

    // The configuration of a build record, or why updates are off; a debug build is always off.
    static std::variant<OrvUpdateConfiguration, Off> evaluate(const Info& info, bool debugBuild);
};
