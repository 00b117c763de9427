// One row of the developer window's domain table: a domain of the registry, the engine's account
// of the same identifier (none for a domain of another process), and the values the window shows,
// read from the domain, the account, the shared defaults and the secrets when asked.
#pragma once

#include "Common/AccountService.h"
#include "platform/DomainManager.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class SharedDefaults;
}

struct DomainEntry {
    std::optional<AccountService::Account> account;
    platform::Domain domain;
    std::string displayName;

    const std::string& id() const { return domain.identifier; }
    // "#" and the account's root item number; "#0" without an account.
    std::string backingRoot() const;
    bool connected() const { return !domain.disconnected; }
    bool hidden() const { return domain.hidden; }
    // A secret stored for the domain equals its account's.
    bool authenticated(const std::filesystem::path& container) const;
    bool shouldWarnOnImportingToFolder(const platform::SharedDefaults& defaults) const;
    bool pinnedFeatureEnabled(const platform::SharedDefaults& defaults) const;
    bool offline(const platform::SharedDefaults& defaults) const;

    // The status column: "Belongs to other process" (shown gray), or "Enabled" / "Disabled"
    // (red) followed by ", Disconnected", ", Hidden", ", Authenticated" (unless authentication is
    // ignored) and ", Offline" as they hold.
    std::string status(const std::filesystem::path& container, const platform::SharedDefaults& defaults) const;

    bool operator==(const DomainEntry& other) const { return id() == other.id(); }
};

// The log label of a domain: its display name and the last 12 characters of its identifier.
std::string domainDescription(const platform::Domain& domain);

// Per-domain values of the shared defaults. A value of the wrong type reads as its default.
namespace domaindefaults {
bool offline(const platform::SharedDefaults& defaults, const std::string& identifier);
void setOffline(platform::SharedDefaults& defaults, const std::string& identifier, bool offline);
bool featureFlag(const platform::SharedDefaults& defaults, const std::string& identifier, std::string_view flag);
void setFeatureFlag(platform::SharedDefaults& defaults, const std::string& identifier, std::string_view flag, bool value);
std::int64_t domainVersion(const platform::SharedDefaults& defaults, const std::string& identifier);
void bumpDomainVersion(platform::SharedDefaults& defaults, const std::string& identifier);
bool ignoreAuthentication(const platform::SharedDefaults& defaults);
std::optional<std::string> secret(const std::filesystem::path& container, const std::string& identifier);
void setSecret(const std::filesystem::path& container, const std::string& identifier,
               const std::optional<std::string>& secret);
}  // namespace domaindefaults
