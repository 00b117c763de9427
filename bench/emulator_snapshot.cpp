// From hello to the last attachment page of a 100,000-file space (100 projects of 1,000 files)
// over a loopback WebSocket: the emulator builds the welcome, the snapshot (cut at 4,999 files)
// and one page per project. The floor is a bare Beast WebSocket server that sends the same
// frames, encoded in advance, to the same client in the same run.
#include "bench/BenchTiming.h"
#include "emulator/EmulatorCrypto.h"
#include "emulator/EmulatorModel.h"
#include "emulator/EmulatorServer.h"
#include "emulator/EmulatorService.h"

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <map>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr const char* kToken = "bench-access-token";
constexpr const char* kSpace = "5ace0000-0000-4000-8000-00000000be00";
constexpr const char* kUser = "0a000000-0000-4000-8000-00000000be01";

// The client side of both runs: hello, then one page request per project; answers the bytes read.
std::size_t readSpace(std::uint16_t port, const std::string& origin) {
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.read_message_max(256u << 20);
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
        request.set("Authorization", std::string("Bearer ") + kToken);
        request.set("Origin", origin);
    }));
    ws.handshake("127.0.0.1:" + std::to_string(port), std::string("/space/") + kSpace + "?clientId=c0");
    ws.text(true);
    ws.write(asio::buffer(std::string(R"({"clientId":"c0","lastSyncId":0,"type":"hello"})")));
    beast::flat_buffer buffer;
    std::size_t bytes = 0;
    ws.read(buffer);  // welcome
    bytes += buffer.size();
    buffer.consume(buffer.size());
    ws.read(buffer);  // snapshot
    bytes += buffer.size();
    auto snapshot = json::parse(beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
    const auto& projects = snapshot["state"]["episodes"];
    for (const auto& project : projects)
        ws.write(asio::buffer(json::dump({{"type", "attachments.request"}, {"itemId", project["id"]}})));
    for (std::size_t i = 0; i < projects.size(); ++i) {
        ws.read(buffer);
        bytes += buffer.size();
        buffer.consume(buffer.size());
    }
    ws.close(websocket::close_code::normal);
    return bytes;
}

struct Fixture {
    std::shared_ptr<emulator::EmulatorModel> model;
    std::unique_ptr<emulator::EmulatorServer> server;
    // The frames the emulator sent, for the floor: the welcome, the snapshot and the pages by item.
    std::string welcome, snapshot;
    std::map<std::string, std::string> pages;

    Fixture() {
        emulator::keepFreedMemoryForReuse();  // as the emulator's main does
        model = std::make_shared<emulator::EmulatorModel>(platform::systemWallClock());
        json::Json fixture = {
            {"publishableKey", "bench"},
            {"users", {{{"id", kUser}, {"email", "bench@orvale.test"}}}},
            {"spaces", {{{"id", kSpace}, {"name", "Bench"}, {"members", {{{"userId", kUser}, {"role", "owner"}}}},
                         {"generate", {{"projects", 100}, {"filesPerProject", 1000}, {"foldersPerProject", 5}}}}}}};
        model->loadFixture(json::dump(fixture));
        model->locked([](emulator::State& state) {
            emulator::Session session;
            session.id = "bench";
            session.userId = kUser;
            session.accessHash = emulator::sha256Hex(kToken);
            session.accessExpires = std::chrono::system_clock::now() + std::chrono::hours(24);
            state.accessIndex[session.accessHash] = session.id;
            state.sessions[session.id] = session;
        });
        server = std::make_unique<emulator::EmulatorServer>(model, emulator::ServerOptions{});
        server->start();
        auto& service = server->service();
        emulator::SyncPeer peer{kSpace, kUser, "c0"};
        auto hello = service.handleFrame(peer, R"({"clientId":"c0","lastSyncId":0,"type":"hello"})");
        welcome = hello.frames.at(0);
        snapshot = hello.frames.at(1);
        const json::Json parsed = json::parse(snapshot);
        for (const auto& project : parsed["state"]["episodes"]) {
            std::string id = project["id"];
            pages[id] = service.handleFrame(peer, json::dump({{"type", "attachments.request"}, {"itemId", id}})).frames.at(0);
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// A bare WebSocket server that answers a hello and page requests with frames encoded in advance.
class BareServer {
public:
    explicit BareServer(const Fixture& f) : fixture_(f), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] { serve(); });
    }
    ~BareServer() {
        stopping_ = true;
        beast::error_code ignored;
        tcp::socket wake(ioc_);
        wake.connect(acceptor_.local_endpoint(), ignored);
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    void serve() {
        for (;;) {
            tcp::socket socket(ioc_);
            beast::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec || stopping_) return;
            socket.set_option(tcp::no_delay(true), ec);
            websocket::stream<tcp::socket> ws(std::move(socket));
            ws.auto_fragment(false);  // as the emulator sends
            ws.accept(ec);
            ws.text(true);
            beast::flat_buffer buffer;
            while (!ec) {
                ws.read(buffer, ec);
                if (ec) break;
                auto frame = json::parse(beast::buffers_to_string(buffer.data()));
                buffer.consume(buffer.size());
                if (frame["type"] == "hello") {
                    ws.write(asio::buffer(fixture_.welcome), ec);
                    if (!ec) ws.write(asio::buffer(fixture_.snapshot), ec);
                } else {
                    ws.write(asio::buffer(fixture_.pages.at(frame["itemId"].get<std::string>())), ec);
                }
            }
        }
    }

    const Fixture& fixture_;
    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The emulator and the bare server take turns, one space read each, so both meet the same load;
// counters emulator_ms, bare_ms and ratio (goal <= 3), and the same of the process's CPU time
// (the client's work, the same on both sides, included).
void BM_HelloToLastPage(benchmark::State& state) {
    auto& f = fixture();
    BareServer bare(f);
    bench::RatioToFloor ratio("emulator", "bare");
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::size_t floorBytes = 0;
        const auto ours = bench::sampleOf([&] { bytes = readSpace(f.server->port(), f.server->origin()); });
        const auto floor = bench::sampleOf([&] { floorBytes = readSpace(bare.port(), f.server->origin()); });
        if (bytes != floorBytes) state.SkipWithError("the two servers sent different frames");
        ratio.add(ours, floor);
        state.SetIterationTime(ours.wall);
    }
    ratio.report(state);
    state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_HelloToLastPage)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
