// The feed over its network sockets against a server that sends what the service never should: a
// WebSocket server over TLS on a loopback port, in this process, that accepts every upgrade and
// then plays the test's script. The feed's clock is manual; every other wait is a condition with
// a deadline.
//
// This binary counts the bytes the process holds through operator new, so that the memory one big
// message costs is measured exactly, whatever the machine's load: no time is measured.
#include "Server/feed/BeastSyncSockets.h"
#include "platform/Log.h"
#include "tests/feed/FeedHarness.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestCertificates.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <thread>

// ---- the bytes held through operator new ---------------------------------------------------

namespace {

std::atomic<std::int64_t> heldBytes{0};
std::atomic<std::int64_t> peakBytes{0};

void* allocated(void* block) {
    if (!block) throw std::bad_alloc();
    const auto now = heldBytes += static_cast<std::int64_t>(malloc_usable_size(block));
    auto peak = peakBytes.load();
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
    return block;
}

void released(void* block) {
    if (!block) return;
    heldBytes -= static_cast<std::int64_t>(malloc_usable_size(block));
    std::free(block);
}

// The most held at once since the last call, and what is held now.
struct Held {
    std::int64_t peak, now;
};
Held restartPeak() {
    const auto now = heldBytes.load();
    peakBytes = now;
    return {now, now};
}
Held held() { return {peakBytes.load(), heldBytes.load()}; }

}  // namespace

void* operator new(std::size_t size) { return allocated(std::malloc(size ? size : 1)); }
void* operator new[](std::size_t size) { return allocated(std::malloc(size ? size : 1)); }
void* operator new(std::size_t size, std::align_val_t align) {
    return allocated(std::aligned_alloc(static_cast<std::size_t>(align), (size + static_cast<std::size_t>(align) - 1) /
                                                                             static_cast<std::size_t>(align) *
                                                                             static_cast<std::size_t>(align)));
}
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new[](size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* block) noexcept { released(block); }
void operator delete[](void* block) noexcept { released(block); }
void operator delete(void* block, std::size_t) noexcept { released(block); }
void operator delete[](void* block, std::size_t) noexcept { released(block); }
void operator delete(void* block, std::align_val_t) noexcept { released(block); }
void operator delete[](void* block, std::align_val_t) noexcept { released(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { released(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { released(block); }

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace feedtest;
using namespace std::chrono_literals;
using json::Json;
using testsupport::eventually;

// ---- the hostile server --------------------------------------------------------------------

class HostileServer {
public:
    // One accepted connection, as its script sees it. A failed send or receive ends the script's
    // use of it: sends then do nothing and receives answer none.
    class Peer {
    public:
        explicit Peer(websocket::stream<beast::ssl_stream<tcp::socket>>& ws) : ws_(ws) {}
        void send(const std::string& text) {
            if (gone_) return;
            beast::error_code ec;
            ws_.text(true);
            ws_.write(asio::buffer(text), ec);
            gone_ = static_cast<bool>(ec);
        }
        std::optional<std::string> receive() {
            if (gone_) return std::nullopt;
            beast::flat_buffer buffer;
            beast::error_code ec;
            ws_.read(buffer, ec);
            if (ec) {
                gone_ = true;
                return std::nullopt;
            }
            return beast::buffers_to_string(buffer.data());
        }
        // One message in frames of `size` bytes.
        void sendInFragments(const std::string& text, std::size_t size) {
            ws_.text(true);
            for (std::size_t at = 0; !gone_ && at < text.size(); at += size) {
                beast::error_code ec;
                const std::size_t n = std::min(size, text.size() - at);
                ws_.write_some(at + n == text.size(), asio::buffer(text.data() + at, n), ec);
                gone_ = static_cast<bool>(ec);
            }
        }
        void close(int code) {
            if (gone_) return;
            beast::error_code ec;
            ws_.close(websocket::close_reason(static_cast<std::uint16_t>(code)), ec);
            gone_ = true;
        }
        // Reads until the client goes away.
        void drain() {
            while (receive()) {
            }
        }

    private:
        websocket::stream<beast::ssl_stream<tcp::socket>>& ws_;
        bool gone_ = false;
    };
    using Script = std::function<void(Peer&)>;

    HostileServer(const testsupport::CertificateFiles& files, Script script)
        : tls_(asio::ssl::context::tls_server), script_(std::move(script)) {
        tls_.use_certificate_chain_file(files.certificate.string());
        tls_.use_private_key_file(files.key.string(), asio::ssl::context::pem);
        acceptor_.open(tcp::v4());
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        acceptThread_ = std::thread([this] { acceptLoop(); });
    }
    ~HostileServer() {
        stopping_ = true;
        {
            // Sockets blocked in a read or a write return once shut down.
            std::lock_guard lock(mutex_);
            for (int handle : handles_) ::shutdown(handle, SHUT_RDWR);
        }
        beast::error_code ignored;
        tcp::socket wake(ioc_);
        wake.connect(acceptor_.local_endpoint(), ignored);
        acceptThread_.join();
        for (auto& thread : connections_) thread.join();
    }
    std::string url() const { return "wss://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    int upgrades() const { return upgrades_.load(); }

private:
    void acceptLoop() {
        for (;;) {
            beast::error_code ec;
            tcp::socket socket(ioc_);
            acceptor_.accept(socket, ec);
            if (ec || stopping_) return;
            std::lock_guard lock(mutex_);
            handles_.push_back(socket.native_handle());
            connections_.emplace_back([this, socket = std::move(socket)]() mutable { serve(std::move(socket)); });
        }
    }
    void serve(tcp::socket socket) {
        const int handle = socket.native_handle();
        {
            websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), tls_);
            beast::error_code ec;
            ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
            if (!ec) {
                ws.read_message_max(1 << 20);
                ws.auto_fragment(false);  // a message is one frame, however big
                ws.accept(ec);
            }
            if (!ec) {
                ++upgrades_;
                Peer peer(ws);
                script_(peer);
                peer.drain();
            }
            // Forgotten before it is closed: a later socket may get the same number.
            std::lock_guard lock(mutex_);
            std::erase(handles_, handle);
        }
    }

    asio::io_context ioc_;
    asio::ssl::context tls_;
    tcp::acceptor acceptor_{ioc_};
    const Script script_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> upgrades_{0};
    std::thread acceptThread_;
    std::mutex mutex_;  // guards the two below
    std::vector<std::thread> connections_;
    std::vector<int> handles_;
};

std::string welcome() { return Json{{"type", "welcome"}, {"currentSyncId", 7}, {"durableFileWrites", 1}}.dump(); }

// A feed of the harness's space on the network sockets, trusting the test authority.
class HostileFeed : public ::testing::Test {
public:
    void start(const std::string& url) {
        auth->signIn(kUser);
        OrvSyncFeed::Environment environment;
        environment.auth = auth;
        environment.syncURL = url;
        environment.appOrigin = "https://app.example.test";
        environment.container = folder.path();
        environment.sockets = BeastSyncSockets::make({certificates.caFile()});
        environment.clock = clock;
        environment.wallClock = wallClock;
        environment.notifications = &notifications;
        environment.timings.keepaliveInterval = 1000;  // no pings while the clock is moved on
        feed = OrvSyncFeed::make(kSpace, environment);
        feed->start();
    }
    ~HostileFeed() override {
        if (feed) feed->stop();
    }

    platform::LogCapture log;
    platform::testing::TestFolder folder{"orvale-hostile"};
    testsupport::TestCertificates certificates{folder.path() / "tls"};
    std::shared_ptr<FakeFeedAuth> auth = std::make_shared<FakeFeedAuth>();
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::ManualWallClock> wallClock = std::make_shared<platform::ManualWallClock>();
    platform::NotificationCenter notifications{std::nullopt};
    std::shared_ptr<OrvSyncFeed> feed;
};

// Thousands of frames the service never sends, as fast as the socket takes them: the log holds a
// few lines of each kind, each quoting at most 200 bytes, and the socket stays up.
TEST_F(HostileFeed, AFloodOfBadFramesWritesABoundedLog) {
    const std::string big(10000, 'x');
    constexpr int rounds = 1000;
    HostileServer server(certificates.loopback(), [&](HostileServer::Peer& peer) {
        peer.receive();  // the hello
        peer.send(welcome());
        peer.send(snapshot(7).dump());
        for (int i = 0; i < rounds; ++i) {
            peer.send("{\"type\":\"" + big + std::to_string(i) + "\"}");
            peer.send("[" + big);
            peer.send(Json{{"type", "err"}, {"code", big}, {"message", big}}.dump());
            peer.send(Json{{"type", "snapshot"}, {"state", big}}.dump());
        }
        peer.send(snapshot(9).dump());  // once its line is written, every frame before it was read
    });
    start(server.url());
    ASSERT_TRUE(eventually([&] { return log.contains("snapshot syncId 9"); }, 240s));
    std::size_t bytes = 0;
    for (const auto& record : log.records()) {
        bytes += record.message.size();
        EXPECT_LT(record.message.size(), 600u) << record.message.substr(0, 200);
    }
    EXPECT_LT(bytes, 60'000u);
    EXPECT_EQ(log.count("unparsable frame"), 10u);
    EXPECT_EQ(log.count("server err"), 10u);
    EXPECT_EQ(log.count(": ignoring xxx"), 10u);
    EXPECT_EQ(log.count("snapshot without state"), 10u);
    EXPECT_FALSE(log.contains(": socket down —"));
    EXPECT_EQ(server.upgrades(), 1);
}

// A server that accepts every upgrade and then breaks the protocol is asked ever less often: the
// back-off grows 1, 2, 4, 8, 16 s as if the upgrades had failed.
TEST_F(HostileFeed, TheBackOffGrowsAgainstAServerThatBreaksTheProtocolAfterTheUpgrade) {
    HostileServer server(certificates.loopback(), [](HostileServer::Peer& peer) {
        peer.receive();
        peer.send("{\"type\":\"hello\"}");  // anything but a welcome
        peer.close(1011);
    });
    start(server.url());
    std::size_t connects = 1;
    for (int delay : {1, 2, 4, 8, 16}) {
        SCOPED_TRACE(delay);
        ASSERT_TRUE(eventually([&] { return log.count(": socket down —") == connects; }));
        feed->drainForTesting();  // the reconnect is due `delay` after the socket went down
        clock->advance(std::chrono::milliseconds(delay * 1000 - 100));
        feed->drainForTesting();
        EXPECT_EQ(log.count("connecting ("), connects);
        clock->advance(100ms);
        ASSERT_TRUE(eventually([&] { return log.count("connecting (") == connects + 1; }));
        ++connects;
    }
    EXPECT_TRUE(eventually([&] { return server.upgrades() == 6; }));
}

// The socket takes a message of exactly its limit, in one frame or many, and refuses one of a
// byte more (the feed's limit is 256 MiB; here it is small). A refused message ends the
// connection: nothing of it is handed on.
TEST_F(HostileFeed, TheSocketTakesAMessageUpToItsLimitAndNotAByteMore) {
    constexpr std::size_t limit = 64 * 1024;
    struct Case {
        const char* name;
        std::size_t size, fragment;
        bool taken;
    };
    const Case cases[] = {
        {"at the limit, one frame", limit, 0, true},
        {"at the limit, frames of 1,000 bytes", limit, 1000, true},
        {"a byte over, one frame", limit + 1, 0, false},
        {"a byte over, frames of 1,000 bytes", limit + 1, 1000, false},
        {"a byte over, the last frame carrying it", limit + 1, limit, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text(c.size, 'x');
        for (std::size_t i = 0; i < text.size(); i += 997) text[i] = static_cast<char>('a' + i % 26);
        HostileServer server(certificates.loopback(), [&](HostileServer::Peer& peer) {
            if (c.fragment == 0) peer.send(text);
            else peer.sendInFragments(text, c.fragment);
        });
        SyncSocket::Request request;
        request.url = *OrvSyncFeed::socketURL(server.url(), kSpace, "c0ffee00-0000-4000-8000-000000000000");
        request.timeoutSeconds = 20;
        request.maxMessageBytes = limit;
        auto sockets = BeastSyncSockets::make({certificates.caFile()});  // runs the socket's I/O thread
        auto socket = sockets(request, {});
        std::promise<SyncSocket::Received> first;
        socket->receive([&](SyncSocket::Received received) { first.set_value(std::move(received)); });
        auto answer = first.get_future();
        ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
        const auto received = answer.get();
        if (c.taken) {
            ASSERT_TRUE(received.message) << received.error.value_or("");
            EXPECT_EQ(received.message->joined(), text);
        } else {
            // The socket fails the connection at once; what the TLS layer says of the server's
            // bytes that follow depends on timing.
            EXPECT_FALSE(received.message);
            EXPECT_TRUE(received.error && received.error->starts_with("receive failed: ")) << received.error.value_or("");
        }
        socket->close(1000);
    }
}

// A snapshot of one project with files enough for `target` bytes of text.
std::string bigSnapshot(std::size_t target) {
    const std::string project = "0e000000-0000-4000-8000-000000000001";
    std::string frame = R"({"type":"snapshot","syncId":8,"state":{"episodes":[{"id":")" + project +
                        R"(","title":"Archive","parentId":null}],"folders":[],"versions":[],"docs":[],"docFolders":[],"attachments":[)";
    frame.reserve(target);
    char row[512];
    for (std::size_t i = 0; frame.size() < target - 600; ++i) {
        const int length = std::snprintf(
            row, sizeof row,
            R"(%s{"id":"0a%06zx-0000-4000-8000-%012zx","itemId":"%s","fileName":"take %zu of the session recorded in the big room.wav",)"
            R"("fileSize":%zu,"source":"upload","currentVersionId":"0b%06zx-0000-4000-8000-%012zx",)"
            R"("contentHash":"%064zx","createdAt":"2026-01-01T00:00:00.000Z","updatedAt":"2026-01-02T00:00:00.000Z"})",
            i == 0 ? "" : ",", i >> 24, i, project.c_str(), i, 1000 + i, i >> 24, i, i);
        frame.append(row, static_cast<std::size_t>(length));
    }
    frame += "]}}";
    return frame;
}

// A delta of renames of the one file of `smallSnapshot()`, syncIds 9 onwards, with operations
// enough for `target` bytes of text; `lastSyncId` is the syncId of its last operation.
std::string bigDelta(std::size_t target, std::int64_t& lastSyncId) {
    std::string frame = R"({"type":"delta","lastSyncId":8,"ops":[)";
    frame.reserve(target);
    char entry[768];
    std::int64_t syncId = 8;
    while (frame.size() < target - 800) {
        ++syncId;
        const int length = std::snprintf(
            entry, sizeof entry,
            R"(%s{"syncId":%lld,"serverTs":"2026-01-02T00:00:00.000Z","op":{"type":"attachment.rename",)"
            R"("opId":"0e000000-0000-4000-8000-%012lld","entityId":"0a000000-0000-4000-8000-000000000001",)"
            R"("fileName":"take %lld of the session recorded in the big room.wav","spaceId":"%s",)"
            R"("actorId":"bbbbbbbb-1111-4a2b-9c3d-000000000002","clientId":"c11e0000-0000-4000-8000-000000000002",)"
            R"("clientSeq":%lld,"timestamp":1767312000000,"v":1}})",
            syncId == 9 ? "" : ",", static_cast<long long>(syncId), static_cast<long long>(syncId),
            static_cast<long long>(syncId), kSpace, static_cast<long long>(syncId));
        frame.append(entry, static_cast<std::size_t>(length));
    }
    lastSyncId = syncId;
    return frame + R"(],"syncId":)" + std::to_string(syncId) + "}";
}

// A snapshot at syncId 8 of one project with the one file the big delta renames.
std::string smallSnapshot() {
    return R"({"type":"snapshot","syncId":8,"state":{"episodes":[{"id":"0e000000-0000-4000-8000-000000000001",)"
           R"("title":"Archive","parentId":null}],"folders":[],"versions":[],"docs":[],"docFolders":[],"attachments":[)"
           R"({"id":"0a000000-0000-4000-8000-000000000001","itemId":"0e000000-0000-4000-8000-000000000001",)"
           R"("fileName":"take.wav","fileSize":3,"source":"upload","createdAt":"2026-01-01T00:00:00.000Z",)"
           R"("updatedAt":"2026-01-01T00:00:00.000Z"}]}})";
}

// Sends `frame` once the feed is up (after `before`, when given), in frames of `fragment` bytes
// (0: one frame), and measures what the process holds from the moment it is sent to the moment
// `taken` holds (its rows or operations are the feed's): at most twice its size more than before.
void expectAtMostTwiceItsSize(HostileFeed& test, const std::string& frame, std::size_t fragment,
                              const std::function<bool()>& taken, const std::string& before = "") {
    std::mutex mutex;
    std::condition_variable go;
    bool send = false, ended = false;
    HostileServer server(test.certificates.loopback(), [&](HostileServer::Peer& peer) {
        peer.receive();
        peer.send(welcome());
        if (!before.empty()) peer.send(before);
        std::unique_lock lock(mutex);
        go.wait(lock, [&] { return send || ended; });
        if (!send) return;
        if (fragment == 0) peer.send(frame);
        else peer.sendInFragments(frame, fragment);
    });
    // However the test ends, the script stops waiting before the server is torn down.
    struct End {
        std::mutex& mutex;
        std::condition_variable& go;
        bool& ended;
        ~End() {
            std::lock_guard lock(mutex);
            ended = true;
            go.notify_all();
        }
    } end{mutex, go, ended};
    test.start(server.url());
    ASSERT_TRUE(eventually([&] { return test.log.contains("socket open"); }));
    if (!before.empty()) {
        ASSERT_TRUE(eventually([&] { return test.log.contains("snapshot syncId 8"); }));
    }
    test.feed->drainForTesting();

    const Held start = restartPeak();
    {
        std::lock_guard lock(mutex);
        send = true;
    }
    go.notify_all();
    ASSERT_TRUE(eventually(taken, 500s));
    test.feed->drainForTesting();
    const Held after = held();
    const auto cost = after.peak - start.now;
    const auto kept = after.now - start.now;
    std::fprintf(stderr, "a %zu-byte message in frames of %zu bytes: %.2f times its size at the peak, %.2f kept\n",
                 frame.size(), fragment ? fragment : frame.size(),
                 static_cast<double>(cost) / static_cast<double>(frame.size()),
                 static_cast<double>(kept) / static_cast<double>(frame.size()));
    EXPECT_LE(cost, 2 * static_cast<std::int64_t>(frame.size()));
    EXPECT_FALSE(test.log.contains("snapshot refused"));
    EXPECT_FALSE(test.log.contains("full snapshot owed"));
    EXPECT_FALSE(test.log.contains(": socket down —"));
}

void expectASnapshotAtMostTwiceItsSize(HostileFeed& test, const std::string& frame, std::size_t fragment) {
    expectAtMostTwiceItsSize(test, frame, fragment, [&] { return test.log.contains("snapshot syncId 8"); });
}

// One snapshot of 200 MiB in a single frame.
TEST_F(HostileFeed, A200MiBFrameCostsAtMostTwiceItsSize) {
    expectASnapshotAtMostTwiceItsSize(*this, bigSnapshot(200u << 20), 0);
}

// One delta of 100 MiB of operations in a single frame, held until its operations are applied.
TEST_F(HostileFeed, A100MiBDeltaCostsAtMostTwiceItsSize) {
    std::int64_t last = 0;
    const std::string delta = bigDelta(100u << 20, last);
    expectAtMostTwiceItsSize(
        *this, delta, 0, [&] { return feed->cursorForTesting().cursor == last; }, smallSnapshot());
    const auto rows = feed->cursorForTesting().rows;
    EXPECT_EQ(rows.files.at("0a000000-0000-4000-8000-000000000001").name,
              "take " + std::to_string(last) + " of the session recorded in the big room.wav");
}

// A message cut into thousands of tiny frames is read whole, and its pieces cost no more than
// one frame would.
TEST_F(HostileFeed, AMessageInTinyFramesIsReadWholeAtMostTwiceItsSize) {
    expectASnapshotAtMostTwiceItsSize(*this, bigSnapshot(1u << 20), 16);
}

}  // namespace
