// The sync feed's network sockets: WebSocket connections over TCP ("ws://" to this machine only)
// or TLS ("wss://"), run on one I/O thread that belongs to the factory. Each feed makes its own
// factory, so each feed has its own I/O thread; the feed hops every event onto its queue.
//
// A connection checks the server's certificate chain against the system's authorities and the
// PEM file named by ORVALE_CA_FILE (a file that cannot be read fails the connection instead of
// trusting less or more), and the certificate's host name or IP address against the URL's host.
// Frames given to send() before the upgrade finished wait and go out after it, in order. The
// library's own keepalive pings are off (the feed sends its own); pings from the server are
// answered. The request's time-out bounds resolving, connecting, the TLS handshake and the
// upgrade; after that the connection stays up for as long as the peer does.
//
// Sockets must not outlive the factory that made them (the feed holds both and drops its socket
// first). Destroying the factory aborts the connections still open and joins the I/O thread.
#pragma once

#include "Server/feed/SyncSocket.h"

#include <filesystem>
#include <memory>
#include <optional>

class BeastSyncSockets {
public:
    struct Options {
        // A PEM file trusted besides the system's authorities; by default the file named by
        // ORVALE_CA_FILE when that is set and not empty.
        std::optional<std::filesystem::path> extraCAFile;
    };

    // A factory with its own I/O thread, started with the first socket.
    static SyncSocketFactory make(Options options);
    static SyncSocketFactory make();

    // The extra CA file of the process (ORVALE_CA_FILE), when set and not empty.
    static std::optional<std::filesystem::path> processCAFile();
};
