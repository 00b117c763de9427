/*
 * Binds subcommands of the command line to callbacks that ask the running engine, and turns every
 * outcome into an exit code. Commands are registered through Dispatch::add before parsing; after
 * it, Dispatch::run picks the chosen callback, opens an Engine for that one run and maps what is
 * thrown to a code and an error text. Dispatch keeps plain pointers to commands that the CLI::App
 * owns, so the app must outlive it.
 */
#include "tools/orvale-server/FacadeCommands.h"

#include "tools/support/CommandLine.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>

namespace facadecommands {
namespace {

constexpr std::string_view program = "orvale-server";

// Standard output is flushed first, so that lines a command already printed come out ahead of the
// error when both streams share a terminal or file.
int failWith(int code, const std::string& message) {
    std::fflush(stdout);
    toolsupport::printError(program, message);
    return code;
}

}  // namespace

Engine::Engine(const std::filesystem::path& container, std::uint16_t port)
    : connection_(DomainConnection::forAccounts("127.0.0.1", port, container)) {
    connection_.setTimeout(std::chrono::seconds(60));
}

Dispatch::Dispatch(CLI::App& app) : app_(app) {}

CLI::App* Dispatch::add(CLI::App& parent, const std::string& name, const std::string& description, Run run) {
    auto* command = parent.add_subcommand(name, description);
    commands_.emplace_back(command, std::move(run));
    return command;
}

void Dispatch::addJsonFlag(CLI::App& command, bool& flag) {
    command.add_flag("--json", flag, "print the report as JSON");
}

const Run* Dispatch::chosenRun() const {
    // CLI11 marks a parent as parsed too when its child was chosen, and get_subcommands() without
    // arguments lists only the parsed children. For "pending retry ID" both commands are parsed;
    // pending has a parsed child and is passed over, so retry is the one that runs.
    for (const auto& [command, run] : commands_)
        if (command->parsed() && command->get_subcommands().empty()) return &run;
    return nullptr;
}

std::optional<int> Dispatch::run(const std::filesystem::path& container, std::uint16_t port) const {
    const Run* chosen = chosenRun();
    if (!chosen) return std::nullopt;
    try {
        Engine engine(container, port);
        return (*chosen)(engine);
    } catch (const Refusal& refusal) {
        // Both refusal types derive from std::runtime_error, so their handlers must stay ahead of
        // the std::exception one, which would turn a usage refusal's exit 2 into 1.
        return failWith(exitRefused, refusal.what());
    } catch (const UsageRefusal& refusal) {
        return failWith(exitUsage, refusal.what());
    } catch (const CommonError& error) {
        switch (error.errorCase()) {
            case CommonError::Case::authenticationRequired:
                return failWith(exitNoEngine, "the engine refused the local API key in " + container.string() +
                                                  " (is it this engine's container?)");
            case CommonError::Case::invalidParameters:
                return failWith(exitUsage, "the engine refused the arguments (see " + std::string(program) + " --help)");
            case CommonError::Case::notImplemented:
                return failWith(exitNoEngine, "the engine on port " + std::to_string(port) + " has no facade routes");
            default:
                break;
        }
        if (const auto* message = error.message()) return failWith(exitRefused, *message);
        return failWith(exitRefused, "the engine answered " + error.errorDescription());
    } catch (const DomainConnection::Error& error) {
        // No key, nothing listening: no engine to ask. A silence or a strange answer is a failure.
        if (error.status() == 0 && error.reason() != DomainConnection::Error::Reason::timedOut)
            return failWith(exitNoEngine, error.what());
        return failWith(exitRefused, error.what());
    } catch (const std::exception& error) {
        return failWith(exitRefused, error.what());
    }
}

void printJsonText(const std::string& encoded) {
    // Re-dumped with every character past ASCII escaped: no byte of it can steer a terminal.
    const auto value = nlohmann::json::parse(encoded);
    // A NUL inside a string is dumped as an escape, so c_str() does not cut the output short.
    std::printf("%s\n", value.dump(2, ' ', true, nlohmann::json::error_handler_t::replace).c_str());
}

void requireUUIDArgument(CLI::App& command, std::string& value, const std::string& name, const std::string& description) {
    command.add_option(name, value, description)->required()->check(toolsupport::uuidText());
}

void requireOnOffArgument(CLI::App& command, std::string& value) {
    command.add_option("state", value, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
}

}  // namespace facadecommands
