// What every command-line tool of the drive shares: "--version", one-line usage errors that carry
// the program's name, port options that say their range, and terminal-safe text.
//
// Exit codes of every tool: 0 success, 1 the command failed (its one error line says why),
// 2 the command line was not understood.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace CLI {
class App;
class Validator;
}  // namespace CLI

namespace toolsupport {

inline constexpr int exitFailure = 1;
inline constexpr int exitUsage = 2;

// The project's version, as "--version" prints it after the program's name.
std::string_view version();

// Adds "--version" ("<program> <version>") to `app`.
void addVersionFlag(CLI::App& app, std::string_view program);

// Parses the command line. Returns nothing when the program should go on; otherwise the exit
// code, having printed the help or the version (0) or one line "<program>: <what is wrong>
// (see <program> --help)" on standard error (exitUsage). A word that names no subcommand is
// named as an unknown command; one that the chosen subcommand does not take, as unexpected.
std::optional<int> parse(CLI::App& app, int argc, char** argv, std::string_view program);

// Accepts a TCP port: 1 to 65535, or 0 too when `allowAny` (any free port).
CLI::Validator portRange(bool allowAny);

// Accepts a UUID (8-4-4-4-12 hexadecimal digits): the identifiers of spaces, attachments and requests.
CLI::Validator uuidText();

// `text` as one terminal line: control characters, C1 ones included (an escape sequence could
// rewrite the screen, a line break could forge a line), and bytes that are no UTF-8 become "?".
std::string printable(std::string_view text);

// Prints `text` made printable as one line on standard output.
void printLine(std::string_view text);

// Prints "<program>: <message>" on standard error, the message made printable.
void printError(std::string_view program, std::string_view message);

}  // namespace toolsupport
