#pragma once

// The keychain: generic-password items in the user's secret service (libsecret over D-Bus),
// found by their service, account and access group. Every call is synchronous and answers a
// status in the platform keychain's numbering: 0 for success, itemNotFound, duplicateItem, and
// distinct statuses for a secret service that does not answer and for a locked keyring.
//
// Nothing here ever raises an unlock prompt: a locked item is reported as locked, a write into a
// locked collection fails as locked. When no secret service answers, the caller gets noService,
// never a plain-text fallback. Item contents are never logged.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class Keychain {
public:
    static constexpr std::int32_t success = 0;
    static constexpr std::int32_t itemNotFound = -25300;
    static constexpr std::int32_t duplicateItem = -25299;
    // No secret service on the session bus, or no session bus at all.
    static constexpr std::int32_t noService = -25291;
    // The item or its collection is locked (the engine never asks to unlock it).
    static constexpr std::int32_t locked = -25308;
    // The secret service has no default collection to add an item to.
    static constexpr std::int32_t noDefaultCollection = -25307;
    // Any other failure of the secret service.
    static constexpr std::int32_t failed = -25293;

    // The attributes that find one item.
    struct Query {
        std::string service;
        std::string account;
        std::string accessGroup;
    };

    struct ReadResult {
        std::int32_t status = itemNotFound;
        std::optional<std::string> data;  // with success
    };

    virtual ~Keychain() = default;

    virtual ReadResult read(const Query& query) = 0;
    // Adds a new item; duplicateItem when one with these attributes exists.
    virtual std::int32_t add(const Query& query, std::string_view data, std::string_view label) = 0;
    // Replaces the data of the existing item; itemNotFound when there is none.
    virtual std::int32_t update(const Query& query, std::string_view data) = 0;
    // Deletes every item with these attributes; itemNotFound when there is none.
    virtual std::int32_t remove(const Query& query) = 0;

    // What a status means, for messages: what happened and, where the user can do something,
    // what ("the keyring is locked", "no secret service on the session bus (start ...)").
    static std::string statusText(std::int32_t status);
};

// The secret service of the session bus named by DBUS_SESSION_BUS_ADDRESS.
class SecretServiceKeychain final : public Keychain {
public:
    SecretServiceKeychain();
    ~SecretServiceKeychain() override;

    ReadResult read(const Query& query) override;
    std::int32_t add(const Query& query, std::string_view data, std::string_view label) override;
    std::int32_t update(const Query& query, std::string_view data) override;
    std::int32_t remove(const Query& query) override;

    // How many reads this keychain has made of the secret service (each a D-Bus round trip or
    // more), for measuring what a caller costs.
    std::uint64_t readsMade() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The process's keychain: one SecretServiceKeychain.
std::shared_ptr<Keychain> systemKeychain();

}  // namespace platform
