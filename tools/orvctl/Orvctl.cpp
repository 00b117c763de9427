// orvctl: a command-line client of the engine's local API.
//
// Account commands authenticate with the local client key kept in the container. Domain commands
// find the domain's secret through the account routes, so only a user who can read the container
// can act on its domains. Items are named by their number, or "root" and "trash".
//
// Every failure is one line on standard error, "orvctl: ...", and a non-zero exit code: 1 when
// the command failed, 2 when the command line was not understood.

#include "Common/CommonError.h"
#include "tools/orvctl/Commands.h"
#include "tools/orvctl/OrvctlTool.h"
#include "tools/support/CommandLine.h"

#include <CLI/CLI.hpp>

#include <cstdio>

int main(int argc, char** argv) {
    using namespace orvctl;
    const std::string name(program);
    CLI::App app{"orvctl: talk to the Orvale drive engine's local API"};
    toolsupport::addVersionFlag(app, program);
    // The tool's options may follow the subcommand too ("orvctl ls --domain d1").
    app.fallthrough();
    Tool tool(app);
    addAccountCommands(tool);
    addReadCommands(tool);
    addWriteCommands(tool);
    addDocumentCommands(tool);
    app.require_subcommand(0, 1);

    if (auto code = toolsupport::parse(app, argc, argv, program)) return *code;
    if (app.get_subcommands().empty()) {
        toolsupport::printError(program, "no command given (see " + name + " --help)");
        return toolsupport::exitUsage;
    }

    auto fail = [&](const std::string& message, int code) {
        std::fflush(stdout);
        endProgressLine();
        toolsupport::printError(program, message);
        return code;
    };
    try {
        tool.run();
        return 0;
    } catch (const UsageError& e) {
        return fail(e.what(), toolsupport::exitUsage);
    } catch (const CommonError& e) {
        return fail(describe(e), toolsupport::exitFailure);
    } catch (const std::exception& e) {
        return fail(e.what(), toolsupport::exitFailure);
    }
}
