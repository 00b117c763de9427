// The facade's commands of orvale-server against a running engine on the demo fixture:
// orvale-emulator over TLS, a real (private) keyring, the engine and the commands as processes.
// Settings switched through the engine, the live projects of a space, the file manager's path of a
// file, the removal of the account's domain, and the exit code of each refusal.

#include "tests/e2e/EndToEnd.h"
#include "tests/platform/TestFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* adaId = "0a000000-0000-4000-8000-00000000000a";
constexpr const char* demoSpace = "5ace0000-0000-4000-8000-0000000000d1";
constexpr const char* linerNotes = "a1000000-0000-4000-8000-000000000001";

class FacadeEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        certificates_ = std::make_unique<testsupport::TestCertificates>(folder_.path() / "tls");
        ::setenv("ORVALE_CA_FILE", certificates_->caFile().c_str(), 1);
        container_ = folder_.path() / "container";
        ASSERT_TRUE(emulator_.start(*certificates_, container_));
    }
    void TearDown() override {
        EXPECT_TRUE(engine_.stop());
        emulator_.stop();
    }

    testsupport::RunResult server(std::vector<std::string> args, const std::filesystem::path* container = nullptr) {
        std::vector<std::string> argv{ORVALE_SERVER_BIN, "--container", (container ? *container : container_).string()};
        if (engine_.running()) argv.insert(argv.end(), {"--port", engine_.port()});
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::run(argv, 60s);
    }

    // The command until `accept` holds for a run that ended with 0, or the deadline passes.
    testsupport::RunResult serverUntil(const std::vector<std::string>& args,
                                       const std::function<bool(const std::string&)>& accept) {
        testsupport::RunResult last;
        e2e::untilAccepted([&] { return last = server(args); }, [&](const std::string&) { return accept(last.out); }, 60s);
        return last;
    }

    platform::testing::TestFolder folder_;
    std::unique_ptr<testsupport::TestCertificates> certificates_;
    std::filesystem::path container_;
    e2e::Emulator emulator_;
    e2e::Engine engine_;
};

TEST_F(FacadeEndToEnd, SettingsSpacesLocateAndDomainRemovalGoThroughTheRunningEngine) {
    // No engine yet: no key in the container, nothing to ask.
    auto early = server({"settings"});
    EXPECT_EQ(early.exitCode, 3) << early.out << early.err;
    EXPECT_THAT(early.err, HasSubstr("no local API key"));

    auto signIn = testsupport::run(
        {"/bin/sh", "-c", "printf demo-password | '" + std::string(ORVALE_SERVER_BIN) + "' --container '" +
                              container_.string() + "' sign-in ada@orvale.test"},
        60s);
    ASSERT_EQ(signIn.exitCode, 0) << signIn.out << signIn.err;
    ASSERT_TRUE(engine_.start(container_));

    auto switched = server({"settings", "set", "folder-changes", "on"});
    EXPECT_EQ(switched.exitCode, 0) << switched.err;
    EXPECT_EQ(switched.out, "folder-changes on\n");
    const auto defaults = nlohmann::json::parse(e2e::readFile(container_ / "shared-defaults.json"));
    EXPECT_EQ(defaults.value("orv.folderChangesEnabled", false), true);

    auto mounted = server({"account-drive"});
    ASSERT_EQ(mounted.exitCode, 0) << mounted.out << mounted.err << engine_.output();

    // The projects of the space once the live tree has them.
    auto projects = serverUntil({"spaces", "projects", demoSpace},
                                [](const std::string& out) { return out.find("Spring Album") != std::string::npos; });
    EXPECT_EQ(projects.exitCode, 0) << projects.err;
    EXPECT_THAT(projects.out, HasSubstr("17e00000-0000-4000-8000-000000000001  Spring Album"));

    // Where the drive shows the file: under the account's domain folder.
    auto located = serverUntil({"locate", linerNotes}, [](const std::string&) { return true; });
    ASSERT_EQ(located.exitCode, 0) << located.err;
    const std::string prefix = (container_ / "domains" / adaId).string() + "/";
    EXPECT_EQ(located.out.rfind(prefix, 0), 0u) << located.out;
    EXPECT_THAT(located.out, HasSubstr("/liner-notes.txt\n"));
    auto json = server({"locate", linerNotes, "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    EXPECT_EQ(nlohmann::json::parse(json.out).at("path").get<std::string>() + "\n", located.out);

    auto settings = server({"settings", "--json"});
    ASSERT_EQ(settings.exitCode, 0) << settings.err;
    const auto shown = nlohmann::json::parse(settings.out);
    EXPECT_EQ(shown.at("account"), adaId);
    EXPECT_EQ(shown.at("switches").at(1), (nlohmann::json{{"name", "folder-changes"}, {"on", true}}));
    EXPECT_EQ(shown.at("spaces").at(0).at("id"), demoSpace);

    // Refusals and their exit codes.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    };
    const Case cases[] = {
        {"a space that is no UUID", {"spaces", "projects", "Demo Studio"}, 2, "is not a UUID"},
        {"an attachment that is no UUID", {"locate", "../liner-notes.txt"}, 2, "is not a UUID"},
        {"an unknown switch", {"settings", "set", "everything", "on"}, 2, "everything not in"},
        {"neither on nor off", {"settings", "set", "show-docs", "yes"}, 2, "yes not in"},
        {"a domain that cannot be one", {"domains", "remove", ".."}, 2, "cannot name a domain"},
        {"a space no live tree knows", {"spaces", "projects", "5ace0000-0000-4000-8000-0000000000ff"}, 1,
         "no live tree knows space"},
        {"a file the drive does not show", {"locate", "a1000000-0000-4000-8000-0000000000ff"}, 1,
         "does not show attachment"},
    };
    for (const auto& c : cases) {
        auto result = server(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.name << ": " << result.err;
        EXPECT_THAT(result.err, HasSubstr(c.err)) << c.name;
    }
    // Another container's key: the engine refuses it.
    const auto other = folder_.path() / "other";
    std::filesystem::create_directories(other);
    std::ofstream(other / "local-api.key") << "not-the-engines-key\n";
    auto foreign = server({"settings"}, &other);
    EXPECT_EQ(foreign.exitCode, 3) << foreign.err;

    // The account's domain removed, then confirmed gone.
    auto domains = server({"domains"});
    ASSERT_EQ(domains.exitCode, 0) << domains.err;
    EXPECT_THAT(domains.out, HasSubstr(std::string(adaId) + "  Orvale (the account's)"));
    auto removed = server({"domains", "remove", adaId});
    EXPECT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_THAT(removed.out, HasSubstr("removed domain " + std::string(adaId)));
    EXPECT_EQ(server({"domains"}).out, "no domains\n");
    auto again = server({"domains", "remove", adaId});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.out, "domain " + std::string(adaId) + " is not mounted\n");
    // Without its domain the drive shows no file.
    EXPECT_EQ(server({"locate", linerNotes}).exitCode, 1);

    // The engine gone: nothing answers on its port.
    const std::string port = engine_.port();
    ASSERT_TRUE(engine_.stop());
    auto gone = testsupport::run({ORVALE_SERVER_BIN, "--container", container_.string(), "--port", port, "spaces", "changed"}, 60s);
    EXPECT_EQ(gone.exitCode, 3) << gone.err;
}

}  // namespace
