#include <gtest/gtest.h>

#include "platform/BrowserOpener.h"
#include "platform/ChildProcess.h"
#include "tests/platform/TestFolder.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

namespace {

TEST(BrowserOpenerTest, OnlyWebAddressesAreOpened) {
    const std::vector<std::pair<std::string, bool>> rows = {
        {"https://app.example.test/p", true}, {"HTTP://app.example.test", true}, {"https://", false},
        {"file:///etc/passwd", false},        {"-h", false},                     {"https://x.test/\nrm", false},
        {"mailto:a@b", false},
    };
    for (const auto& [url, web] : rows) EXPECT_EQ(platform::BrowserOpener::isWebAddress(url), web) << url;
}

// A program is found as an executable file of a folder of the search path, in the path's order;
// a name with a slash, a plain file and a folder are not programs.
TEST(BrowserOpenerTest, ProgramsAreFoundOnTheSearchPathOnly) {
    platform::testing::TestFolder first, second;
    auto make = [](const std::filesystem::path& file, std::filesystem::perms perms) {
        std::ofstream(file) << "#!/bin/sh\n";
        std::filesystem::permissions(file, perms);
    };
    make(first.path() / "plain", std::filesystem::perms::owner_read);
    make(second.path() / "plain", std::filesystem::perms::owner_all);
    make(second.path() / "tool", std::filesystem::perms::owner_all);
    make(first.path() / "tool", std::filesystem::perms::owner_all);
    std::filesystem::create_directory(first.path() / "folder");
    const std::string path = "::" + first.path().string() + ":" + second.path().string();

    EXPECT_EQ(platform::findProgram("tool", path), first.path() / "tool");
    EXPECT_EQ(platform::findProgram("plain", path), second.path() / "plain");
    for (const char* absent : {"folder", "missing", "", "../tool", "/bin/sh"})
        EXPECT_EQ(platform::findProgram(absent, path), std::nullopt) << absent;
}

TEST(BrowserOpenerTest, XdgOpenExitStatusDecides) {
    const std::string url = "https://app.example.test/p";
    EXPECT_EQ(platform::XdgOpenBrowser({"true"}).open(url, std::chrono::seconds(20)), platform::BrowserOpener::Outcome::opened);
    EXPECT_EQ(platform::XdgOpenBrowser({"false"}).open(url, std::chrono::seconds(20)), platform::BrowserOpener::Outcome::refused);
    EXPECT_EQ(platform::XdgOpenBrowser({"/nonexistent/opener"}).open(url, std::chrono::seconds(20)),
              platform::BrowserOpener::Outcome::refused);
    // A program that has not answered when the wait ends counts as no answer.
    EXPECT_EQ(platform::XdgOpenBrowser({"sh", "-c", "sleep 3", "sh"}).open(url, std::chrono::milliseconds(50)), platform::BrowserOpener::Outcome::noAnswer);
}

// The opener (and a browser it starts, which may outlive the engine) must not inherit the engine's
// descriptors: the local API's listening socket and open connections are not close-on-exec.
TEST(BrowserOpenerTest, TheOpenerInheritsNoDescriptors) {
    const int inheritable = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(inheritable, 3);
    const std::string check = "[ -e /proc/self/fd/" + std::to_string(inheritable) + " ] && exit 1; exit 0";
    const auto outcome =
        platform::XdgOpenBrowser({"sh", "-c", check, "sh"}).open("https://app.example.test/p", std::chrono::seconds(20));
    ::close(inheritable);
    EXPECT_EQ(outcome, platform::BrowserOpener::Outcome::opened);

    // Its standard streams are not the engine's either (a child holding the test's output pipe
    // would keep the test runner waiting for it).
    const std::string streams = "for n in 0 1 2; do [ \"$(readlink /proc/$$/fd/$n)\" = /dev/null ] || exit 1; done";
    EXPECT_EQ(platform::XdgOpenBrowser({"sh", "-c", streams, "sh"}).open("https://app.example.test/p", std::chrono::seconds(20)),
              platform::BrowserOpener::Outcome::opened);
}

// Nor the signals the engine blocks: the headless runner blocks SIGINT and SIGTERM in every thread.
TEST(BrowserOpenerTest, TheOpenerStartsWithNoBlockedSignals) {
    sigset_t stopSignals, previous;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stopSignals, &previous), 0);
    // grep itself reads its mask (a shell would reset it); the address is a further file it skips.
    const auto outcome = platform::XdgOpenBrowser({"grep", "-qs", "^SigBlk:[[:space:]]*0*$", "/proc/self/status"})
                             .open("https://app.example.test/p", std::chrono::seconds(20));
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_EQ(outcome, platform::BrowserOpener::Outcome::opened);
}

}  // namespace
