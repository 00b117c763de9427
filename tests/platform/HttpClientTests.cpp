#include <gtest/gtest.h>

#include "platform/HttpClient.h"
#include "tests/platform/ScriptedHttpServer.h"
#include "tests/platform/TestFolder.h"
#include "tests/support/Eventually.h"

#include <atomic>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using platform::testing::ScriptedHttpServer;
using platform::testing::TestFolder;

namespace platform {
namespace {

bool hasHeaderLine(const std::string& head, const std::string& line) {
    return head.find("\r\n" + line + "\r\n") != std::string::npos;
}
bool namesHeader(const std::string& head, std::string name) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("\r\n" + name + ":") != std::string::npos;
}

TEST(HttpClient, PermittedAddresses) {
    const std::vector<std::pair<std::string, bool>> rows = {
        {"https://api.example.test/auth", true},
        {"HTTPS://API.EXAMPLE.TEST", true},
        {"http://127.0.0.1:8080/x", true},
        {"http://localhost/x", true},
        {"http://[::1]:9/x", true},
        {"http://api.example.test/x", false},
        {"http://127.0.0.2/x", false},
        {"http://localhost.example.test/x", false},
        {"ftp://127.0.0.1/x", false},
        {"file:///etc/passwd", false},
        {"", false},
        {"not a url", false},
    };
    for (const auto& [url, permitted] : rows) EXPECT_EQ(HttpClient::isPermittedURL(url), permitted) << url;
    EXPECT_EQ(HttpClient::originText("https://h.example.test/p?sig=secret"), "https://h.example.test:443");
    for (const auto& [url, userInfo] : std::vector<std::pair<std::string, bool>>{
             {"https://h.example.test/p?u=a@b", false},
             {"https://ada@h.example.test/p", true},
             {"https://:secret@h.example.test/p", true},
             {"https://ada:secret@h.example.test/p", true}}) {
        auto parts = HttpClient::parseURL(url);
        ASSERT_TRUE(parts) << url;
        EXPECT_EQ(parts->userInfo, userInfo) << url;
        EXPECT_EQ(parts->host, "h.example.test") << url;
    }
}

TEST(HttpClient, SendsWhatItIsGivenAndReturnsEveryStatus) {
    ScriptedHttpServer server;
    server.reply(503, "Retry-After: 2\r\nX-Other: a\r\n", "busy");
    HttpClient::Profile profile;
    profile.userAgent = "orvale-test/1";
    HttpClient client(profile);
    HttpRequest request;
    request.method = "POST";
    request.url = server.url("/auth/v1/logout?scope=local");
    request.setHeader("apikey", "pk").setHeader("Authorization", "Bearer a");

    const HttpResponse response = client.send(request);
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(response.header("retry-after"), "2");
    EXPECT_EQ(response.body, "busy");
    ASSERT_EQ(server.received().size(), 1u);
    const std::string head = server.received()[0].head;
    EXPECT_TRUE(head.starts_with("POST /auth/v1/logout?scope=local HTTP/1.1\r\n")) << head;
    EXPECT_TRUE(hasHeaderLine(head, "User-Agent: orvale-test/1")) << head;
    EXPECT_TRUE(hasHeaderLine(head, "Authorization: Bearer a")) << head;
    // A POST without a body names no content type and does not wait for "100 Continue".
    EXPECT_FALSE(namesHeader(head, "Content-Type")) << head;
    EXPECT_FALSE(namesHeader(head, "Expect")) << head;
    EXPECT_FALSE(namesHeader(head, "Cookie")) << head;
}

TEST(HttpClient, BodyReadFromAFileRange) {
    TestFolder folder;
    const auto file = folder / "bytes.bin";
    {
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < 300000; ++i) out.put(static_cast<char>('a' + i % 26));
    }
    ScriptedHttpServer server;
    server.reply(200, "ETag: \"e\"\r\n", "");
    HttpClient client;
    HttpRequest request;
    request.method = "PUT";
    request.url = server.url("/storage/part?sig=x");
    request.bodyFile = HttpRequest::FileRange{file, 100000, 150000};
    EXPECT_EQ(client.send(request).header("ETag"), "\"e\"");
    ASSERT_EQ(server.received().size(), 1u);
    const auto sent = server.received()[0];
    EXPECT_TRUE(sent.head.starts_with("PUT /storage/part?sig=x HTTP/1.1\r\n")) << sent.head;
    EXPECT_TRUE(hasHeaderLine(sent.head + "\r\n", "Content-Length: 150000")) << sent.head;
    EXPECT_FALSE(namesHeader(sent.head, "Expect")) << sent.head;
    ASSERT_EQ(sent.body.size(), 150000u);
    EXPECT_EQ(sent.body[0], static_cast<char>('a' + 100000 % 26));
    EXPECT_EQ(sent.body.back(), static_cast<char>('a' + 249999 % 26));

    // A range the file does not hold, a folder, and a GET with a file body are refused unsent.
    request.bodyFile = HttpRequest::FileRange{file, 200000, 100001};
    EXPECT_THROW(client.send(request), HttpError);
    request.bodyFile = HttpRequest::FileRange{folder.path(), 0, 0};
    EXPECT_THROW(client.send(request), HttpError);
    request.bodyFile = HttpRequest::FileRange{file, 0, 1};
    request.method = "GET";
    EXPECT_THROW(client.send(request), HttpError);
    EXPECT_EQ(server.received().size(), 1u);
}

TEST(HttpClient, RefusesBeforeSending) {
    ScriptedHttpServer server;
    HttpClient client;
    const std::vector<HttpRequest> refused = {
        HttpRequest{.url = "http://api.example.test/x"},
        HttpRequest{.url = "ftp://127.0.0.1:" + std::to_string(server.port()) + "/x"},
        HttpRequest{.url = server.url("/x"), .headers = {{"X-Name", "a\r\nInjected: 1"}}},
        HttpRequest{.url = server.url("/x"), .headers = {{"Bad Name", "a"}}},
        HttpRequest{.method = "GET /x HTTP/1.1", .url = server.url("/x")},
    };
    for (const auto& request : refused) {
        try {
            client.send(request);
            ADD_FAILURE() << request.url;
        } catch (const HttpError& e) {
            EXPECT_EQ(e.kind(), HttpError::Kind::refused) << e.what();
        }
    }
    EXPECT_TRUE(server.received().empty());
}

TEST(HttpClient, RedirectsAreFollowedOnlyWhenAskedAndCredentialsStayWithTheirOrigin) {
    ScriptedHttpServer server;
    const std::string other = "http://localhost:" + std::to_string(server.port());
    HttpClient client;
    HttpRequest request{.url = server.url("/start")};
    request.setHeader("Authorization", "Bearer token").setHeader("apikey", "pk");

    server.reply(302, "Location: /same\r\n", "");
    EXPECT_EQ(client.send(request).status, 302);

    request.followRedirects = true;
    server.reply(302, "Location: /same\r\n", "");
    server.reply(307, "Location: " + other + "/elsewhere\r\n", "");
    server.reply(200, "", "done");
    const auto response = client.send(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "done");
    EXPECT_EQ(response.url, other + "/elsewhere");
    const auto received = server.received();
    ASSERT_EQ(received.size(), 4u);
    EXPECT_TRUE(hasHeaderLine(received[2].head, "Authorization: Bearer token")) << received[2].head;
    EXPECT_TRUE(received[3].head.starts_with("GET /elsewhere ")) << received[3].head;
    EXPECT_FALSE(namesHeader(received[3].head, "Authorization")) << received[3].head;
    EXPECT_FALSE(namesHeader(received[3].head, "apikey")) << received[3].head;

    server.reply(302, "Location: http://api.example.test/steal\r\n", "");
    try {
        client.send(request);
        ADD_FAILURE() << "a redirect to plain http elsewhere was followed";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::redirect);
        EXPECT_EQ(std::string(e.what()).find("steal"), std::string::npos) << e.what();
    }
}

TEST(HttpClient, APostRedirectedBy303ContinuesAsAGet) {
    ScriptedHttpServer server;
    server.reply(303, "Location: /result\r\n", "");
    server.reply(200, "", "ok");
    HttpRequest request{.method = "POST", .url = server.url("/form"), .body = "{\"a\":1}", .followRedirects = true};
    request.setHeader("Content-Type", "application/json");
    EXPECT_EQ(HttpClient().send(request).body, "ok");
    const auto received = server.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].body, "{\"a\":1}");
    EXPECT_TRUE(received[1].head.starts_with("GET /result ")) << received[1].head;
    EXPECT_FALSE(namesHeader(received[1].head, "Content-Type"));
}

TEST(HttpClient, AnswersOverTheLimitAndSilentPeersFail) {
    ScriptedHttpServer server;
    HttpClient::Profile profile;
    profile.maxBodyBytes = 10;
    HttpClient small(profile);
    server.reply(200, "", std::string(11, 'x'));
    try {
        small.send({.url = server.url("/big")});
        ADD_FAILURE();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::tooLarge);
    }
    server.reply(200, "", std::string(10, 'x'));
    EXPECT_EQ(small.send({.url = server.url("/fits")}).body.size(), 10u);

    server.hold();
    try {
        HttpClient().send({.url = server.url("/silent"), .idleTimeout = 1s});
        ADD_FAILURE();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::timeout) << e.what();
    }
}

// A request whose owner stops is cut off while it waits for an answer, long before its time-out.
TEST(HttpClient, ARequestEndsWhenItIsCancelledWhileItWaits) {
    ScriptedHttpServer server;
    server.hold();
    std::atomic<bool> stopping{false};
    std::atomic<int> asked{0};
    HttpRequest request{.method = "POST", .url = server.url("/held"), .body = "{}", .idleTimeout = 600s};
    request.cancelled = [&] {
        ++asked;
        return stopping.load();
    };
    std::optional<HttpError::Kind> failure;
    std::thread sender([&] {
        try {
            HttpClient().send(request);
        } catch (const HttpError& e) {
            failure = e.kind();
        }
    });
    // Asked while it waits; then cancelled, it ends.
    ASSERT_TRUE(testsupport::eventually([&] { return asked.load() >= 2; }));
    stopping = true;
    sender.join();
    EXPECT_EQ(failure, HttpError::Kind::cancelled);

    // Asked and never cancelled, a request is answered as ever.
    ScriptedHttpServer answering;
    answering.reply(200, "", "ok");
    request.url = answering.url("/answered");
    stopping = false;
    EXPECT_EQ(HttpClient().send(request).body, "ok");
}

TEST(HttpClient, ADeclaredLengthOverTheLimitFailsBeforeTheBody) {
    ScriptedHttpServer server;
    HttpClient::Profile profile;
    profile.maxBodyBytes = 10;
    HttpClient small(profile);
    const auto failure = [&](HttpRequest request) -> std::optional<HttpError::Kind> {
        try {
            small.send(request);
            return std::nullopt;
        } catch (const HttpError& e) {
            return e.kind();
        }
    };
    // The answer declares 11 bytes and sends none: only the declared length can fail it as too large.
    server.reply("HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(failure({.url = server.url("/declared")}), HttpError::Kind::tooLarge);
    // An error answer's body is held to the same limit; a HEAD's length is the resource's.
    server.reply("HTTP/1.1 500 Oops\r\nContent-Length: 99999999999999999999\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(failure({.url = server.url("/huge")}), HttpError::Kind::tooLarge);
    server.reply("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(small.send({.method = "HEAD", .url = server.url("/probe")}).header("Content-Length"), "1000000");
    server.reply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n0123456789");
    EXPECT_EQ(small.send({.url = server.url("/exact")}).body, "0123456789");
}

// A sink takes a successful answer's body as it arrives, bounded by the request's own limit; any
// other answer, a cut-off body and a failing sink each end as they would without one.
TEST(HttpClient, ABodySinkTakesSuccessfulAnswersPieceByPiece) {
    struct SinkFull : std::runtime_error {
        SinkFull() : std::runtime_error("the disk is full") {}
    };
    std::string big(300000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i * 7 % 26);
    const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    struct Case {
        const char* name;
        std::string reply;
        std::optional<std::uint64_t> limit;
        bool sinkThrows = false;
        std::string sunk;           // what the sink got, whole
        std::string body;           // what the response holds
        std::optional<HttpError::Kind> failure;
    };
    const std::vector<Case> cases = {
        {"a 200 goes to the sink", head + "Content-Length: 300000\r\n\r\n" + big, 300000, false, big, "", std::nullopt},
        {"a 206 too", "HTTP/1.1 206 Partial\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc", std::nullopt,
         false, "abc", "", std::nullopt},
        {"an error answer is collected", "HTTP/1.1 404 Gone\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnope",
         std::nullopt, false, "", "nope", std::nullopt},
        {"a declared length over the limit", head + "Content-Length: 300000\r\n\r\n" + big, 299999, false, "", "",
         HttpError::Kind::tooLarge},
        {"an undeclared length over the limit", head + "\r\n" + big, 1000, false, "", "", HttpError::Kind::tooLarge},
        {"a body cut short", head + "Content-Length: 300000\r\n\r\n" + big.substr(0, 1000), std::nullopt, false, "", "",
         HttpError::Kind::other},
        {"a failing sink", head + "Content-Length: 3\r\n\r\nabc", std::nullopt, true, "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server;
        server.reply(c.reply);
        std::string sunk;
        HttpRequest request{.url = server.url("/object")};
        request.maxBodyBytes = c.limit;
        request.bodySink = [&](std::string_view piece) {
            if (c.sinkThrows) throw SinkFull();
            sunk.append(piece);
        };
        try {
            const HttpResponse response = HttpClient().send(request);
            EXPECT_FALSE(c.failure || c.sinkThrows);
            EXPECT_EQ(response.body, c.body);
            EXPECT_TRUE(sunk == c.sunk) << sunk.size() << " bytes sunk";
        } catch (const SinkFull&) {
            EXPECT_TRUE(c.sinkThrows);
        } catch (const HttpError& e) {
            EXPECT_EQ(e.kind(), c.failure) << e.what();
            EXPECT_LT(sunk.size(), big.size());
            if (c.failure == HttpError::Kind::tooLarge) {
                EXPECT_LE(sunk.size(), *c.limit);
            }
        }
    }
}

// Reads share a kept connection; a write goes out on a connection of its own, which is closed
// after it, so libcurl can never send it again on a kept connection that closed meanwhile.
TEST(HttpClient, ReadsShareAKeptConnectionAndWritesNever) {
    ScriptedHttpServer server;
    HttpClient client;
    for (int i = 0; i < 2; ++i) server.replyKeepingConnection(200, "read");
    server.replyKeepingConnection(200, "written");
    server.replyKeepingConnection(200, "head");
    server.replyKeepingConnection(200, "read again");
    EXPECT_EQ(client.send({.url = server.url("/a")}).body, "read");
    EXPECT_EQ(client.send({.url = server.url("/b")}).body, "read");
    EXPECT_EQ(client.send({.method = "POST", .url = server.url("/w"), .body = "{}"}).body, "written");
    EXPECT_EQ(client.send({.method = "HEAD", .url = server.url("/h")}).status, 200);
    // A copy of the client shares its connections.
    const HttpClient copy = client;
    EXPECT_EQ(copy.send({.url = server.url("/c")}).body, "read again");

    const auto received = server.received();
    ASSERT_EQ(received.size(), 5u);
    EXPECT_EQ(received[1].connection, received[0].connection);
    EXPECT_NE(received[2].connection, received[0].connection) << "a write took a kept connection";
    EXPECT_EQ(received[3].connection, received[0].connection);
    EXPECT_EQ(received[4].connection, received[0].connection);

    // A client of its own keeps its own connections.
    server.replyKeepingConnection(200, "other");
    EXPECT_EQ(HttpClient().send({.url = server.url("/d")}).body, "other");
    EXPECT_NE(server.received().back().connection, received[0].connection);
}

// A kept connection that the peer closes as a request arrives: a read is sent again on a new
// connection and answered; a write, never on a kept connection, fails once and is not repeated.
TEST(HttpClient, AWriteIsNeverSentTwiceWhenItsPeerClosesTheConnection) {
    ScriptedHttpServer server;
    HttpClient client;
    server.replyKeepingConnection(200, "first");
    EXPECT_EQ(client.send({.url = server.url("/a")}).body, "first");
    server.dropConnection();
    server.replyKeepingConnection(200, "second");
    EXPECT_EQ(client.send({.url = server.url("/b")}).body, "second");
    auto received = server.received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[1].connection, received[0].connection);
    EXPECT_NE(received[2].connection, received[1].connection);
    EXPECT_TRUE(received[2].head.starts_with("GET /b ")) << received[2].head;

    for (const std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
        const auto before = server.received().size();
        server.dropConnection();
        server.replyKeepingConnection(200, "must not be asked");
        EXPECT_THROW(client.send({.method = method, .url = server.url("/w"), .body = "{\"n\":1}"}), HttpError) << method;
        received = server.received();
        ASSERT_EQ(received.size(), before + 1) << method << " was sent again";
        EXPECT_TRUE(received.back().head.starts_with(method + " /w ")) << received.back().head;
        // The unused reply is taken by a read, which a kept connection carries.
        EXPECT_EQ(client.send({.url = server.url("/r")}).body, "must not be asked");
    }
}

TEST(HttpClient, UnreachablePeerIsATransportFailure) {
    std::uint16_t port;
    {
        ScriptedHttpServer closed;
        port = closed.port();
    }
    try {
        HttpClient().send({.url = "http://127.0.0.1:" + std::to_string(port) + "/x"});
        ADD_FAILURE();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::connect) << e.what();
    }
}

}  // namespace
}  // namespace platform
