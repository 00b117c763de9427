/*
 * Lets a second launch pass one line of text to the running instance over a local socket in the
 * container. The sending side is a static call on plain sockets and reports only that the bytes
 * were sent, not that they were understood. The listening side first uses that same call with an
 * empty message to find out whether another instance answers, then takes over the socket path.
 * Each connection is checked for its user, read up to its first newline, closed, and its line
 * parsed and given to the callback.
 */
#include "app/shell/InstanceChannel.h"

#include "platform/Log.h"

#include <QLocalServer>
#include <QLocalSocket>

#include <stdexcept>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

platform::Logger& channelLog() { return platform::Log::logger("app"); }

constexpr int connectWait = 2000;

QString socketPath(const std::filesystem::path& container) {
    return QString::fromStdString((container / InstanceChannel::socketName).string());
}

// The peer's uid, from the kernel.
std::optional<uid_t> peerUid(qintptr descriptor) {
    // The kernel records these credentials for the connection, so the peer cannot choose them in
    // its message. A failed query gives none, which the caller refuses like a foreign uid.
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
    return credentials.uid;
}

// For the log: printable ASCII, clipped.
std::string clipped(const std::string& text) {
    std::string out;
    for (unsigned char c : text.substr(0, 80)) out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    return text.size() > 80 ? out + "…" : out;
}

}  // namespace

bool InstanceChannel::handOver(const std::filesystem::path& container, const std::string& message) {
    // Plain sockets: a second launch hands over before it makes any window system connection.
    const auto path = (container / socketName).string();
    sockaddr_un address{};
    // The path must fit with its terminating null; a longer one would be cut and name another
    // socket.
    if (path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // 2000 ms becomes 2 s. On Linux the send timeout also bounds the connect of a Unix socket, so
    // a hung instance cannot block the launch for good.
    timeval wait{connectWait / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    bool sent = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const std::string line = message + "\n";
    for (std::size_t done = 0; sent && done < line.size();) {
        // A send may take only part of the line, so the loop goes on from `done`. MSG_NOSIGNAL
        // turns a closed peer into an error return; otherwise SIGPIPE could end the process.
        const auto n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n <= 0) sent = false;
        else done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return sent;
}

// Accepts the exact word "reopen" or a line starting with the fixed prefix, which is passed on
// whole. "Reopen" gives none, and so does a prefixed line with a tab in it.
std::optional<InstanceChannel::Request> InstanceChannel::parse(const std::string& line) {
    if (line == "reopen") return Request{true, std::nullopt};
    if (line.rfind("orvaledrive:", 0) == 0) {
        for (unsigned char c : line)
            if (c < 0x20 || c == 0x7f) return std::nullopt;
        return Request{false, line};
    }
    return std::nullopt;
}

InstanceChannel::InstanceChannel(const std::filesystem::path& container, std::function<void(const Request&)> onRequest,
                                 QObject* parent)
    : QObject(parent), server_(new QLocalServer(this)), onRequest_(std::move(onRequest)) {
    // Set before listen(), since the option takes effect when the socket is created.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    const auto path = socketPath(container);
    // Qt puts a new socket in place of an existing one: another instance is asked first, and a
    // socket nobody answers on is an ended instance's.
    if (handOver(container, "")) throw std::runtime_error("another instance listens on " + path.toStdString());
    // Must come after the probe above, as it deletes the socket file even if an instance is
    // listening on it.
    QLocalServer::removeServer(path);
    if (!server_->listen(path))
        throw std::runtime_error("cannot listen on " + path.toStdString() + ": " + server_->errorString().toStdString());
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (auto* socket = server_->nextPendingConnection()) {
            socket->setParent(this);
            const auto uid = peerUid(socket->socketDescriptor());
            if (!uid || *uid != ::getuid()) {
                channelLog().error("✋ instance message from another user refused");
                socket->abort();
                // The disconnected handler is not connected yet at this point, so the deletion is
                // asked for here.
                socket->deleteLater();
                continue;
            }
            // One byte more than the longest line leaves room for its newline, and lets a full
            // buffer without a newline be recognized as too long.
            socket->setReadBufferSize(maximumLine + 1);
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                // Peeking leaves the bytes in place, so a line arriving in pieces is looked at
                // again from its start on the next readyRead.
                const auto newline = socket->peek(static_cast<qint64>(maximumLine) + 1).indexOf('\n');
                if (newline < 0) {
                    if (socket->bytesAvailable() > static_cast<qint64>(maximumLine)) {
                        channelLog().error("✋ instance message longer than %zu bytes dropped", maximumLine);
                        socket->abort();
                    }
                    return;
                }
                // For "reopen" the newline is at 6: 7 bytes are read and the last is cut off.
                const auto line = socket->read(newline + 1).chopped(1).toStdString();
                // One message per connection: whatever follows the first newline is not parsed.
                socket->disconnectFromServer();
                if (line.empty()) return;  // a look whether an instance listens
                if (auto request = parse(line))
                    onRequest_(*request);
                else
                    channelLog().error("✋ instance message not understood: %s", clipped(line));
            });
        }
    });
}

// The server is a child object and would be deleted only after onRequest_ is gone; closing it here
// ends listening while the members still exist.
InstanceChannel::~InstanceChannel() { server_->close(); }
