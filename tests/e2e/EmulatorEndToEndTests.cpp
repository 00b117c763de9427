// Runs orvale-emulator as a process over TLS on port 0, as the demo does: the printed
// configuration, the written configuration files, a password grant and the spaces list.

#include "tests/e2e/EndToEnd.h"
#include "tests/platform/TestFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using e2e::request;

// Each step feeds the next: the origin printed at startup is compared with the written files, and
// the key read from them opens the grant whose token reads the spaces.
TEST(EmulatorEndToEnd, ServesTheDemoFixtureOverTlsOnAFreePort) {
    platform::testing::TestFolder folder;
    testsupport::TestCertificates certificates(folder.path() / "tls");
    const auto config = folder.path() / "container";
    e2e::Emulator emulator;
    // Everything below needs the origin and the files that a successful start leaves, so a failure
    // ends the test here.
    ASSERT_TRUE(emulator.start(certificates, config));
    const std::string origin = emulator.origin();
    EXPECT_THAT(emulator.output(), HasSubstr("supabasePublishableKey: "));
    EXPECT_THAT(emulator.output(), HasSubstr("syncURL: wss://127.0.0.1:"));

    std::ifstream driveFile(config / "orvale-drive.json");
    nlohmann::json drive = nlohmann::json::parse(driveFile);
    EXPECT_EQ(drive["supabaseURL"], origin);
    EXPECT_EQ(drive["appOrigin"], origin);
    EXPECT_TRUE(std::filesystem::exists(config / "orvale-spike.json"));
    const std::string key = drive["supabasePublishableKey"];

    // The text stays in a named variable because request() takes a pointer to it and libcurl reads
    // it during the transfer.
    const std::string grant = R"({"email":"ada@orvale.test","password":"demo-password"})";
    auto [status, body] = request(origin + "/auth/v1/token?grant_type=password", certificates.caFile(),
                                  {"apikey: " + key, "Authorization: Bearer " + key, "Content-Type: application/json"}, &grant);
    ASSERT_EQ(status, 200) << body;
    const std::string token = nlohmann::json::parse(body)["access_token"];
    // The key stays in the apikey header, while the bearer is now the user's token from the grant.
    auto [listed, spaces] = request(origin + "/rest/v1/spaces?select=id,name,archived_at,updated_at&order=updated_at.desc&limit=500",
                                    certificates.caFile(), {"apikey: " + key, "Authorization: Bearer " + token});
    EXPECT_EQ(listed, 200);
    EXPECT_GE(nlohmann::json::parse(spaces).size(), 1u);
    // Any HTTP answer, even a 401 for the absent headers, would give a nonzero status, so 0 shows
    // that no response came back at all.
    EXPECT_EQ(request(origin + "/rest/v1/spaces", certificates.foreignCaFile(), {}).status, 0)
        << "a client trusting another authority gets no answer";

    EXPECT_TRUE(emulator.stop());
}

}  // namespace
