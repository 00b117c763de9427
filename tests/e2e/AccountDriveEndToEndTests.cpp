// The signed-in account's spaces as a live, read-only drive: orvale-emulator over TLS, a real
// keyring (a private one, see with-private-keyring), orvale-server and orvctl as processes. Sign
// in, start the engine, mount the account, list and download through the local API, see a
// teammate's upload arrive, and restart with the change anchor still answered.

#include "tests/platform/TestFolder.h"
#include "tests/support/Process.h"
#include "tests/support/TestCertificates.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* adaId = "0a000000-0000-4000-8000-00000000000a";
constexpr const char* benId = "0b000000-0000-4000-8000-00000000000b";
constexpr const char* demoSpace = "5ace0000-0000-4000-8000-0000000000d1";
constexpr const char* springAlbum = "17e00000-0000-4000-8000-000000000001";

size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

class AccountDriveEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        certificates_ = std::make_unique<testsupport::TestCertificates>(folder_.path() / "tls");
        // The engine and the session commands trust the emulator's test authority.
        ::setenv("ORVALE_CA_FILE", certificates_->caFile().c_str(), 1);
        container_ = folder_.path() / "container";
        emulator_ = std::make_unique<testsupport::Process>(std::vector<std::string>{
            ORVALE_EMULATOR_BIN, "--fixture", ORVALE_DEMO_FIXTURE, "--port", "0", "--tls-cert",
            certificates_->loopback().certificate.string(), "--tls-key", certificates_->loopback().key.string(),
            "--write-config", container_.string()});
        auto line = emulator_->waitForLine("serving on", 60s);
        ASSERT_TRUE(line) << emulator_->output();
        origin_ = line->substr(line->find("https://"));
        while (!origin_.empty() && std::isspace(static_cast<unsigned char>(origin_.back()))) origin_.pop_back();
        auto keyLine = emulator_->waitForLine("control key:", 10s);
        ASSERT_TRUE(keyLine) << emulator_->output();
        controlKey_ = keyLine->substr(keyLine->find("control key:") + 12);
        controlKey_.erase(0, controlKey_.find_first_not_of(' '));
        while (!controlKey_.empty() && std::isspace(static_cast<unsigned char>(controlKey_.back()))) controlKey_.pop_back();
    }

    void TearDown() override {
        if (server_) {
            EXPECT_EQ(server_->stop(SIGTERM, 30s), std::optional<int>(0)) << server_->output();
        }
        if (emulator_) emulator_->stop(SIGTERM, 30s);
    }

    void startEngine() {
        server_ = std::make_unique<testsupport::Process>(
            std::vector<std::string>{ORVALE_SERVER_BIN, "--container", container_.string(), "--port", "0"});
        auto line = server_->waitForLine("serving on", 60s);
        ASSERT_TRUE(line) << "the engine did not start; output: " << server_->output();
        port_ = numberAfter(*line, "127.0.0.1:");
        ASSERT_FALSE(port_.empty()) << *line;
    }

    void stopEngine() {
        ASSERT_EQ(server_->stop(SIGTERM, 30s), std::optional<int>(0)) << server_->output();
        server_.reset();
    }

    testsupport::RunResult orvaleServer(const std::string& arguments, const std::string& input = "") {
        const std::string command = "printf %s '" + input + "' | '" + std::string(ORVALE_SERVER_BIN) + "' --container '" +
                                    container_.string() + "' " + arguments;
        return testsupport::run({"/bin/sh", "-c", command}, 60s);
    }

    testsupport::RunResult orvctl(std::vector<std::string> args) {
        std::vector<std::string> argv{ORVCTL_BIN, "--port", port_, "--container", container_.string(), "--domain", adaId};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::run(argv, 150s);
    }

    // orvctl until `accept` holds for its output or the deadline passes; the last output.
    std::string orvctlUntil(const std::vector<std::string>& args, const std::function<bool(const std::string&)>& accept,
                            std::chrono::seconds deadline = 60s) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        std::string out;
        for (;;) {
            auto result = orvctl(args);
            out = result.out + result.err;
            if (result.exitCode == 0 && accept(out)) return out;
            if (std::chrono::steady_clock::now() > until) return out;
            std::this_thread::sleep_for(200ms);  // a poll interval, not a synchronisation
        }
    }

    std::pair<long, std::string> control(const std::string& action, const nlohmann::json& body) {
        CURL* curl = curl_easy_init();
        curl_slist* list = nullptr;
        list = curl_slist_append(list, ("X-Emulator-Key: " + controlKey_).c_str());
        list = curl_slist_append(list, "Content-Type: application/json");
        std::string out;
        const std::string text = body.dump();
        const std::string url = origin_ + "/_emulator/" + action;
        long status = 0;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(curl, CURLOPT_CAINFO, certificates_->caFile().c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
        if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(list);
        curl_easy_cleanup(curl);
        return {status, out};
    }

    static std::string numberAfter(const std::string& text, const std::string& marker) {
        auto at = text.find(marker);
        if (at == std::string::npos) return {};
        at += marker.size();
        auto end = text.find_first_not_of("0123456789", at);
        return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }

    // The item number of the listing line whose name column is `name`.
    static std::string idOf(const std::string& listing, const std::string& name) {
        std::istringstream lines(listing);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream columns(line);
            std::string id, type, size, shown;
            columns >> id >> type >> size;
            std::getline(columns >> std::ws, shown);
            if (shown == name || shown == name + "/") return id;
        }
        ADD_FAILURE() << name << " is not listed in:\n" << listing;
        return "0";
    }

    // The item number of the first listing line that names `fragment`.
    static std::string idContaining(const std::string& listing, const std::string& fragment) {
        std::istringstream lines(listing);
        for (std::string line; std::getline(lines, line);)
            if (line.find(fragment) != std::string::npos) return line.substr(0, line.find(' '));
        return "0";
    }

    // The rank of the engine's saved snapshot of the account's tree.
    std::string savedRank() {
        const auto text = readFile(container_ / (std::string("orv-snapshot-") + adaId + ".json"));
        if (text.empty()) return {};
        return std::to_string(nlohmann::json::parse(text)["rank"].get<long long>());
    }

    std::string readFile(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    platform::testing::TestFolder folder_;
    std::unique_ptr<testsupport::TestCertificates> certificates_;
    std::filesystem::path container_;
    std::unique_ptr<testsupport::Process> emulator_;
    std::unique_ptr<testsupport::Process> server_;
    std::string origin_;
    std::string controlKey_;
    std::string port_;
};

TEST_F(AccountDriveEndToEnd, TheAccountsSpacesAreALiveReadOnlyDrive) {
    auto signIn = orvaleServer("sign-in ada@orvale.test", "demo-password");
    ASSERT_EQ(signIn.exitCode, 0) << signIn.out << signIn.err;
    EXPECT_THAT(signIn.out, HasSubstr("signed in as ada@orvale.test"));

    startEngine();
    // Documents are shown (the application's setting), as read-only Markdown files.
    std::ofstream(container_ / "shared-defaults.json") << R"({"orv.showDocs": true})";
    auto mounted = orvaleServer("--port " + port_ + " account-drive");
    ASSERT_EQ(mounted.exitCode, 0) << mounted.out << mounted.err << server_->output();
    EXPECT_THAT(mounted.out, HasSubstr(std::string("account drive ") + adaId));
    EXPECT_THAT(mounted.out, HasSubstr("Demo Studio"));

    // The space appears with the fixture's projects, folders and files.
    auto root = orvctlUntil({"ls"}, [](const std::string& out) { return out.find("Demo Studio") != std::string::npos; });
    ASSERT_THAT(root, HasSubstr("Demo Studio/")) << server_->output();
    const auto studio = idOf(root, "Demo Studio");
    auto tree = orvctl({"tree", studio}).out;
    EXPECT_THAT(tree, HasSubstr("Spring Album/"));
    EXPECT_THAT(tree, HasSubstr("Podcast/"));
    EXPECT_THAT(tree, HasSubstr("liner-notes.txt"));
    EXPECT_THAT(tree, HasSubstr("drums.txt"));
    EXPECT_THAT(tree, HasSubstr("show-notes.md"));

    // A file's bytes come from the emulator's storage through its signed address.
    auto album = orvctl({"ls", studio}).out;
    auto notesListing = orvctl({"ls", idOf(album, "Spring Album")}).out;
    const auto notes = idOf(notesListing, "liner-notes.txt");
    const auto copy = folder_.path() / "liner-notes.txt";
    auto got = orvctl({"get", notes, copy.string()});
    ASSERT_EQ(got.exitCode, 0) << got.err << server_->output();
    EXPECT_EQ(readFile(copy), "Recorded in one week of April.\n");

    // A document reads as Markdown.
    auto everything = orvctl({"ls", "-r"}).out;
    ASSERT_THAT(everything, HasSubstr("Release plan")) << everything;
    const auto plan = idContaining(everything, "Release plan");
    const auto planCopy = folder_.path() / "plan.md";
    auto read = orvctl({"get", plan, planCopy.string()});
    ASSERT_EQ(read.exitCode, 0) << read.err << server_->output();
    EXPECT_THAT(readFile(planCopy), HasSubstr("Ship in May."));

    // The drive is read-only: a change made on it is refused and nothing is lost.
    auto mkdir = orvctl({"mkdir", studio, "New"});
    EXPECT_NE(mkdir.exitCode, 0);

    // A teammate's upload arrives by itself.
    const auto rank = savedRank();
    ASSERT_FALSE(rank.empty());
    auto [status, body] = control("teammate-file", {{"spaceId", demoSpace},
                                                    {"actorId", benId},
                                                    {"itemId", springAlbum},
                                                    {"fileName", "bass.txt"},
                                                    {"content", "low notes\n"}});
    ASSERT_EQ(status, 200) << body;
    auto arrived = orvctlUntil({"ls", idOf(album, "Spring Album")},
                               [](const std::string& out) { return out.find("bass.txt") != std::string::npos; });
    EXPECT_THAT(arrived, HasSubstr("bass.txt")) << server_->output();
    auto since = orvctl({"changes", "--since", rank}).out;
    EXPECT_THAT(since, HasSubstr("bass.txt"));

    // After a restart the earlier anchor is answered from the restored history, not expired.
    stopEngine();
    startEngine();
    auto restored = orvctlUntil({"changes", "--since", rank},
                                [](const std::string& out) { return out.find("bass.txt") != std::string::npos; });
    EXPECT_THAT(restored, HasSubstr("bass.txt")) << server_->output();
    EXPECT_THAT(restored, Not(HasSubstr("409")));
}

}  // namespace
