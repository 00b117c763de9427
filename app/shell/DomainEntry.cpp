/*
 * Keeps per-domain values in two places, the shared defaults, under a key made of a prefix and the
 * domain's identifier, and a secret file in the container, and turns them into what a table row
 * shows. The free functions do the reading and writing; the row's methods pass their own
 * identifier to them and add what the domain and the account say. Nothing is cached, so a value
 * changed between two calls shows in the second. Missing or mistyped values read as false, zero or
 * none.
 */
#include "app/shell/DomainEntry.h"

#include "Common/DefaultsKeys.h"
#include "platform/ConstantTime.h"
#include "platform/Log.h"
#include "platform/SharedDefaults.h"

namespace domaindefaults {
namespace {

// No separator is put between prefix and identifier, so readers and writers of a value must both
// build its key here to meet on the same entry.
std::string key(std::string_view prefix, const std::string& identifier) { return std::string(prefix) + identifier; }

}  // namespace

bool offline(const platform::SharedDefaults& defaults, const std::string& identifier) {
    return defaults.boolValue(key(DefaultsKeys::offlinePrefix, identifier)).value_or(false);
}

void setOffline(platform::SharedDefaults& defaults, const std::string& identifier, bool offline) {
    defaults.set(key(DefaultsKeys::offlinePrefix, identifier), offline);
}

// All flags of a domain share one JSON object under one key. A missing object, a missing flag and
// a flag that is not a boolean each read as false.
bool featureFlag(const platform::SharedDefaults& defaults, const std::string& identifier, std::string_view flag) {
    const auto flags = defaults.jsonValue(key(DefaultsKeys::featureFlagsPrefix, identifier));
    if (!flags || !flags->is_object()) return false;
    const auto it = flags->find(std::string(flag));
    return it != flags->end() && it->is_boolean() && it->get<bool>();
}

// Changes the one flag inside the stored object, so the domain's other flags stay. A missing or
// non-object value is replaced by an empty object first, as indexing it by name would throw for a
// string or number.
void setFeatureFlag(platform::SharedDefaults& defaults, const std::string& identifier, std::string_view flag, bool value) {
    const auto name = key(DefaultsKeys::featureFlagsPrefix, identifier);
    defaults.modify([&](nlohmann::json& object) {
        auto& flags = object[name];
        if (!flags.is_object()) flags = nlohmann::json::object();
        flags[std::string(flag)] = value;
    });
}

std::int64_t domainVersion(const platform::SharedDefaults& defaults, const std::string& identifier) {
    return defaults.int64Value(key(DefaultsKeys::domainVersionPrefix, identifier)).value_or(0);
}

// Reads and writes within one modify call, not through domainVersion() and a separate set. A
// stored 7 becomes 8; a missing or non-integer value counts as 0 and becomes 1.
void bumpDomainVersion(platform::SharedDefaults& defaults, const std::string& identifier) {
    const auto name = key(DefaultsKeys::domainVersionPrefix, identifier);
    defaults.modify([&](nlohmann::json& object) {
        auto& version = object[name];
        const std::int64_t now = version.is_number_integer() ? version.get<std::int64_t>() : 0;
        version = now + 1;
    });
}

bool ignoreAuthentication(const platform::SharedDefaults& defaults) {
    return defaults.boolValue(DefaultsKeys::ignoreAuthentication).value_or(false);
}

std::optional<std::string> secret(const std::filesystem::path& container, const std::string& identifier) {
    try {
        return platform::SecretFile::read(platform::SecretFile::pathFor(container, identifier));
    } catch (const std::exception&) {
        // A secret that cannot be read counts as none, so authenticated() answers false rather
        // than throwing into the table's painting.
        return std::nullopt;
    }
}

void setSecret(const std::filesystem::path& container, const std::string& identifier,
               const std::optional<std::string>& secret) {
    const auto file = platform::SecretFile::pathFor(container, identifier);
    if (secret)
        platform::SecretFile::write(file, *secret);
    else
        platform::SecretFile::remove(file);
}

}  // namespace domaindefaults

// The length test keeps the unsigned subtraction from wrapping: 36 characters give substr(24),
// while an identifier of 5 is shown whole.
std::string domainDescription(const platform::Domain& domain) {
    const auto& id = domain.identifier;
    return domain.displayName + " (" + (id.size() > 12 ? id.substr(id.size() - 12) : id) + ")";
}

std::string DomainEntry::backingRoot() const {
    return "#" + std::to_string(account ? account->rootEntry.identifier.rawValue : 0);
}

bool DomainEntry::authenticated(const std::filesystem::path& container) const {
    if (!account) return false;
    const auto stored = domaindefaults::secret(container, id());
    return stored && platform::constantTimeEquals(*stored, account->secret);
}

bool DomainEntry::shouldWarnOnImportingToFolder(const platform::SharedDefaults& defaults) const {
    return domaindefaults::featureFlag(defaults, id(), DefaultsKeys::FeatureFlags::shouldWarnOnImportingToFolder);
}

bool DomainEntry::pinnedFeatureEnabled(const platform::SharedDefaults& defaults) const {
    return domaindefaults::featureFlag(defaults, id(), DefaultsKeys::FeatureFlags::pinnedFeatureFlag);
}

bool DomainEntry::offline(const platform::SharedDefaults& defaults) const {
    return domaindefaults::offline(defaults, id());
}

// Without an account the other states are not looked at. The ignore switch is tested before
// authenticated(), which spares reading the secret file when the result would not be shown. An
// enabled, hidden, offline domain without a matching secret gives "Enabled, Hidden, Offline".
std::string DomainEntry::status(const std::filesystem::path& container, const platform::SharedDefaults& defaults) const {
    if (!account) return "Belongs to other process";
    std::string text = domain.enabled ? "Enabled" : "Disabled";
    if (domain.disconnected) text += ", Disconnected";
    if (domain.hidden) text += ", Hidden";
    if (!domaindefaults::ignoreAuthentication(defaults) && authenticated(container)) text += ", Authenticated";
    if (offline(defaults)) text += ", Offline";
    return text;
}
