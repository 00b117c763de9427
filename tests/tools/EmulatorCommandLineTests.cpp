// orvale-emulator as a user meets it: a taken port is one line naming the port; a configuration
// the engine would refuse is not written.

#include "tests/platform/TestFolder.h"
#include "tests/tools/ToolTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using tooltest::Case;

TEST(EmulatorCommandLine, EachFailureIsOneLineAndAnExitCode) {
    // Has to outlive the run of the cases: the first row takes its port number for both the
    // argument and the expected message, and the port must still be held when the emulator tries
    // it.
    tooltest::HeldPort busy;
    platform::testing::TestFolder folder;
    const auto config = folder.path() / "container";
    // Exit code 1 marks a well-formed command that failed, 2 a refused command line: the held port
    // gives 1, while 65536, one above the highest port, gives 2. The plain http row passes port 0,
    // so a taken port cannot be what stops it.
    const std::vector<Case> cases = {
        {"a taken port", {"--fixture", ORVALE_DEMO_FIXTURE, "--port", busy.text()}, 1,
         "127.0.0.1:" + busy.text() + " is in use (another program listens there; --port chooses another port, 0 any "
                                      "free one)"},
        {"a port out of range", {"--fixture", ORVALE_DEMO_FIXTURE, "--port", "65536"}, 2,
         "--port: '65536' is not a port: use 0 to 65535 (0: any free port) (see orvale-emulator --help)"},
        {"no fixture", {"--fixture", "/nonexistent/fixture.json"}, 1,
         "cannot read the fixture /nonexistent/fixture.json"},
        {"a configuration of plain http", {"--fixture", ORVALE_DEMO_FIXTURE, "--port", "0", "--write-config", config.string()},
         2,
         "--write-config needs --tls-cert and --tls-key: the drive engine takes the service's web origin over https "
         "only (see orvale-emulator --help)"},
        {"the version", {"--version"}, 0, "", std::string("orvale-emulator ") + ORVALE_EXPECTED_VERSION + "\n"},
    };
    tooltest::runCases(ORVALE_EMULATOR_BIN, "orvale-emulator", cases);
    // The test only names this path and never creates it, so a file here would come from the
    // refused --write-config run.
    EXPECT_FALSE(std::filesystem::exists(config));
}

}  // namespace
