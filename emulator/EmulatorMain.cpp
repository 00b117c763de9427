// orvale-emulator: the online service emulated on 127.0.0.1 for tests and the demo. Loads a
// fixture, serves every surface on one origin, prints "serving on <origin>", the four drive
// configuration keys and the control key, and serves until SIGINT or SIGTERM.

#include "Common/Json.h"
#include "emulator/EmulatorModel.h"
#include "emulator/EmulatorServer.h"
#include "platform/AtomicFile.h"
#include "platform/Clock.h"
#include "tools/support/CommandLine.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

// Works in a fixed order: options, blocked signals, fixture, server, configuration files, printed
// lines, then the wait for a signal. The origin is printed after the files are written, so whoever
// waits for that line finds them in place. A standard exception from loading the fixture onward
// ends in one error message and exitFailure.
int main(int argc, char** argv) {
    constexpr std::string_view program = "orvale-emulator";
    CLI::App app{"Emulates the online service on 127.0.0.1 for tests and the demo."};
    toolsupport::addVersionFlag(app, program);
    std::string fixture, tlsCert, tlsKey, writeConfig;
    int port = 0;
    bool manualClock = false;
    app.add_option("--fixture", fixture, "the JSON fixture the service starts from")->required();
    app.add_option("--port", port, "port to listen on (0: any free port)")->check(toolsupport::portRange(true));
    app.add_option("--tls-cert", tlsCert, "PEM certificate: serve https and wss");
    app.add_option("--tls-key", tlsKey, "PEM private key of --tls-cert");
    app.add_option("--write-config", writeConfig,
                   "folder to write orvale-drive.json (and orvale-spike.json for a fixture API key) into; needs "
                   "--tls-cert");
    app.add_flag("--manual-clock", manualClock, "a clock that only the control API moves");
    std::int64_t minPartBytes = 5 * 1024 * 1024;
    // The upper bound is multiplied in 64 bits, because 5 GiB is 5368709120 and doesn't fit a
    // 32-bit int.
    app.add_option("--min-part-bytes", minPartBytes,
                   "the smallest part of a multipart upload, its last part excepted (default 5 MiB)")
        ->check(CLI::Range(std::int64_t{1}, std::int64_t{5} * 1024 * 1024 * 1024));
    // A value here means that the run ends now with that exit code; without one the options are
    // read and the work goes on.
    if (auto code = toolsupport::parse(app, argc, argv, program)) return *code;
    // The engine takes the service's web origin over https only: a configuration naming a plain
    // http one would be written here and refused at the first sign-in.
    if (!writeConfig.empty() && tlsCert.empty()) {
        toolsupport::printError(program, "--write-config needs --tls-cert and --tls-key: the drive engine takes the "
                                         "service's web origin over https only (see orvale-emulator --help)");
        return toolsupport::exitUsage;
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // New threads inherit this mask, so it has to be set before the server starts any. Otherwise a
    // signal could reach another thread and end the process by its default action instead of
    // waiting for sigwait. One that arrives during startup stays pending until then.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        std::ifstream in(fixture, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read the fixture " + fixture);
        std::stringstream text;
        text << in.rdbuf();

        // Both kinds are held by the same base pointer, so the model needn't know which one it
        // has. The manual clock starts at the present time, not at zero.
        std::shared_ptr<platform::WallClock> clock;
        if (manualClock)
            clock = std::make_shared<platform::ManualWallClock>(std::chrono::system_clock::now());
        else
            clock = platform::systemWallClock();
        emulator::keepFreedMemoryForReuse();
        auto model = std::make_shared<emulator::EmulatorModel>(clock);
        model->loadFixture(text.str());
        // The key is returned by value, so nothing points into the state after the call.
        const std::string publishableKey = model->locked([](emulator::State& s) { return s.publishableKey; });

        emulator::ServerOptions options;
        options.port = static_cast<std::uint16_t>(port);
        if (!tlsCert.empty()) options.tlsCertificate = tlsCert;
        if (!tlsKey.empty()) options.tlsKey = tlsKey;
        options.manualClock = manualClock;
        options.minPartBytes = minPartBytes;
        emulator::EmulatorServer server(model, options);
        server.start();

        // The origin is read after start(), since with port 0 the port isn't known earlier. The
        // same object feeds the file and the printed lines, which keeps the two alike.
        json::Json drive = {{"supabaseURL", server.origin()},
                            {"supabasePublishableKey", publishableKey},
                            {"appOrigin", server.origin()},
                            {"syncURL", server.syncURL()}};
        if (!writeConfig.empty()) {
            std::filesystem::create_directories(writeConfig);
            platform::AtomicFile::write(std::filesystem::path(writeConfig) / "orvale-drive.json", drive.dump(2) + "\n");
            // The first API key of the fixture mounts its space as the test space.
            json::Json root = json::parse(text.str());
            // The key's text is read from the fixture again, because the model keeps only its
            // hash. A fixture with no API key gets no orvale-spike.json.
            if (root.contains("apiKeys") && root["apiKeys"].is_array() && !root["apiKeys"].empty()) {
                const auto& key = root["apiKeys"][0];
                std::string spaceId = key.at("spaceId").get<std::string>();
                std::string spaceName = model->locked([&](emulator::State& s) {
                    auto* space = s.space(spaceId);
                    return space ? space->name : std::string();
                });
                json::Json spike = {{"origin", server.origin()}, {"apiKey", key.at("key")}, {"spaceId", spaceId},
                                    {"spaceName", spaceName}};
                platform::AtomicFile::write(std::filesystem::path(writeConfig) / "orvale-spike.json", spike.dump(2) + "\n");
            }
        }

        std::printf("orvale-emulator: serving on %s\n", server.origin().c_str());
        for (const auto& [key, value] : drive.items()) std::printf("%s: %s\n", key.c_str(), value.get<std::string>().c_str());
        std::printf("control key: %s\n", server.controlKey().c_str());
        // Output to a pipe is buffered in blocks, and sigwait blocks next: without the flush a
        // waiting parent process could see nothing.
        std::fflush(stdout);

        int received = 0;
        sigwait(&stopSignals, &received);
        server.stop();
        std::printf("orvale-emulator: stopped\n");
        std::fflush(stdout);
        return 0;
    } catch (const std::exception& e) {
        toolsupport::printError(program, e.what());
        return toolsupport::exitFailure;
    }
}
