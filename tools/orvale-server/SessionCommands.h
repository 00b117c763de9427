// The headless runner's session commands: sign in with e-mail and password, show who is signed
// in, sign out. They keep the session in the keychain, where an engine started later finds it.
// account-drive mounts the signed-in account's spaces on a running engine.
//
// Each prints what it did on standard output, or one error line on standard error and returns
// 1 (2 for input it cannot use). Text that comes from the service or the keychain is printed with
// its control characters replaced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace sessioncommands {

// Reads the password from the terminal without echo, or from standard input when that is no
// terminal (one line). Never from the command line or the environment. Checks the drive
// configuration before asking.
int signIn(const std::optional<std::filesystem::path>& container, const std::string& email);
// Who is signed in, and one read of their spaces with that session; 1 when nobody is, when the
// keychain cannot be read, or when the read fails.
int showSession(const std::optional<std::filesystem::path>& container);
// Ends the session here and at the service; 1 when the keychain item could not be removed.
int signOut(const std::optional<std::filesystem::path>& container);
// With the stored session and an engine answering on `port`: lists the account's spaces, records
// the account and its shown spaces in the shared defaults, then creates the account's domain
// through the engine's local API. Nothing is written when the engine does not answer.
int accountDrive(const std::optional<std::filesystem::path>& container, std::uint16_t port);

}  // namespace sessioncommands
