// The headless runner's session commands: sign in with e-mail and password, show who is signed
// in, sign out. They keep the session in the keychain, where an engine started later finds it.
// account-drive mounts the signed-in account's spaces on a running engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace sessioncommands {

// Reads the password from the terminal without echo, or from standard input when that is no
// terminal (one line). Never from the command line or the environment.
int signIn(const std::optional<std::filesystem::path>& container, const std::string& email);
int showSession(const std::optional<std::filesystem::path>& container);
int signOut(const std::optional<std::filesystem::path>& container);
// With the stored session: lists the account's spaces, records the account and its shown spaces
// in the shared defaults, then creates the account's domain through the engine's local API
// listening on `port`.
int accountDrive(const std::optional<std::filesystem::path>& container, std::uint16_t port);

}  // namespace sessioncommands
