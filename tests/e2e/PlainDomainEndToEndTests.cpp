// Starts orvale-server as a process and drives a plain domain with orvctl, as a user would from a
// shell: accounts, folders and files, listings, downloads, renames, moves, trash, deletion and the
// change list.

#include "tests/e2e/EndToEnd.h"
#include "tests/platform/TestFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

using TempFolder = platform::testing::TestFolder;
using e2e::idOf;
using e2e::numberAfter;

class PlainDomainEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        container_ = folder_.path() / "container";
        ASSERT_TRUE(engine_.start(container_));
    }

    void TearDown() override { EXPECT_TRUE(engine_.stop()); }

    // Runs orvctl against the engine; fails the test when it does not succeed.
    std::string orvctl(std::vector<std::string> args, bool expectSuccess = true) {
        std::vector<std::string> argv{ORVCTL_BIN, "--port", engine_.port(), "--container", container_.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto result = testsupport::run(argv, 60s);
        if (expectSuccess)
            EXPECT_EQ(result.exitCode, 0) << "orvctl " << ::testing::PrintToString(args) << "\n" << result.err;
        else
            EXPECT_NE(result.exitCode, 0) << "orvctl " << ::testing::PrintToString(args) << " succeeded";
        return result.out + result.err;
    }

    std::string domain(std::vector<std::string> args, bool expectSuccess = true) {
        args.insert(args.begin(), {"--domain", "d1"});
        return orvctl(std::move(args), expectSuccess);
    }

    TempFolder folder_;
    std::filesystem::path container_;
    e2e::Engine engine_;
};

TEST_F(PlainDomainEndToEnd, ShellSessionOnAPlainDomain) {
    EXPECT_THAT(orvctl({"create-account", "d1", "--name", "Demo"}), HasSubstr("created d1"));
    EXPECT_THAT(orvctl({"accounts"}), HasSubstr("d1  Demo"));

    auto local = folder_.path() / "report.txt";
    std::ofstream(local) << "quarterly numbers\n";

    auto docs = idOf(domain({"mkdir", "root", "Docs"}), "Docs");
    auto archive = idOf(domain({"mkdir", "root", "Archive"}), "Archive");
    auto report = idOf(domain({"put", docs, local.string()}), "report.txt");

    auto tree = domain({"tree"});
    EXPECT_THAT(tree, HasSubstr("Docs/"));
    EXPECT_THAT(tree, HasSubstr("  report.txt"));

    auto copy = folder_.path() / "copy.txt";
    EXPECT_THAT(domain({"get", report, copy.string()}), HasSubstr("wrote 18 bytes"));
    std::ifstream in(copy);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "quarterly numbers\n");

    // overwrite puts the local file's bytes in place of a file's; a folder is refused.
    std::ofstream(local) << "final numbers\n";
    domain({"overwrite", report, local.string()});
    EXPECT_THAT(domain({"get", report, copy.string()}), HasSubstr("wrote 14 bytes"));
    EXPECT_THAT(domain({"overwrite", docs, local.string()}, false), HasSubstr("is not a file"));

    auto rank = numberAfter(domain({"changes"}), "rank ");
    ASSERT_FALSE(rank.empty());

    domain({"rename", report, "summary.txt"});
    domain({"mv", report, archive});
    EXPECT_THAT(domain({"ls", archive}), HasSubstr("summary.txt"));
    EXPECT_THAT(domain({"ls", docs}), Not(HasSubstr("summary.txt")));

    auto since = domain({"changes", "--since", rank});
    EXPECT_THAT(since, HasSubstr("summary.txt"));
    EXPECT_THAT(since, Not(HasSubstr("Docs")));

    domain({"trash", docs});
    EXPECT_THAT(domain({"ls", "trash"}), HasSubstr("Docs"));

    domain({"rm", "-r", archive});
    EXPECT_THAT(domain({"ls"}), Not(HasSubstr("Archive")));
    EXPECT_THAT(domain({"changes", "--since", rank}), HasSubstr("deleted " + archive));

    // A missing item is a clear error, and the engine keeps serving.
    EXPECT_THAT(domain({"stat", "999999"}, false), HasSubstr("orvctl: Not found: item 999999 (HTTP 404)"));
    EXPECT_THAT(orvctl({"info"}), HasSubstr("items:"));
}

TEST_F(PlainDomainEndToEnd, AccountRoutesNeedTheLocalClientKey) {
    // A well-formed key that is not the engine's is refused.
    TempFolder other;
    std::ofstream(other.path() / "local-api.key") << std::string(64, 'a');
    std::vector<std::string> argv{ORVCTL_BIN, "--port", engine_.port(), "--container", other.path().string(), "accounts"};
    auto result = testsupport::run(argv, 60s);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_THAT(result.out + result.err, HasSubstr("orvctl: Authentication required (HTTP 401)"));
}

TEST_F(PlainDomainEndToEnd, SecondEngineOnTheSameContainerRefusesToStart) {
    const std::vector<std::string> second{ORVALE_SERVER_BIN, "--container", container_.string(), "--port", "0"};
    auto result = testsupport::run(second, 60s);
    EXPECT_EQ(result.exitCode, 1);
    // Refused because another engine serves the container (not, say, for its port: it asks for any).
    EXPECT_THAT(result.err, HasSubstr("orvale-server: another engine is serving " + container_.string()));

    // Once the first engine has stopped, the same command starts.
    ASSERT_TRUE(engine_.stop());
    EXPECT_TRUE(engine_.start(container_));
}

}  // namespace
