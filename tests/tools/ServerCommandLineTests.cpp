// orvale-server as a user meets it: a start that fails says why in one line and writes nothing;
// a configuration it cannot use is named with its file, its keys and the https rule; a keychain
// it cannot reach is an error, never "not signed in".

#include "tests/e2e/EndToEnd.h"
#include "tests/platform/TestFolder.h"
#include "tests/tools/ToolTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using tooltest::Case;

// The tail both configuration errors carry in parentheses. runCases compares the whole error
// output, so this has to match the program's wording to the character.
const std::string requirements =
    "orvale-drive.json needs \"supabaseURL\" and \"supabasePublishableKey\" and may set \"appOrigin\" and "
    "\"syncURL\"; the service's addresses are https (wss for syncURL), http and ws only to this machine";
// The complete message expected from each command that needs the keychain while the session bus
// offers no secret service.
const std::string noSecretService =
    "keychain error -25291: no secret service on the session bus (start gnome-keyring or another "
    "org.freedesktop.secrets provider)";

// A session bus with nothing on it and nothing it could start: a dbus-daemon whose configuration
// names no service folders. Its address, for DBUS_SESSION_BUS_ADDRESS.
class EmptySessionBus {
public:
    // Writes the configuration, starts the daemon and waits up to 30 seconds for it to print its
    // address. If no such line comes the address stays empty, and the test has to check that
    // before using it. The daemon's socket lies in the given folder, so the folder has to outlive
    // this object.
    explicit EmptySessionBus(const std::filesystem::path& folder) {
        const auto file = folder / "empty-session-bus.conf";
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before the daemon reads it. The raw string is split in two to put the folder
        // into the listen address.
        std::ofstream(file) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << folder.string() << R"(</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
        // --nofork keeps the daemon in the process started here instead of a detached one, and
        // --print-address=1 sends its address to standard output, where waitForLine looks for it.
        daemon_ = std::make_unique<testsupport::Process>(std::vector<std::string>{
            "/usr/bin/dbus-daemon", "--config-file=" + file.string(), "--nofork", "--print-address=1"});
        if (auto line = daemon_->waitForLine("unix:", 30s)) address_ = *line;
    }
    const std::string& address() const { return address_; }

private:
    std::unique_ptr<testsupport::Process> daemon_;
    std::string address_;
};

TEST(ServerCommandLine, EachFailureIsOneLineAndAnExitCode) {
    platform::testing::TestFolder folder;
    // Has to live until runCases returns, because the port is taken only as long as this socket
    // listens.
    tooltest::HeldPort busy;
    // Only named, not created: the check after the cases relies on the folder not existing unless
    // the server made it.
    const auto fresh = folder.path() / "fresh";
    const auto empty = folder.path() / "empty";
    std::filesystem::create_directories(empty);
    const auto plainHttp = folder.path() / "plain-http";
    std::filesystem::create_directories(plainHttp);
    // Both required keys are present, so the only thing wrong is plain http to a host that is not
    // this machine.
    std::ofstream(plainHttp / "orvale-drive.json") << R"({"supabaseURL":"http://orvale.example","supabasePublishableKey":"pk"})";

    // Exit code 1 is for a start or command that failed, 2 for a command line that cannot be used;
    // the lines for code 2 end by pointing to --help. A bad ORVALE_LOG_LEVEL is expected to give
    // the same line as a bad --log-level. The version case leaves the error line empty, which
    // makes runCases check standard output.
    const std::vector<Case> cases = {
        {"a taken port", {"--container", fresh.string(), "--port", busy.text()}, 1,
         "127.0.0.1:" + busy.text() + " is in use (another program listens there; --port chooses another port, 0 any "
                                      "free one)"},
        {"a port out of range", {"--port", "99999"}, 2,
         "--port: '99999' is not a port: use 0 to 65535 (0: any free port) (see orvale-server --help)"},
        {"an unknown subcommand", {"frobnicate"}, 2, "unknown command 'frobnicate' (see orvale-server --help)"},
        {"a log level it does not know", {"--log-level", "loud", "session"}, 2,
         "--log-level: loud not in {debug,info,default,error,fault} (see orvale-server --help)"},
        {"a log level from the environment it does not know", {"session"}, 2,
         "--log-level: loud not in {debug,info,default,error,fault} (see orvale-server --help)", "",
         {{"ORVALE_LOG_LEVEL", "loud"}}},
        {"no configuration file", {"--container", empty.string(), "sign-in", "ada@example.com"}, 1,
         (empty / "orvale-drive.json").string() + " does not exist (" + requirements + ")"},
        {"a configuration that would send the password in the clear",
         {"--container", plainHttp.string(), "sign-in", "ada@example.com"}, 1,
         (plainHttp / "orvale-drive.json").string() +
             ": \"supabaseURL\" must be an https address (http only to this machine) (" + requirements + ")"},
        {"the version", {"--version"}, 0, "", std::string("orvale-server ") + ORVALE_EXPECTED_VERSION + "\n"},
    };
    tooltest::runCases(ORVALE_SERVER_BIN, "orvale-server", cases);
    EXPECT_FALSE(std::filesystem::exists(fresh)) << "a start on a taken port wrote into its container";
}

TEST(ServerCommandLine, AKeychainOutOfReachIsAnErrorNeverNotSignedIn) {
    platform::testing::TestFolder folder;
    // Declared after the folder, so it is destroyed first, while its configuration and socket
    // folder still exist.
    EmptySessionBus bus(folder.path());
    // Without an address the cases below would not be run against an empty bus, so nothing after
    // this would mean anything.
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    const auto container = folder.path() / "container";
    const testsupport::EnvironmentChanges onEmptyBus = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
    // All three commands must give the same keychain line and exit code 1, so none of them may
    // take an unreachable keychain for an account that is signed out.
    const std::vector<Case> cases = {
        {"session", {"--container", container.string(), "session"}, 1, noSecretService, "", onEmptyBus},
        {"sign-out", {"--container", container.string(), "sign-out"}, 1, noSecretService, "", onEmptyBus},
        {"account-drive", {"--container", container.string(), "account-drive"}, 1, noSecretService, "", onEmptyBus},
    };
    tooltest::runCases(ORVALE_SERVER_BIN, "orvale-server", cases);
    EXPECT_FALSE(std::filesystem::exists(container)) << "a session command that failed wrote into the container";
}

TEST(ServerCommandLine, AFirstStartLogsNoErrorAndItsLevelIsChosen) {
    platform::testing::TestFolder folder;
    const auto container = folder.path() / "container";
    // The empty string stands for a start without --log-level, which shows what the default level
    // writes.
    for (const std::string level : {"", "debug"}) {
        SCOPED_TRACE(level.empty() ? "default level" : level);
        // Each round has to be a first start. It also keeps the log of the round before out of the
        // counts below.
        std::filesystem::remove_all(container);
        // Port 0 lets the system choose a free port, which is then read back from the server's
        // output.
        std::vector<std::string> argv{ORVALE_SERVER_BIN, "--container", container.string(), "--port", "0"};
        if (!level.empty()) argv.insert(argv.end(), {"--log-level", level});
        testsupport::Process engine(argv);
        // Waiting for this line comes first because the port is taken from the output printed by
        // then.
        ASSERT_TRUE(engine.waitForLine("serving on", 60s)) << engine.output();
        ASSERT_TRUE(engine.waitForLine("log file " + (container / "orvale-drive.log").string(), 10s)) << engine.output();
        // One request, which the local API logs at debug level.
        const auto port = e2e::numberAfter(engine.output(), "127.0.0.1:");
        EXPECT_EQ(testsupport::run({ORVCTL_BIN, "--port", port, "--container", container.string(), "info"}).exitCode, 0);
        // The engine has to end by itself with code 0 after SIGTERM. The log is read only after
        // that, when the engine no longer writes to it.
        EXPECT_EQ(engine.stop(SIGTERM, 30s), std::optional<int>(0));
        std::ifstream in(container / "orvale-drive.log");
        std::stringstream log;
        log << in.rdbuf();
        EXPECT_EQ(log.str().find(" error: "), std::string::npos) << log.str();
        EXPECT_EQ(log.str().find(" fault: "), std::string::npos) << log.str();
        // Guards the two checks above, which an empty log would also pass.
        EXPECT_NE(log.str().find(" info: "), std::string::npos) << log.str();
        // Compares two truth values: debug lines must be there when the level is debug and must be
        // missing when it is the default.
        EXPECT_EQ(log.str().find(" debug: ") != std::string::npos, level == "debug") << log.str();
    }
}

}  // namespace
