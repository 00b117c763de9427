// What a local client without any credential can cost the local API server: slow and oversized
// heads, more connections than the limit, bodies of refused requests, replies too large for a
// header, failed thread starts and floods of refusals. Real sockets; limits lowered so that each
// is reached quickly. A normal client is answered throughout.
#include "tests/api/ApiTestSupport.h"

#include "Extension/DomainConnection.h"
#include "Server/api/BackendDispatch.h"
#include "Server/api/RefusalLog.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <chrono>
#include <thread>

using namespace apitest;
using DomainService::ItemIdentifier;
using namespace std::chrono_literals;

namespace {

constexpr const char* localKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* secret = "s3cret";

// A connection to the server that the test writes to byte by byte.
class RawSocket {
public:
    explicit RawSocket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (fd_ < 0) throw std::runtime_error("socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect");
    }
    ~RawSocket() { ::close(fd_); }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Whether the server answered or closed within `deadline`.
    bool readable(std::chrono::milliseconds deadline) const {
        pollfd entry{fd_, POLLIN, 0};
        return ::poll(&entry, 1, static_cast<int>(deadline.count())) > 0;
    }
    // Everything the server sends until it closes (at most `deadline`).
    std::string receiveAll(std::chrono::milliseconds deadline = 30s) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        std::string text;
        char buffer[4096];
        while (std::chrono::steady_clock::now() < end) {
            if (!readable(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())))
                break;
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// The sockets the server has answered or closed, waiting (at most `deadline`) until there are
// `wanted` of them.
std::vector<RawSocket*> answeredSockets(const std::vector<std::unique_ptr<RawSocket>>& sockets, std::size_t wanted,
                                        std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::vector<RawSocket*> answered;
    std::vector<RawSocket*> open;
    for (const auto& socket : sockets) open.push_back(socket.get());
    while (answered.size() < wanted && !open.empty()) {
        std::vector<pollfd> entries;
        for (RawSocket* socket : open) entries.push_back({socket->fd(), POLLIN, 0});
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(entries.data(), entries.size(), static_cast<int>(left.count())) <= 0) break;
        std::vector<RawSocket*> still;
        for (std::size_t i = 0; i < entries.size(); ++i)
            (entries[i].revents != 0 ? answered : still).push_back(open[i]);
        open = std::move(still);
    }
    return answered;
}

class ServerLimitsTest : public ::testing::Test {
protected:
    void start(api::LocalHttpServer::Limits limits) {
        platform::Log::setLevel(platform::LogLevel::info);
        accounts = std::make_shared<FakeAccountBackend>();
        api::BackendDispatch::Options options{localKey, std::make_shared<FakeSettings>(), std::make_shared<FakeClock>()};
        options.limits = std::move(limits);
        options.refusals = refusals;
        dispatch = std::make_unique<api::BackendDispatch>(std::optional<std::uint16_t>(0), accounts,
                                                          api::domainBackendType<FakeDomainBackend>, options);
        domain = std::make_shared<FakeDomainBackend>("Alice", secret);
        (*dispatch)["dom-1"] = domain;
        port = dispatch->port();
    }
    // A normal client's call; fails the test when it is not answered.
    void expectNormalClientAnswered() const {
        DomainConnection client("127.0.0.1", port, "dom-1", secret);
        client.setTimeout(20s);
        EXPECT_NO_THROW(client.call(DomainService::LatestRankParameter{}));
    }
    std::string head(const std::string& target = "/LatestRank?arguments=%7B%7D") const {
        return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nx-domain: dom-1\r\nx-authorization: " + secret + "\r\n";
    }

    std::shared_ptr<api::RefusalLog> refusals = std::make_shared<api::RefusalLog>();
    std::shared_ptr<FakeAccountBackend> accounts;
    std::shared_ptr<FakeDomainBackend> domain;
    std::unique_ptr<api::BackendDispatch> dispatch;
    std::uint16_t port = 0;
};

// One byte at a time no longer keeps a connection: the whole head has a deadline.
TEST_F(ServerLimitsTest, ATricklingHeadIsCutAtItsDeadline) {
    api::LocalHttpServer::Limits limits;
    limits.headTimeout = 500ms;
    start(limits);
    RawSocket slow(port);
    std::atomic<bool> cut{false};
    std::thread trickler([&] {
        const std::string text = head() + "x-padding: ";
        for (std::size_t i = 0; !cut; ++i) {
            if (!slow.send(std::string_view(&text[i % text.size()], 1))) break;
            std::this_thread::sleep_for(20ms);  // the attack itself: a byte well within every idle wait
        }
    });
    expectNormalClientAnswered();
    const std::string reply = slow.receiveAll();
    cut = true;
    trickler.join();
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 408 Request Timeout");
    EXPECT_EQ(domain->calls().size(), 1u);  // the normal client's
}

// Beyond the connection limit the connection that has waited longest for its head makes room: a
// client that sends its request at once is answered while silent ones crowd the server.
TEST_F(ServerLimitsTest, SilentConnectionsBeyondTheLimitDoNotKeepAClientOut) {
    api::LocalHttpServer::Limits limits;
    limits.maxConnections = 8;
    limits.headTimeout = 60s;
    start(limits);
    std::vector<std::unique_ptr<RawSocket>> silent;
    for (int i = 0; i < 30; ++i) {
        silent.push_back(std::make_unique<RawSocket>(port));
        ASSERT_TRUE(silent.back()->send("POST /LatestRank HTTP/1.1\r\n"));
    }
    expectNormalClientAnswered();
    expectNormalClientAnswered();
    // All but the newest few were dropped to make room.
    EXPECT_GE(answeredSockets(silent, 30 - limits.maxConnections, 30s).size(), 30 - limits.maxConnections);
}

TEST_F(ServerLimitsTest, OversizedHeadsAreRefusedAndHeldMemoryIsBounded) {
    api::LocalHttpServer::Limits limits;
    limits.maxHeadBytes = 64 * 1024;
    limits.pendingHeadBytes = 128 * 1024;
    limits.headTimeout = 60s;
    start(limits);

    // One head over the limit.
    RawSocket large(port);
    large.send(head("/LatestRank?arguments=" + std::string(100 * 1024, 'a')) + "\r\n");
    EXPECT_EQ(statusLine(large.receiveAll()), "HTTP/1.1 431 Request Header Fields Too Large");

    // Many unfinished heads under the limit: together they may hold only so much.
    std::vector<std::unique_ptr<RawSocket>> pending;
    for (int i = 0; i < 10; ++i) {
        pending.push_back(std::make_unique<RawSocket>(port));
        pending.back()->send(head() + "x-padding: " + std::string(60 * 1024, 'p'));
    }
    // Each takes 48 KiB of the common limit for its 60 KiB: two fit, the others are refused.
    const auto refused = answeredSockets(pending, 8, 30s);
    EXPECT_EQ(refused.size(), 8u);
    for (RawSocket* socket : refused)
        EXPECT_EQ(statusLine(socket->receiveAll()), "HTTP/1.1 503 Service Unavailable");
    EXPECT_LE(dispatch->serverStats().peakPendingHeadBytes, limits.pendingHeadBytes);
    // The heads still pending hold their share; a usual request needs none of it.
    expectNormalClientAnswered();
}

// A header line too long for the HTTP library gets its status, not a silent close.
TEST_F(ServerLimitsTest, AHeaderLineOverTheLibrarysLimitAnswers431) {
    start({});
    RawSocket socket(port);
    socket.send(head() + "x-big: " + std::string(70 * 1024, 'b') + "\r\n\r\n");
    EXPECT_EQ(statusLine(socket.receiveAll()), "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_TRUE(domain->calls().empty());
}

// A refused request is answered from its head: its body is never waited for, nor read.
TEST_F(ServerLimitsTest, RefusedRequestsAreAnsweredBeforeTheirBody) {
    start({});
    struct Row {
        std::string request;
        std::string status;
    };
    const std::string announced = "Content-Length: 104857600\r\n\r\nfirst bytes of a body that never ends";
    const std::vector<Row> rows = {
        {"POST /Create?arguments=%7B%7D HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
             "\r\nx-domain: dom-1\r\nx-authorization: wrong\r\n" + announced,
         "HTTP/1.1 401 Authentication required"},
        {"POST /Create?arguments=%7B%7D HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
             "\r\nx-domain: nobody\r\n" + announced,
         "HTTP/1.1 404 Not found"},
        {"POST /Nowhere HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + announced,
         "HTTP/1.1 500 Not implemented"},
        {"POST /CreateAccount?arguments=%7B%7D HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
             "\r\nx-domain: \r\n" + announced,
         "HTTP/1.1 401 Authentication required"},
        {"POST /Create HTTP/1.1\r\nHost: evil.example\r\n" + announced, "HTTP/1.1 403 Forbidden"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.request.substr(0, row.request.find("\r\n")));
        RawSocket socket(port);
        socket.send(row.request);
        EXPECT_EQ(statusLine(socket.receiveAll()), row.status);
    }
    EXPECT_TRUE(domain->calls().empty());
    EXPECT_TRUE(accounts->calls().empty());

    // With its credential the same request's body is read and handed on.
    DomainConnection client("127.0.0.1", port, "dom-1", secret);
    client.call(DomainService::CreateParameter{}, std::string(300 * 1024, 'c'));
    ASSERT_EQ(domain->calls().size(), 1u);
    EXPECT_EQ(domain->calls()[0].body.size(), 300u * 1024);
}

// A route's body limit is checked against the announced length before any of the body is read:
// a route whose call takes no body refuses any, a body past the server's limit is refused, and
// bodies being read at once share one bound, past which the next is refused, until room is made.
TEST_F(ServerLimitsTest, BodiesAreRefusedBeforeTheyAreReadPastTheirRoutesLimitOrTheSharedBound) {
    api::LocalHttpServer::Limits limits;
    limits.maxBodyBytes = 2u << 20;
    limits.pendingBodyBytes = 1u << 20;
    start(limits);
    const std::string create = "/Create?arguments=" + DomainConnection::percentEncode(json::encode(DomainService::CreateParameter{}));
    auto announcing = [&](const std::string& target, std::uint64_t bytes) {
        return head(target) + "Content-Length: " + std::to_string(bytes) + "\r\n\r\n";
    };
    // Nothing of these bodies is ever sent: the answer comes from the head.
    for (const auto& [target, bytes] : std::vector<std::pair<std::string, std::uint64_t>>{
             {"/LatestRank?arguments=%7B%7D", 1},           // its call takes no body
             {create, (2u << 20) + 1},  // past the server's limit
         }) {
        SCOPED_TRACE(target);
        RawSocket socket(port);
        socket.send(announcing(target, bytes));
        EXPECT_EQ(statusLine(socket.receiveAll(10s)), "HTTP/1.1 413 Payload Too Large");
    }

    // One body of 800 KiB on its way holds its room; a second of 400 KiB has none left.
    RawSocket first(port);
    first.send(announcing(create, 800u << 10) + std::string(100u << 10, 'a'));
    ASSERT_TRUE(testsupport::eventually([&] { return dispatch->serverStats().peakPendingBodyBytes == (800u << 10); }));
    {
        RawSocket second(port);
        second.send(announcing(create, 400u << 10));
        EXPECT_EQ(statusLine(second.receiveAll(10s)), "HTTP/1.1 413 Payload Too Large");
        // Nor may a body of unannounced length grow past the room left.
        RawSocket chunked(port);
        chunked.send(head(create) + "Transfer-Encoding: chunked\r\n\r\n");
        const std::string chunk(64u << 10, 'c');
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        for (int i = 0; i < 8 && chunked.send(size + chunk + "\r\n"); ++i) {
        }
        EXPECT_EQ(statusLine(chunked.receiveAll(10s)), "HTTP/1.1 413 Payload Too Large");
    }
    EXPECT_TRUE(domain->calls().empty());
    first.send(std::string(700u << 10, 'a'));
    EXPECT_EQ(statusLine(first.receiveAll(10s)), "HTTP/1.1 200 OK");
    ASSERT_EQ(domain->calls().size(), 1u);
    EXPECT_EQ(domain->calls()[0].body.size(), 800u << 10);
    // Its room is back once its call is over.
    DomainConnection client("127.0.0.1", port, "dom-1", secret);
    client.call(DomainService::CreateParameter{}, std::string(900u << 10, 'd'));
    EXPECT_EQ(domain->calls().size(), 2u);
    EXPECT_LE(dispatch->serverStats().peakPendingBodyBytes, 1u << 20);
    expectNormalClientAnswered();
}

// A body that arrives slower than the least rate is cut, however steadily its bytes come.
TEST_F(ServerLimitsTest, ASlowBodyIsCutAtItsDeadline) {
    api::LocalHttpServer::Limits limits;
    limits.transferTimeout = 300ms;
    limits.minimumRate = 1024;
    start(limits);
    RawSocket slow(port);
    slow.send(head("/Create?arguments=%7B%7D") + "Content-Length: 1000000\r\n\r\n");
    std::atomic<bool> cut{false};
    std::thread trickler([&] {
        while (!cut && slow.send("x")) std::this_thread::sleep_for(20ms);  // 50 bytes a second
    });
    const std::string reply = slow.receiveAll();
    cut = true;
    trickler.join();
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 408 Request Timeout");
    EXPECT_TRUE(domain->calls().empty());
}

TEST(LocalHttpServerLimits, AFailedThreadStartIsRefusedLikeAFullServer) {
    api::LocalHttpServer server;
    api::LocalHttpServer::Limits limits;
    limits.startThread = [](std::function<void()>) -> std::thread {
        throw std::system_error(EAGAIN, std::generic_category(), "no thread");
    };
    server.setLimits(limits);
    server.route(api::HttpMethod::get, "/x", [](api::HttpRequest&) { return api::HttpReply{}; });
    server.start(0);
    RawSocket socket(server.port());
    socket.send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(statusLine(socket.receiveAll()), "HTTP/1.1 503 Service Unavailable");
}

// Every request gets a status line, and every 500 a log line: a reply header too large for the
// HTTP library becomes a 500, and so does a handler that throws, whatever it throws, and a route
// that does not exist on a server without an unmatched handler. A body that fails after the
// status line is out is cut off, with its line too.
TEST(LocalHttpServerLimits, AReplyHeaderOverTheLimitBecomesALogged500) {
    platform::LogCapture logs;
    api::LocalHttpServer server;
    server.route(api::HttpMethod::get, "/big", [](api::HttpRequest&) {
        return api::HttpReply{200, "OK", {{"API-Response", std::string(api::maxHeaderValueBytes + 1, 'a')}}, {}};
    });
    server.route(api::HttpMethod::get, "/throws", [](api::HttpRequest&) -> api::HttpReply {
        throw std::runtime_error("broken handler");
    });
    server.route(api::HttpMethod::get, "/throws-other", [](api::HttpRequest&) -> api::HttpReply { throw 17; });
    server.route(api::HttpMethod::get, "/cut", [](api::HttpRequest&) {
        return api::HttpReply{200, "OK", {}, [](const api::BodyWriter& writer) {
                                  writer("partial");
                                  throw std::runtime_error("encoder gave up");
                              }};
    });
    server.start(0);
    for (const std::string path : {"/big", "/throws", "/throws-other", "/nowhere"}) {
        RawSocket socket(server.port());
        socket.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(statusLine(socket.receiveAll()), "HTTP/1.1 500 Internal Server Error") << path;
    }
    RawSocket socket(server.port());
    socket.send("GET /cut HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string cut = socket.receiveAll();
    EXPECT_EQ(statusLine(cut), "HTTP/1.1 200 OK");
    EXPECT_TRUE(cut.ends_with("partial")) << cut;
    EXPECT_TRUE(logs.contains(platform::LogLevel::error, "the reply's header API-Response of 65534 bytes is over the limit"));
    EXPECT_TRUE(logs.contains(platform::LogLevel::error, "/throws: unknown error broken handler"));
    EXPECT_TRUE(logs.contains(platform::LogLevel::error, "/throws-other: unknown error (not a std::exception)"));
    EXPECT_TRUE(logs.contains(platform::LogLevel::error, "/cut: the reply was cut off: encoder gave up"));
    EXPECT_TRUE(logs.contains(platform::LogLevel::error, "/nowhere: no route and no handler for unmatched requests"));
}

TEST(RefusalLog, KeepsABoundedRateAndCountsWhatItLeavesOut) {
    auto clock = std::make_shared<platform::ManualClock>();
    api::RefusalLog log(clock, 1, 3);
    platform::LogCapture logs;
    auto& logger = platform::Log::logger("dispatch");
    int admitted = 0;
    for (int i = 0; i < 10; ++i)
        if (log.admit(logger)) ++admitted;
    EXPECT_EQ(admitted, 3);
    EXPECT_EQ(log.omitted(), 7u);
    EXPECT_FALSE(logs.contains("not logged"));
    clock->advance(1s);
    EXPECT_TRUE(log.admit(logger));
    EXPECT_TRUE(logs.contains(platform::LogLevel::error, "⛔️ 7 refused requests were not logged"));
    EXPECT_FALSE(log.admit(logger));
    clock->advance(10s);  // refills up to the burst only
    EXPECT_TRUE(log.admit(logger) && log.admit(logger) && log.admit(logger));
    EXPECT_FALSE(log.admit(logger));
}

// Refusals cost no credential: their lines are bounded, and a logged argument is clipped.
TEST_F(ServerLimitsTest, RefusalLinesAreBoundedAndClipped) {
    auto clock = std::make_shared<platform::ManualClock>();
    refusals = std::make_shared<api::RefusalLog>(clock, 1, 5);
    start({});
    platform::LogCapture logs;
    for (int i = 0; i < 20; ++i) sendRaw(port, buildRequest("POST", "/LatestRank", port, {}));
    EXPECT_EQ(logs.count("no domain specified"), 5u);
    EXPECT_EQ(refusals->omitted(), 15u);

    clock->advance(1s);
    const std::string huge(600 * 1024, '[');
    sendRaw(port, buildRequest("POST", "/LatestRank?arguments=" + huge, port,
                               {"x-domain: dom-1", std::string("x-authorization: ") + secret}));
    EXPECT_TRUE(logs.contains("15 refused requests were not logged"));
    bool found = false;
    for (const auto& record : logs.records()) {
        if (record.message.find("malformed arguments") == std::string::npos) continue;
        found = true;
        EXPECT_LT(record.message.size(), 3 * api::maxLoggedValueBytes);
        EXPECT_NE(record.message.find("(614400 bytes)"), std::string::npos);
    }
    EXPECT_TRUE(found);
}

}  // namespace

// A call stuck on something nobody ends cannot hold the stop for ever: stop() gives up on it after
// its grace and answers that it did, a call that returns within the grace is joined, and the stuck
// one, released afterwards, finishes on the server's state (which outlives the server object)
// without touching freed memory.
TEST(LocalHttpServerLimits, StopGivesUpOnACallStillRunningAfterItsGrace) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        int entered = 0;
        bool open = false;
        bool finished = false;
    };
    auto stuck = std::make_shared<Gate>();
    auto server = std::make_unique<api::LocalHttpServer>();
    api::LocalHttpServer::Limits limits;
    limits.stopGrace = 300ms;
    server->setLimits(limits);
    server->route(api::HttpMethod::get, "/stuck", [stuck](api::HttpRequest&) {
        std::unique_lock lock(stuck->mutex);
        ++stuck->entered;
        stuck->changed.notify_all();
        stuck->changed.wait(lock, [&] { return stuck->open; });
        stuck->finished = true;
        stuck->changed.notify_all();
        return api::HttpReply{};
    });
    server->start(0);
    RawSocket socket(server->port());
    socket.send("GET /stuck HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    {
        std::unique_lock lock(stuck->mutex);
        ASSERT_TRUE(stuck->changed.wait_for(lock, 10s, [&] { return stuck->entered == 1; }));
    }
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(server->stop(), 1u);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(server->stop(), 0u);
    server.reset();
    {
        std::unique_lock lock(stuck->mutex);
        stuck->open = true;
        stuck->changed.notify_all();
        EXPECT_TRUE(stuck->changed.wait_for(lock, 10s, [&] { return stuck->finished; }));
    }
}
