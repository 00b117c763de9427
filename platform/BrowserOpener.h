// Opening a web address in the user's browser, waiting a bounded time for the answer.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace platform {

class BrowserOpener {
public:
    enum class Outcome {
        opened,    // the opener reported success
        refused,   // the opener reported failure (or could not be started)
        noAnswer,  // no answer within the wait
    };

    virtual ~BrowserOpener() = default;
    // Asks the browser to open `url` and waits at most `wait` for the answer.
    virtual Outcome open(const std::string& url, std::chrono::milliseconds wait) = 0;

    // True for an absolute http or https address (the only kinds handed to a browser).
    static bool isWebAddress(const std::string& url);
};

// Runs "xdg-open <url>" with an argument vector (no shell), with "/dev/null" as its standard
// input, output and error and no other descriptor of the engine's. Exit status 0 is opened, any
// other status refused. A child that has not ended within the wait counts as no answer and is
// reaped in the background when it ends.
class XdgOpenBrowser final : public BrowserOpener {
public:
    // `command`: the program and leading arguments; the address is appended as the last argument.
    explicit XdgOpenBrowser(std::vector<std::string> command = {"xdg-open"}) : command_(std::move(command)) {}
    Outcome open(const std::string& url, std::chrono::milliseconds wait) override;

private:
    std::vector<std::string> command_;
};

}  // namespace platform
