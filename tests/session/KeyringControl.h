#pragma once

// What a person does to their keyring, for keychain tests run by with-private-keyring: lock every
// collection, or unlock the login collection with its password (no prompt).

#include <string>

namespace keyringtest {

// True when the private keyring's collections are now locked.
bool lockAll();
// Unlocks the login collection with the launcher's test password.
bool unlockLogin();
// Makes the keychain find no session bus in this process (call before any keychain use).
void forgetSessionBus();

}  // namespace keyringtest
