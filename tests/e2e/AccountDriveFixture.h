// The account drive as the end-to-end tests drive it: orvale-emulator over TLS with the demo
// fixture, orvale-server and the session commands as processes sharing a private keyring, orvctl
// acting as the file manager, and the emulator's control API playing teammates and faults.
#pragma once

#include "tests/e2e/EndToEnd.h"
#include "tests/platform/TestFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// The demo fixture's people, space and project.
inline constexpr const char* adaId = "0a000000-0000-4000-8000-00000000000a";
inline constexpr const char* benId = "0b000000-0000-4000-8000-00000000000b";
inline constexpr const char* demoSpace = "5ace0000-0000-4000-8000-0000000000d1";
inline constexpr const char* springAlbum = "17e00000-0000-4000-8000-000000000001";

class AccountDriveFixture : public ::testing::Test {
protected:
    void SetUp() override {
        certificates_ = std::make_unique<testsupport::TestCertificates>(folder_.path() / "tls");
        // The engine and the session commands trust the emulator's test authority.
        ::setenv("ORVALE_CA_FILE", certificates_->caFile().c_str(), 1);
        container_ = folder_.path() / "container";
        ASSERT_TRUE(emulator_.start(*certificates_, container_));
    }

    void TearDown() override {
        EXPECT_TRUE(engine_.stop());
        emulator_.stop();
    }

    void startEngine() { ASSERT_TRUE(engine_.start(container_)); }
    void stopEngine() { ASSERT_TRUE(engine_.stop()); }

    testsupport::RunResult orvaleServer(const std::string& arguments, const std::string& input = "") {
        const std::string command = "printf %s '" + input + "' | '" + std::string(ORVALE_SERVER_BIN) + "' --container '" +
                                    container_.string() + "' " + arguments;
        return testsupport::run({"/bin/sh", "-c", command}, std::chrono::seconds(60));
    }

    testsupport::RunResult orvctl(std::vector<std::string> args) {
        std::vector<std::string> argv{ORVCTL_BIN, "--port", engine_.port(), "--container", container_.string(), "--domain", adaId};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::run(argv, std::chrono::seconds(150));
    }

    // orvctl until `accept` holds for its output or the deadline passes; the last output.
    std::string orvctlUntil(const std::vector<std::string>& args, const std::function<bool(const std::string&)>& accept,
                            std::chrono::seconds deadline = std::chrono::seconds(60)) {
        return untilAccepted([&] { return orvctl(args); }, accept, deadline);
    }

    Reply control(const std::string& action, const nlohmann::json& body) {
        const std::string text = body.dump();
        return request(emulator_.origin() + "/_emulator/" + action, certificates_->caFile(),
                       {"X-Emulator-Key: " + emulator_.controlKey(), "Content-Type: application/json"}, &text);
    }

    // Every fault set through the control API is gone (held answers stay held until released).
    Reply clearFaults() {
        return request(emulator_.origin() + "/_emulator/faults", certificates_->caFile(),
                       {"X-Emulator-Key: " + emulator_.controlKey()}, nullptr, "DELETE");
    }

    // How many requests the emulator answered on `route` with `status`, on a path that starts
    // with `path`.
    int answered(const std::string& route, int status, const std::string& path = "/") {
        auto reply = request(emulator_.origin() + "/_emulator/requests", certificates_->caFile(),
                             {"X-Emulator-Key: " + emulator_.controlKey()});
        if (reply.status != 200) return -1;
        int count = 0;
        for (const auto& entry : nlohmann::json::parse(reply.body))
            if (entry.at("route") == route && entry.at("status") == status &&
                entry.at("path").get<std::string>().rfind(path, 0) == 0)
                ++count;
        return count;
    }

    // The engine's log so far ("orvale-drive.log" in the container).
    std::string engineLog() { return readFile(container_ / "orvale-drive.log"); }

    // The item number of the first listing line that names `fragment`.
    static std::string idContaining(const std::string& listing, const std::string& fragment) {
        std::istringstream lines(listing);
        for (std::string line; std::getline(lines, line);)
            if (line.find(fragment) != std::string::npos) return line.substr(0, line.find(' '));
        return "0";
    }

    platform::testing::TestFolder folder_;
    std::unique_ptr<testsupport::TestCertificates> certificates_;
    std::filesystem::path container_;
    Emulator emulator_;
    Engine engine_;
};

}  // namespace e2e
