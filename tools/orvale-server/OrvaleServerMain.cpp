// orvale-server: runs the drive engine without the application, for machines without a desktop
// session, for tests and for the demo. Serves until SIGINT or SIGTERM. Its session commands sign
// in, show and sign out the keychain session an engine started later uses.

#include "Server/backends/StandaloneServer.h"
#include "Common/Endpoints.h"
#include "tools/orvale-server/SessionCommands.h"
#include "tools/orvale-server/TreeBuilders.h"
#include "platform/Container.h"
#include "platform/Log.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <pthread.h>

int main(int argc, char** argv) {
    CLI::App app{"orvale-server: the Orvale drive engine, headless"};
    std::string container;
    std::optional<std::uint16_t> port;
    app.add_option("--container", container,
                   "container folder (default: $ORVALE_CONTAINER, else the user's data folder)");
    app.add_option("--port", port, "port of the local API (0: any free port; default 28817)");
    std::string email;
    auto* signIn = app.add_subcommand("sign-in", "sign in with e-mail and password (the password is read from the "
                                                 "terminal without echo, or from standard input)");
    signIn->add_option("email", email, "the account's e-mail address")->required();
    auto* sessionCommand = app.add_subcommand("session", "show who is signed in and read their spaces with that session (never the tokens)");
    auto* signOut = app.add_subcommand("sign-out", "sign out and remove the session from the keychain");
    auto* accountDrive = app.add_subcommand(
        "account-drive", "mount the signed-in account's spaces on the engine running on --port (read-only)");
    app.require_subcommand(0, 1);
    CLI11_PARSE(app, argc, argv);

    std::optional<std::filesystem::path> sessionContainer;
    if (!container.empty()) {
        sessionContainer = std::filesystem::absolute(container);
        // The chosen folder is the process's container, for every part of the engine that asks
        // for it (the session client reads the drive configuration there), before any thread starts.
        ::setenv("ORVALE_CONTAINER", sessionContainer->c_str(), 1);
    }
    if (signIn->parsed()) return sessioncommands::signIn(sessionContainer, email);
    if (sessionCommand->parsed()) return sessioncommands::showSession(sessionContainer);
    if (signOut->parsed()) return sessioncommands::signOut(sessionContainer);
    if (accountDrive->parsed()) return sessioncommands::accountDrive(sessionContainer, port.value_or(defaultPort));

    // Block the stop signals in every thread before any thread starts, then wait for them here.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    auto& log = platform::Log::logger("server");
    try {
        std::filesystem::path folder = container.empty() ? platform::Container::path() : std::filesystem::path(container);
        platform::Container::ensureFolder(folder);
        platform::Log::enableFileLog(folder);

        treebuilders::install();
        StandaloneServer::Options options;
        options.container = folder;
        options.port = port;
        auto server = StandaloneServer::make(std::move(options));
        server->run();
        std::printf("orvale-server: serving on 127.0.0.1:%u from %s\n", static_cast<unsigned>(server->port()),
                    folder.c_str());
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
    } catch (const std::exception& e) {
        log.error("❌ could not start: %s", e.what());
        std::fprintf(stderr, "orvale-server: %s\n", e.what());
        return 1;
    }
}
