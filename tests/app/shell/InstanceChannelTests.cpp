#include "app/shell/AccountConnection.h"
#include "app/shell/InstanceChannel.h"
#include "tests/app/support/AppTestSupport.h"

#include <QLocalSocket>

#include <gtest/gtest.h>

namespace {

using apptest::waitFor;

TEST(InstanceChannelTest, ASecondLaunchHandsOverReopenOrItsAddressAndNothingElse) {
    apptest::TemporaryFolder container;
    std::vector<std::string> heard;
    InstanceChannel channel(container.path(), [&](const InstanceChannel::Request& request) {
        heard.push_back(request.reopen ? "reopen" : *request.url);
    });
    // A second channel on the same container is refused: one instance per container.
    EXPECT_THROW(InstanceChannel(container.path(), [](const auto&) {}), std::runtime_error);

    // The listener runs on this thread's event loop: each message is written and its connection
    // closed, and the listener reads them as the loop runs.
    auto send = [&](const QByteArray& bytes) {
        QLocalSocket socket;
        socket.connectToServer(QString::fromStdString((container.path() / InstanceChannel::socketName).string()));
        ASSERT_TRUE(socket.waitForConnected(5000));
        socket.write(bytes);
        ASSERT_TRUE(socket.waitForBytesWritten(5000));
        socket.disconnectFromServer();
    };
    send("reopen\n");
    send("orvaledrive://auth/callback?code=abc\n");
    send("rm -rf /\n");                                 // not understood: logged and dropped
    send("orvaledrive://auth/callback?code=\x1b[2J\n");  // control characters: dropped
    send(QByteArray(9000, 'x'));                         // past 8 KiB without a line end: dropped
    send(QByteArray("reopen"));                          // no line end: nothing
    send("reopen\n");
    ASSERT_TRUE(waitFor([&] { return heard.size() >= 3; }));
    EXPECT_EQ(heard, (std::vector<std::string>{"reopen", "orvaledrive://auth/callback?code=abc", "reopen"}));

    const std::vector<std::pair<std::string, bool>> lines{
        {"reopen", true}, {"orvaledrive:x", true}, {"Reopen", false}, {"reopen ", false}, {"http://x", false}, {"", false}};
    for (const auto& [line, understood] : lines) EXPECT_EQ(InstanceChannel::parse(line).has_value(), understood) << line;
}

TEST(InstanceChannelTest, AStaleSocketOfAnEndedInstanceIsReplaced) {
    apptest::TemporaryFolder container;
    { InstanceChannel first(container.path(), [](const auto&) {}); }
    EXPECT_FALSE(InstanceChannel::handOver(container.path(), "reopen"));
    EXPECT_NO_THROW(InstanceChannel(container.path(), [](const auto&) {}));
}

TEST(AccountConnectionTest, OnlyALoopbackHostnameIsUsed) {
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
        {std::nullopt, "127.0.0.1"},   {"", "127.0.0.1"},          {"127.0.0.1", "127.0.0.1"},
        {"127.0.0.2", "127.0.0.2"},    {"localhost", "127.0.0.1"}, {"::1", "127.0.0.1"},
        {"10.0.0.1", "127.0.0.1"},     {"example.com", "127.0.0.1"}, {"127.0.0.1.example.com", "127.0.0.1"},
        {"0.0.0.0", "127.0.0.1"},
    };
    for (const auto& [hostname, used] : cases) EXPECT_EQ(AccountConnection::loopbackHost(hostname), used) << hostname.value_or("<none>");
}

}  // namespace
