// What the tools' command-line tests share: a table of cases run as processes, and sockets that
// hold a port.
#pragma once

#include "tests/support/Process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tooltest {

// One run of a tool and what it must do: the exit code, and either the one line it prints on
// standard error (standard output then empty) or, for a success, a text its standard output holds.
struct Case {
    std::string what;
    std::vector<std::string> args;  // after the program
    int exitCode = 1;
    std::string errorLine;  // without the program's name and ": "; empty for a success
    std::string outputHas;
    testsupport::EnvironmentChanges environment;
};

// Runs every case of `program` (named `name` in its lines) and checks each.
void runCases(const std::string& program, const std::string& name, const std::vector<Case>& cases);

// A socket listening on 127.0.0.1 that never accepts: its port is taken, and a client connecting
// to it gets no answer.
class HeldPort {
public:
    HeldPort();
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    std::uint16_t port() const { return port_; }
    std::string text() const { return std::to_string(port_); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A loopback port nothing listens on (it was free a moment ago).
std::string closedPort();

}  // namespace tooltest
