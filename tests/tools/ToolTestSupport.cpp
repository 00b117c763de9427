/*
 * Runs command-line tools as child processes, compares their exit codes and output with a table,
 * and provides loopback ports in a known state. Both port helpers take their socket from
 * boundSocket: HeldPort listens on it and keeps it until destroyed, while closedPort closes it at
 * once and returns only the number.
 */
#include "tests/tools/ToolTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace tooltest {

void runCases(const std::string& program, const std::string& name, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto result = testsupport::run(argv, c.environment, std::chrono::seconds(60));
        EXPECT_EQ(result.exitCode, c.exitCode) << "stdout: " << result.out << "\nstderr: " << result.err;
        // An empty error line marks a success. Standard error must then be empty, and an empty
        // outputHas is found in any output.
        if (c.errorLine.empty()) {
            EXPECT_NE(result.out.find(c.outputHas), std::string::npos) << result.out;
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_EQ(result.err, name + ": " + c.errorLine + "\n");
        }
    }
}

namespace {

// A socket bound to 127.0.0.1 on a free port; its port through `port`.
int boundSocket(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left at zero, so bind picks a free one and getsockname reads back which.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("bind");
    }
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

HeldPort::HeldPort() {
    fd_ = boundSocket(port_);
    if (::listen(fd_, 16) != 0) throw std::runtime_error("listen");
}

HeldPort::~HeldPort() { ::close(fd_); }

std::string closedPort() {
    std::uint16_t port = 0;
    ::close(boundSocket(port));
    return std::to_string(port);
}

}  // namespace tooltest
