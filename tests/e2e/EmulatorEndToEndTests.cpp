// Runs orvale-emulator as a process over TLS on port 0, as the demo does: the printed
// configuration, the written configuration files, a password grant and the spaces list.

#include "tests/platform/TestFolder.h"
#include "tests/support/Process.h"
#include "tests/support/TestCertificates.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// POST or GET with libcurl, trusting only `ca`; the status and body.
std::pair<long, std::string> request(const std::string& url, const std::filesystem::path& ca,
                                     const std::vector<std::string>& headers, const std::string* body = nullptr) {
    CURL* curl = curl_easy_init();
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    std::string out;
    long status = 0;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return {status, out};
}

TEST(EmulatorEndToEnd, ServesTheDemoFixtureOverTlsOnAFreePort) {
    platform::testing::TestFolder folder;
    testsupport::TestCertificates certificates(folder.path() / "tls");
    const auto config = folder.path() / "container";
    testsupport::Process emulator({ORVALE_EMULATOR_BIN, "--fixture", ORVALE_DEMO_FIXTURE, "--port", "0", "--tls-cert",
                                   certificates.loopback().certificate.string(), "--tls-key",
                                   certificates.loopback().key.string(), "--write-config", config.string()});
    auto line = emulator.waitForLine("serving on", 60s);
    ASSERT_TRUE(line) << emulator.output();
    ASSERT_TRUE(emulator.waitForLine("control key:", 10s)) << emulator.output();
    const std::string origin = line->substr(line->find("https://"));
    EXPECT_THAT(emulator.output(), HasSubstr("supabasePublishableKey: "));
    EXPECT_THAT(emulator.output(), HasSubstr("syncURL: wss://127.0.0.1:"));

    std::ifstream driveFile(config / "orvale-drive.json");
    nlohmann::json drive = nlohmann::json::parse(driveFile);
    EXPECT_EQ(drive["supabaseURL"], origin);
    EXPECT_EQ(drive["appOrigin"], origin);
    EXPECT_TRUE(std::filesystem::exists(config / "orvale-spike.json"));
    const std::string key = drive["supabasePublishableKey"];

    const std::string grant = R"({"email":"ada@orvale.test","password":"demo-password"})";
    auto [status, body] = request(origin + "/auth/v1/token?grant_type=password", certificates.caFile(),
                                  {"apikey: " + key, "Authorization: Bearer " + key, "Content-Type: application/json"}, &grant);
    ASSERT_EQ(status, 200) << body;
    const std::string token = nlohmann::json::parse(body)["access_token"];
    auto [listed, spaces] = request(origin + "/rest/v1/spaces?select=id,name,archived_at,updated_at&order=updated_at.desc&limit=500",
                                    certificates.caFile(), {"apikey: " + key, "Authorization: Bearer " + token});
    EXPECT_EQ(listed, 200);
    EXPECT_GE(nlohmann::json::parse(spaces).size(), 1u);
    EXPECT_EQ(request(origin + "/rest/v1/spaces", certificates.foreignCaFile(), {}).first, 0)
        << "a client trusting another authority gets no answer";

    EXPECT_EQ(emulator.stop(SIGTERM, 30s), std::optional<int>(0));
}

}  // namespace
