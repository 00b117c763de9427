// One application per container: the first instance listens on "<container>/orvale.socket"
// (0600, in the 0700 container); a second launch hands over "reopen", or the "orvaledrive:"
// address it was opened with, and exits. The listener takes connections of this user only (the
// peer's uid is checked) and reads one line of at most 8 KiB from each; anything else is logged
// and dropped.
#pragma once

#include <QObject>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class QLocalServer;

class InstanceChannel final : public QObject {
    Q_OBJECT

public:
    static constexpr const char* socketName = "orvale.socket";
    static constexpr std::size_t maximumLine = 8 * 1024;

    // Hands `message` (one line) to the instance listening for `container`; false when none
    // answers there.
    static bool handOver(const std::filesystem::path& container, const std::string& message);

    // What a line asks for: "reopen", an "orvaledrive:" address, or nothing (logged).
    struct Request {
        bool reopen = false;
        std::optional<std::string> url;
    };
    static std::optional<Request> parse(const std::string& line);

    // Listens for `container`; a stale socket of an ended instance is replaced. Throws
    // std::runtime_error when another instance listens or the socket cannot be made.
    InstanceChannel(const std::filesystem::path& container, std::function<void(const Request&)> onRequest,
                    QObject* parent = nullptr);
    ~InstanceChannel() override;

private:
    QLocalServer* server_ = nullptr;
    std::function<void(const Request&)> onRequest_;
};
