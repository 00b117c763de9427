// The facade's commands of orvale-server: each is one request to the running engine on the
// facade routes of its local API, presenting the container's local client key.
//
// Exit codes: 0 done (an empty report too); 1 refused or failed, its text on standard error;
// 2 bad arguments (also a space the drive does not show); 3 no engine answers, or no local client
// key. Text from the engine is printed with its control characters replaced; `--json` prints a
// report's record instead.
//
// A group of commands adds itself with one function (see addSettingsCommands):
//   auto* cmd = dispatch.add(parent, "name", "what it does", [&](const facadecommands::Engine& engine) {
//       auto answer = engine.call(OrvFacade::SomeParameter{...});
//       ...print...
//       return facadecommands::exitDone;
//   });
#pragma once

#include "Common/JSONParameter.h"
#include "Common/Json.h"
#include "Extension/DomainConnection.h"
#include "Server/backends/StandaloneServer.h"
#include "tools/support/CommandLine.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace facadecommands {

inline constexpr int exitDone = 0;
inline constexpr int exitRefused = 1;
inline constexpr int exitUsage = 2;
inline constexpr int exitNoEngine = 3;

// A command's refusal that is no failure of the engine: exit 1 with its text.
class Refusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An argument that names nothing the engine has (a space the drive does not show): exit 2 with
// its text, as for any argument the command line does not take.
class UsageRefusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The running engine's facade routes.
class Engine {
public:
    // Throws DomainConnection::Error when the container holds no local client key.
    Engine(const std::filesystem::path& container, std::uint16_t port);

    template <JSONParameter P>
        requires(P::variant == RouteVariant::plain)
    typename P::Return call(const P& parameter) const {
        return connection_.call(parameter);
    }
    // The bound of one call (60 s unless a command lifts it).
    void setTimeout(std::chrono::milliseconds timeout) { connection_.setTimeout(timeout); }

private:
    DomainConnection connection_;
};

using Run = std::function<int(Engine& engine)>;

class Dispatch {
public:
    explicit Dispatch(CLI::App& app);

    // Adds the subcommand `name` to `parent`; `run` runs when the command line chose it.
    CLI::App* add(CLI::App& parent, const std::string& name, const std::string& description, Run run);
    // Adds "--json" to a report's command; `flag` must live as long as the command line.
    static void addJsonFlag(CLI::App& command, bool& flag);

    // After parsing: whether the command line chose one of the facade's commands.
    bool chosen() const { return chosenRun() != nullptr; }
    // After parsing: runs the chosen command against the engine on `port` whose key lies in
    // `container`, and answers its exit code; none when no facade command was chosen.
    std::optional<int> run(const std::filesystem::path& container, std::uint16_t port) const;

    CLI::App& app() { return app_; }

private:
    const Run* chosenRun() const;

    CLI::App& app_;
    std::vector<std::pair<CLI::App*, Run>> commands_;
};

// Prints a record as JSON on standard output, every character past ASCII escaped.
template <json::Record R>
void printJson(const R& record);
void printJsonText(const std::string& encoded);
template <json::Record R>
void printJson(const R& record) {
    printJsonText(json::encode(record));
}

// Prints `text` as one terminal line (control characters replaced) on standard output.
using toolsupport::printLine;

// A command-line check: the argument must be a UUID (a space or an attachment id).
void requireUUIDArgument(CLI::App& command, std::string& value, const std::string& name, const std::string& description);
// "on" or "off".
void requireOnOffArgument(CLI::App& command, std::string& value);

// The commands of settings, spaces, locate and domains.
void addSettingsCommands(Dispatch& dispatch);
// The commands of the reports and repairs: pending, documents, transfers, reconcile.
void addReportCommands(Dispatch& dispatch);

}  // namespace facadecommands
