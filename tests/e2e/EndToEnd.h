// What the end-to-end tests share: orvale-server and orvale-emulator as processes on free
// loopback ports, HTTPS requests that trust only the test authority, and reading orvctl's
// listings. Every wait is bounded by a deadline.
#pragma once

#include "tests/support/Process.h"
#include "tests/support/TestCertificates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

// orvale-server serving one container on a free loopback port.
class Engine {
public:
    // Starts the engine and waits until it serves (on `port`, "0": any free one); the failure
    // carries its output.
    ::testing::AssertionResult start(const std::filesystem::path& container, const std::string& port = "0");
    // Asks the engine to stop (SIGTERM) and waits, up to `deadline`, for a clean exit.
    ::testing::AssertionResult stop(std::chrono::milliseconds deadline = std::chrono::seconds(30));
    // Every thread's stack of the running engine, for a failure message (empty without gdb).
    std::string stacks() const;
    // Ends the engine with SIGKILL, whatever it was doing, and waits until it is gone.
    ::testing::AssertionResult kill();
    bool running() const { return process_ != nullptr; }
    // The port it serves on, as text for orvctl's "--port".
    const std::string& port() const { return port_; }
    std::string output() const { return process_ ? process_->output() : std::string(); }

private:
    std::unique_ptr<testsupport::Process> process_;
    std::string port_;
};

// orvale-emulator serving the demo fixture over TLS (the loopback leaf of `certificates`) on a
// free port, having written the drive's configuration files into a container.
class Emulator {
public:
    // `extraArgs` go to the emulator's command line as well (e.g. "--manual-clock").
    ::testing::AssertionResult start(const testsupport::TestCertificates& certificates,
                                     const std::filesystem::path& configContainer,
                                     const std::vector<std::string>& extraArgs = {});
    ::testing::AssertionResult stop();
    // The fixture the next start serves instead of the demo's.
    void useFixture(std::filesystem::path fixture) { fixture_ = std::move(fixture); }
    // "https://127.0.0.1:<port>".
    const std::string& origin() const { return origin_; }
    // The key its control API ("/_emulator/...") asks for.
    const std::string& controlKey() const { return controlKey_; }
    std::string output() const { return process_ ? process_->output() : std::string(); }

private:
    std::unique_ptr<testsupport::Process> process_;
    std::string origin_;
    std::string controlKey_;
    std::filesystem::path fixture_;  // the demo's when empty
};

struct Reply {
    long status = 0;  // 0 when no answer came (refused handshake, timeout)
    std::string body;
};

// A GET, or a POST of `body` when one is given (another method when `method` names it), trusting
// only the authority in `ca`.
Reply request(const std::string& url, const std::filesystem::path& ca, const std::vector<std::string>& headers,
              const std::string* body = nullptr, const std::string& method = "");

// Runs `attempt` until it exits 0 with an output (standard output and error) that `accept` takes,
// or until `deadline` passes; the last output.
std::string untilAccepted(const std::function<testsupport::RunResult()>& attempt,
                          const std::function<bool(const std::string&)>& accept, std::chrono::seconds deadline);

// The digits that follow `marker` in `text`; empty when there are none.
std::string numberAfter(const std::string& text, const std::string& marker);
// The item number in the first column of the orvctl listing line whose name column is `name`
// (a folder's name may carry its "/"); a test failure and "0" when no line has it.
std::string idOf(const std::string& listing, const std::string& name);
// The item number of the first listing line that holds `fragment` anywhere; "0" when none does.
std::string idContaining(const std::string& listing, const std::string& fragment);
std::string readFile(const std::filesystem::path& path);

}  // namespace e2e
