// The headless runner's session commands: sign in with e-mail and password, show who is signed
// in, sign out. They keep the session in the keychain, where an engine started later finds it.
// account-drive runs the application's account-drive pass against a running engine.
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
// The application's account-drive pass against the engine answering on `port`: retries pending
// removals, removes an earlier account's domain (keeping unsynchronised edits), records the
// signed-in account and its shown spaces, sets up its server account, secret and domain.
// Alerts are printed; 1 when nobody is signed in, the spaces cannot be read, the domain cannot
// be set up, or a domain that should have gone may still be mounted. Nothing is written when the
// engine does not answer.
int accountDrive(const std::optional<std::filesystem::path>& container, std::uint16_t port);

}  // namespace sessioncommands
