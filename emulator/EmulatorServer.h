// The emulator's one listener on 127.0.0.1: every surface (auth, REST, app API, signed storage,
// MCP, control API and the sync WebSocket) on one origin, plain http/ws or, with a certificate
// and key, https/wss. The HTTP library stays inside the .cpp file.
#pragma once

#include "emulator/EmulatorModel.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace emulator {

class EmulatorService;

struct ServerOptions {
    std::uint16_t port = 0;  // 0 picks a free port
    std::optional<std::filesystem::path> tlsCertificate;
    std::optional<std::filesystem::path> tlsKey;
    bool manualClock = false;  // the control API may move the clock
    int threads = 2;
    std::int64_t minPartBytes = 5 * 1024 * 1024;  // of every multipart part but the last
};

class EmulatorServer {
public:
    class StartError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Limits that keep a client without credentials from exhausting the server.
    static constexpr int maxConnections = 256;
    static constexpr std::uint64_t maxBodyBytes = 80ull << 20;  // one 64 MiB part and some
    static constexpr std::uint32_t maxHeaderBytes = 64u << 10;
    static constexpr std::uint64_t maxFrameBytes = 16ull << 20;
    static constexpr std::uint64_t maxPendingBytes = 512ull << 20;  // queued frames of one socket

    EmulatorServer(std::shared_ptr<EmulatorModel> model, ServerOptions options);
    ~EmulatorServer();  // stops and joins
    EmulatorServer(const EmulatorServer&) = delete;
    EmulatorServer& operator=(const EmulatorServer&) = delete;

    // Binds, listens and starts serving. Throws StartError.
    void start();
    void stop();

    std::uint16_t port() const;
    // "https://127.0.0.1:<port>" (or "http://…"): auth and REST base, app origin, storage.
    std::string origin() const;
    // "wss://127.0.0.1:<port>/sync" (or "ws://…").
    std::string syncURL() const;
    // The key of the "/_emulator/" control API ("X-Emulator-Key").
    const std::string& controlKey() const;
    EmulatorService& service();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Sets the process's allocator to keep freed memory for reuse. The sync socket sends frames of
// hundreds of kilobytes one after another; by default each is handed back to the kernel once
// sent (a thread's heap shrinks when its free top passes the trim threshold), so every next frame
// faults all its pages in again, which costs more than writing it. Called once, at start, by a
// process that serves many such frames: the emulator and its benchmark.
void keepFreedMemoryForReuse();

}  // namespace emulator
