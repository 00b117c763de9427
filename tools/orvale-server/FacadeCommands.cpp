#include "tools/orvale-server/FacadeCommands.h"

#include "Server/journal/OrvUUID.h"
#include "Server/mounts/OrvFacadeBackend.h"
#include "Server/mounts/OrvMounts.h"
#include "Server/session/OrvAuth.h"
#include "Server/session/OrvDriveConfig.h"
#include "Server/uploads/OrvMultipartClient.h"
#include "Server/uploads/OrvRateGate.h"
#include "platform/AsciiText.h"
#include "platform/Clock.h"
#include "platform/DomainManager.h"
#include "platform/NotificationCenter.h"
#include "platform/SharedDefaults.h"
#include "tools/support/CommandLine.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>

namespace facadecommands {
namespace {

constexpr std::string_view program = "orvale-server";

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
        return failWith(exitRefused, refusal.what());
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
    std::printf("%s\n", value.dump(2, ' ', true, nlohmann::json::error_handler_t::replace).c_str());
}

void requireUUIDArgument(CLI::App& command, std::string& value, const std::string& name, const std::string& description) {
    command.add_option(name, value, description)
        ->required()
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                if (OrvUUID::parse(text)) return {};
                return "'" + toolsupport::printable(text) + "' is not a UUID";
            },
            "UUID"));
}

void requireOnOffArgument(CLI::App& command, std::string& value) {
    command.add_option("state", value, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
}

void installFacade(StandaloneServer::Options& options) {
    const std::filesystem::path container = *options.container;
    if (!options.defaults)
        options.defaults = std::make_shared<platform::SharedDefaults>(
            platform::SharedDefaults::inContainer(container, options.notificationCenter));
    if (!options.domainManager)
        options.domainManager = std::make_shared<platform::DomainManager>(container, options.notificationCenter);
    options.domainManager->setPathResolver(&OrvMounts::livePath);

    OrvMounts::Environment environment;
    environment.container = container;
    environment.defaults = options.defaults;
    environment.wallClock = options.wallClock ? options.wallClock : platform::systemWallClock();
    environment.notificationCenter =
        options.notificationCenter ? options.notificationCenter : &platform::NotificationCenter::shared();
    environment.domainManager = options.domainManager;
    const auto config = OrvDriveConfig::load(container);
    environment.websiteOrigin = config ? config->appOrigin : std::string(OrvDriveConfig::defaultAppOrigin);
    auto facade = std::make_shared<OrvFacadeBackend>();
    // An upload's discard forgets it, or aborts its session online, as the signed-in user (read
    // from the keychain before and after each route, as the upload routes read it). The
    // engine's stop ends an abort still waiting for the service; one answered 401 (the service
    // stopped taking the token) goes once more after the session's renewal.
    environment.makeMultipartClient = [stopping = facade->stopping()] {
        return std::make_shared<OrvMultipartClient>(
            [stopping](std::string_view route, std::string_view method, std::string body, std::string_view account) {
                return OrvAuth::shared().sendMultipart(route, method, std::move(body), account, stopping,
                                                       OrvAuth::OnUnauthorized::renewOnce);
            },
            []() -> std::optional<std::string> {
                const auto session = OrvAuth::shared().sessionAsStored();
                if (!session || session->userId.empty()) return std::nullopt;
                return platform::asciiLowercased(session->userId);
            },
            &OrvRateGate::shared());
    };
    OrvMounts::setEnvironment(std::move(environment));

    options.keyedBackends.push_back(api::KeyedBackend::of(std::move(facade)));
}

}  // namespace facadecommands
