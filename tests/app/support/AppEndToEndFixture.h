// The fixture of the application's end-to-end tests: a test folder with the container and the
// screenshots, the emulator over TLS, the test desktop's probe, and `orvale` started on a free port
// and stopped with SIGTERM at the end, which must end it cleanly.
#pragma once

#include "tests/app/support/DesktopProbe.h"
#include "tests/e2e/EndToEnd.h"
#include "tests/support/Process.h"
#include "tests/support/TestFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace apptest {

class AppEndToEndFixture : public ::testing::Test {
protected:
    void SetUp() override {
        using namespace std::chrono_literals;
        certificates = std::make_unique<testsupport::TestCertificates>(folder.path() / "tls");
        ::setenv("ORVALE_CA_FILE", certificates->caFile().c_str(), 1);
        ::setenv("ORVALE_SCREENSHOT_DIR", shots.c_str(), 1);
        ASSERT_TRUE(emulator.start(*certificates, container));
    }
    void TearDown() override {
        using namespace std::chrono_literals;
        if (app) {
            auto code = app->stop(SIGTERM, 60s);
            EXPECT_EQ(code, std::optional<int>(0)) << app->output();
        }
        emulator.stop();
    }

    // Starts `orvale` on the container with `extra` arguments and reads the port it serves on.
    void startApp(const std::vector<std::string>& extra = {}) {
        using namespace std::chrono_literals;
        std::vector<std::string> argv{ORVALE_APP_BIN, "--container", container.string(), "--port", "0"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        app = std::make_unique<testsupport::Process>(argv);
        auto line = app->waitForLine("orvale: serving on 127.0.0.1:", 120s);
        ASSERT_TRUE(line) << app->output();
        port = e2e::numberAfter(*line, "127.0.0.1:");
    }

    testsupport::TestFolder folder;
    std::filesystem::path container = folder.path() / "container";
    std::filesystem::path shots = folder.path() / "shots";
    std::unique_ptr<testsupport::TestCertificates> certificates;
    e2e::Emulator emulator;
    std::unique_ptr<testsupport::Process> app;
    std::string port;
    DesktopProbe desktop;
};

}  // namespace apptest
