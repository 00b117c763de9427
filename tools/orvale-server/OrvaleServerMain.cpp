// orvale-server: runs the drive engine without the application, for machines without a desktop
// session, for tests and for the demo. Serves until SIGINT or SIGTERM. Its session commands sign
// in, show and sign out the keychain session an engine started later uses.
//
// The engine writes its log to "orvale-drive.log" in the container (at the level of --log-level
// or ORVALE_LOG_LEVEL, info by default) and its errors to standard error too. A start that fails
// prints one line and writes nothing: the port is bound before the container is touched.

#include "Common/Endpoints.h"
#include "Server/api/LocalHttpServer.h"
#include "Server/backends/StandaloneServer.h"
#include "Server/mounts/OrvEngineSetup.h"
#include "platform/Container.h"
#include "platform/Log.h"
#include "platform/SteppedWallClock.h"
#include "tools/orvale-server/FacadeCommands.h"
#include "tools/orvale-server/SessionCommands.h"
#include "tools/orvale-server/UploadCommands.h"
#include "tools/support/CommandLine.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <pthread.h>
#include <string>

namespace {

constexpr std::string_view program = "orvale-server";

int serve(const std::string& container, std::optional<std::uint16_t> port) {
    // Block the stop signals in every thread before any thread starts, then wait for them here.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    auto& log = platform::Log::logger("server");
    // Until the engine serves, its one error line is printed here; the log lines on the way go
    // to the log file only.
    platform::Log::setConsoleLevel(std::nullopt);
    try {
        // The port first: a taken one fails before anything is written.
        auto listener = std::make_shared<api::LocalListener>(api::LocalListener::open(port.value_or(defaultPort)));
        std::filesystem::path folder = container.empty() ? platform::Container::path() : std::filesystem::path(container);
        platform::Container::ensureFolder(folder);
        platform::Log::enableFileLog(folder);

        StandaloneServer::Options options;
        options.container = folder;
        options.port = port;
        options.listener = std::move(listener);
#ifdef ORVALE_TEST_HOOKS
        // End-to-end tests move the engine's calendar time on (the reconcile's age of a write,
        // for one) through a file they write.
        if (const char* stepFile = std::getenv(std::string(platform::SteppedWallClock::stepClockVariable).c_str());
            stepFile && *stepFile)
            options.wallClock = std::make_shared<platform::SteppedWallClock>(stepFile);
#endif
        OrvEngineSetup::install(options);
        auto server = StandaloneServer::make(std::move(options));
        try {
            server->run();
        } catch (const std::exception& e) {
            log.error("❌ could not start: %s", e.what());
            throw;
        }
        platform::Log::setConsoleLevel(std::max(platform::LogLevel::error, platform::Log::level()));
        std::printf("orvale-server: serving on 127.0.0.1:%u from %s\n", static_cast<unsigned>(server->port()),
                    folder.c_str());
        if (auto file = platform::Log::fileLogPath()) std::printf("orvale-server: log file %s\n", file->c_str());
        std::fflush(stdout);

        int received = 0;
        sigwait(&stopSignals, &received);
        log.info("🌃 stopping on signal %d", received);
        // The orderly part: backends, tree builders (which stop their feeds) and the store.
        server.reset();
        std::printf("orvale-server: stopped\n");
        std::fflush(stdout);
        platform::Log::disableFileLog();
        // Threads that their own work released (a socket's I/O thread, a queue that ran its
        // owner's last task) end on their own and may still be winding down here. Exit handlers
        // would tear the TLS library down under them and leave their per-thread state behind, so
        // the process ends here, with everything of ours closed.
        std::_Exit(0);
    } catch (const api::LocalHttpServer::PortInUse& e) {
        toolsupport::printError(program, std::string(e.what()) + " (another program listens there; --port chooses "
                                                                 "another port, 0 any free one)");
    } catch (const std::exception& e) {
        toolsupport::printError(program, e.what());
    }
    return toolsupport::exitFailure;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"orvale-server: the Orvale drive engine, headless"};
    toolsupport::addVersionFlag(app, program);
    app.fallthrough();
    std::string container;
    std::optional<std::uint16_t> port;
    std::string logLevel;
    app.add_option("--container", container,
                   "container folder (default: $ORVALE_CONTAINER, else $XDG_DATA_HOME/io.orvale.drive)");
    app.add_option("--port", port, "port of the local API (0: any free port; default 28817)")
        ->check(toolsupport::portRange(true));
    app.add_option("--log-level", logLevel,
                   "lowest level written to the log file: debug, info, default, error or fault (default info; "
                   "errors go to standard error too)")
        ->envname(std::string(platform::Log::levelVariable))
        ->check(CLI::IsMember({"debug", "info", "default", "error", "fault"}));
    std::string email;
    auto* signIn = app.add_subcommand("sign-in", "sign in with e-mail and password (the password is read from the "
                                                 "terminal without echo, or from standard input)");
    signIn->add_option("email", email, "the account's e-mail address")->required();
    auto* sessionCommand = app.add_subcommand("session", "show who is signed in and read their spaces with that session (never the tokens)");
    auto* signOut = app.add_subcommand("sign-out", "sign out and remove the session from the keychain");
    app.add_subcommand(
        "account-drive", "mount the signed-in account's drive on the engine running on --port, as the application does");
    auto* uploads = app.add_subcommand(
        "uploads", "list the signed-in account's uploads: histories, parked and unreadable ones, and the summary");
    facadecommands::Dispatch facade(app);
    facadecommands::addSettingsCommands(facade);
    facadecommands::addReportCommands(facade);
    app.require_subcommand(0, 1);
    if (auto code = toolsupport::parse(app, argc, argv, program)) return *code;

    platform::Log::setLevel(logLevel.empty() ? platform::LogLevel::info : *platform::logLevelNamed(logLevel));
    std::optional<std::filesystem::path> sessionContainer;
    if (!container.empty()) {
        sessionContainer = std::filesystem::absolute(container);
        // The chosen folder is the process's container, for every part of the engine that asks
        // for it (the session client reads the drive configuration there), before any thread starts.
        ::setenv("ORVALE_CONTAINER", sessionContainer->c_str(), 1);
    }
    if (app.get_subcommands().empty()) return serve(container, port);
    if (facade.chosen()) {
        // The default container is found (and made) only for a facade command that needs its key.
        return facade.run(sessionContainer ? *sessionContainer : platform::Container::path(), port.value_or(defaultPort))
            .value_or(toolsupport::exitFailure);
    }

    // The session commands print their own one error line; log lines reach standard error only
    // when a level was asked for.
    if (logLevel.empty()) platform::Log::setConsoleLevel(std::nullopt);
    if (signIn->parsed()) return sessioncommands::signIn(sessionContainer, email);
    if (sessionCommand->parsed()) return sessioncommands::showSession(sessionContainer);
    if (signOut->parsed()) return sessioncommands::signOut(sessionContainer);
    if (uploads->parsed()) return uploadcommands::showUploads(sessionContainer);
    return sessioncommands::accountDrive(sessionContainer, port.value_or(defaultPort));
}
