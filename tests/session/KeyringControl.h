#pragma once

// What a person does to their keyring, for keychain tests run by with-private-keyring: lock every
// collection, unlock the login collection with its password (no prompt), empty it, or take the
// session bus away. A test binary that links this file and is started without the launcher starts
// itself again under it, so it never touches the user's own keyring.

#include <optional>
#include <string>

namespace keyringtest {

// True when the private keyring's collections are now locked.
bool lockAll();
// Unlocks the login collection with the launcher's test password.
bool unlockLogin();
// Unlocks the login collection, makes it the default again and deletes every item in the
// keyring: each case starts from the same keyring, also when the cases of a binary share one.
bool reset();
// Makes the keyring have no default collection (the alias "default" names none).
bool dropDefaultCollection();

// While alive, the keychain finds no session bus in this process (make it before any keychain
// use in the case); the bus is found again afterwards.
class NoSessionBus {
public:
    NoSessionBus();
    ~NoSessionBus();
    NoSessionBus(const NoSessionBus&) = delete;
    NoSessionBus& operator=(const NoSessionBus&) = delete;

private:
    std::optional<std::string> address_;
    std::optional<std::string> runtime_;
};

}  // namespace keyringtest
