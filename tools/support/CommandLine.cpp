/*
 * Turns the possible ends of a CLI11 parse into either "go on" or an exit code whose output is
 * already printed. addVersionFlag() and the validators are attached to the app before parse()
 * runs. A validator returns an empty string to accept a word, or a message that CLI11 throws as a
 * ParseError, which parse() reports through printError(). Error messages pass through printable(),
 * but the program name is written as given.
 */
#include "tools/support/CommandLine.h"

#include "platform/UUIDText.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#ifndef ORVALE_VERSION
#error "ORVALE_VERSION comes from the build (tools/support/CMakeLists.txt)"
#endif

namespace toolsupport {

std::string_view version() { return ORVALE_VERSION; }

void addVersionFlag(CLI::App& app, std::string_view program) {
    app.set_version_flag("--version", std::string(program) + " " + std::string(version()), "print the version and exit");
}

std::optional<int> parse(CLI::App& app, int argc, char** argv, std::string_view program) {
    const std::string name(program);
    // Words that are no subcommand, or that a subcommand does not take, land here to be named.
    static std::vector<std::string> stray;
    // Without a filter, get_subcommands() lists only those already parsed, which is none yet; the
    // accept-all filter lists the defined ones.
    const bool hasCommands = !app.get_subcommands([](CLI::App*) { return true; }).empty();
    if (hasCommands) app.add_option("stray", stray)->group("");
    try {
        app.parse(argc, argv);
        if (stray.empty()) return std::nullopt;
        const auto chosen = app.get_subcommands();
        if (chosen.empty())
            printError(program, "unknown command '" + stray.front() + "' (see " + name + " --help)");
        else
            printError(program, "unexpected argument '" + stray.front() + "' for " + chosen.front()->get_name() +
                                    " (see " + name + " " + chosen.front()->get_name() + " --help)");
        return exitUsage;
    } catch (const CLI::CallForHelp& e) {
        // Help and version requests derive from ParseError, so their handlers must precede the
        // general one.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Trailing line breaks are cut first, since printable() would show each as "?" before the
        // "(see" hint.
        std::string message = e.what();
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
        printError(program, message + " (see " + std::string(program) + " --help)");
        return exitUsage;
    }
}

CLI::Validator portRange(bool allowAny) {
    const int lowest = allowAny ? 0 : 1;
    return CLI::Validator(
        [lowest](std::string& text) -> std::string {
            int value = -1;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            // All of the text must be consumed: "80a" stops at "a", "99999999999" sets a range
            // error, and "-1" parses but is below the lowest.
            if (error == std::errc() && end == text.data() + text.size() && value >= lowest && value <= 65535)
                return {};
            return "'" + printable(text) + "' is not a port: use " + std::to_string(lowest) + " to 65535" +
                   (lowest == 0 ? " (0: any free port)" : "");
        },
        "PORT");
}

CLI::Validator uuidText() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            if (platform::isUUIDText(text)) return {};
            return "'" + printable(text) + "' is not a UUID";
        },
        "UUID");
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // char may be signed, which would make 0x9B negative and let it pass as ASCII.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = byte(i);
        // The length of a well-formed UTF-8 sequence starting here, and its code point; 0 when the
        // bytes here are no such sequence (a lone 0x9B is CSI to a terminal that is not UTF-8).
        std::size_t length = 0;
        char32_t point = 0;
        if (lead < 0x80) {
            length = 1;
            point = lead;
        } else if (lead >= 0xC2 && lead <= 0xF4) {
            const std::size_t want = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            // The lead byte gives its low bits and each continuation byte six more: E2 82 AC goes
            // 0x2, 0x82, 0x20AC.
            point = lead & (want == 2 ? 0x1F : want == 3 ? 0x0F : 0x07);
            std::size_t n = 1;
            for (; n < want && i + n < text.size() && (byte(i + n) & 0xC0) == 0x80; ++n)
                point = (point << 6) | (byte(i + n) & 0x3F);
            // Two-byte forms need no check, as the leads C0 and C1 are already excluded.
            const bool overlong = (want == 3 && point < 0x800) || (want == 4 && point < 0x10000);
            if (n == want && !overlong && point <= 0x10FFFF && !(point >= 0xD800 && point <= 0xDFFF)) length = want;
        }
        // C0 controls, DEL and the C1 controls (U+0080 to U+009F, which include CSI) are shown as "?".
        if (length == 0 || point < 0x20 || (point >= 0x7F && point <= 0x9F)) {
            out += '?';
            // A malformed start skips one byte, so what follows is examined afresh: E2 41 becomes
            // "?A". A well-formed control such as C2 9B gives a single "?".
            i += length == 0 ? 1 : length;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

void printLine(std::string_view text) { std::printf("%s\n", printable(text).c_str()); }

void printError(std::string_view program, std::string_view message) {
    // The line break is added after printable(), which would otherwise replace it.
    const std::string line = std::string(program) + ": " + printable(message) + "\n";
    std::fputs(line.c_str(), stderr);
}

}  // namespace toolsupport
