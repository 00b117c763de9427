#include "tools/support/CommandLine.h"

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
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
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
            if (error == std::errc() && end == text.data() + text.size() && value >= lowest && value <= 65535)
                return {};
            return "'" + printable(text) + "' is not a port: use " + std::to_string(lowest) + " to 65535" +
                   (lowest == 0 ? " (0: any free port)" : "");
        },
        "PORT");
}

std::string printable(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

void printError(std::string_view program, std::string_view message) {
    const std::string line = std::string(program) + ": " + printable(message) + "\n";
    std::fputs(line.c_str(), stderr);
}

}  // namespace toolsupport
