#pragma once

// Outgoing HTTP(S): the one wrapper around libcurl that every client of ours uses.
//
// A call blocks its thread until the answer is read or the request fails. Every answer with a
// status, whatever the status, is returned; only a request that got no HTTP answer throws
// HttpError. The rules hold for every request:
//   - TLS peer and host verification are always on. The PEM file of the profile's `extraCAFile`
//     (by default the file named by ORVALE_CA_FILE) is trusted besides the system's CAs; a file
//     that cannot be read fails the request instead of silently trusting less or more.
//   - Only https addresses, or http to localhost, 127.0.0.1 and ::1, are fetched (isPermittedURL);
//     anything else is refused before a byte is sent.
//   - No cookies are kept and no proxy is taken from the environment.
//   - The idle time-out ends a request that sees no progress for that long (connecting, waiting for
//     the answer, or between two pieces of it); the total time-out bounds the whole exchange.
//   - Redirects are followed only when the request asks for it, each hop checked like the first
//     address; credentials ("Authorization", "apikey", "Cookie") never follow a redirect to
//     another origin.
//   - Header names and values with line breaks are refused, so no caller can add a header by
//     accident.
//   - GET and HEAD requests without a body go out on a connection kept from an earlier one of
//     this client (and its copies) where one is open and was verified with the same trust store;
//     should it turn out closed, libcurl sends the request again on a new one. Every other request
//     gets a connection of its own that nothing else uses, so it is never sent twice. Error texts name the origin of an address, never its path or query (signed
//     addresses carry credentials there).
//
// One client may be used from several threads at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

struct HttpHeader {
    std::string name;
    std::string value;
    friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

// How far a request has come: bytes of its body sent and of the answer's body received, each
// with its expected total (0 while not known).
struct HttpProgress {
    std::uint64_t sent = 0;
    std::uint64_t sendTotal = 0;
    std::uint64_t received = 0;
    std::uint64_t receiveTotal = 0;
};

struct HttpRequest {
    // A body read from a file while it is sent, never held in memory whole: `length` bytes from
    // `offset`. The file must hold them when the request starts; one that shrinks while it is sent
    // fails the request (HttpError::Kind::other), so a changed file never goes out cut short.
    struct FileRange {
        std::filesystem::path path;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        friend bool operator==(const FileRange&, const FileRange&) = default;
    };

    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;
    // Sent for every method but GET and HEAD, and for those too when not empty.
    std::string body;
    // Sent instead of `body` when set (any method but GET and HEAD; redirects are not followed).
    std::optional<FileRange> bodyFile;
    // Overrides the profile's idle time-out (whole seconds are its granularity, at least one).
    std::optional<std::chrono::milliseconds> idleTimeout;
    bool followRedirects = false;
    // Called on the sending thread as the transfer moves (and now and then while it waits).
    std::function<void(const HttpProgress&)> progress;
    // Asked on the sending thread as the transfer moves and about once a second while it waits;
    // true ends the request with HttpError::Kind::cancelled (its owner is stopping).
    std::function<bool()> cancelled;
    // Takes the body of a 2xx answer piece by piece as it arrives, on the sending thread, instead
    // of HttpResponse::body (which stays empty), so a large answer is never held whole. An answer
    // with another status is collected in `body` as ever. An exception thrown by the sink ends the
    // request and leaves `send` unchanged.
    std::function<void(std::string_view piece)> bodySink;
    // Overrides the profile's `maxBodyBytes` for this request: a longer answer body, or one
    // declaring a longer "Content-Length", fails with HttpError::Kind::tooLarge.
    std::optional<std::uint64_t> maxBodyBytes;

    // Adds or replaces a header (names compare without case).
    HttpRequest& setHeader(std::string name, std::string value);
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
    long status = 0;
    std::string reason;  // the status line's reason phrase, when the server sent one
    std::vector<HttpHeader> headers;  // in the order received, names as sent
    std::string body;
    std::string url;  // the address that answered (after redirects)

    // The first header named `name`, compared without case.
    std::optional<std::string> header(std::string_view name) const;
};

// A request that got no HTTP answer.
class HttpError : public std::runtime_error {
public:
    enum class Kind {
        refused,    // the address or a header was refused before sending
        connect,    // the host could not be resolved or reached
        tls,        // the TLS handshake failed (an untrusted or mismatched certificate)
        timeout,    // the idle or the total time-out ran out
        tooLarge,   // the answer's body went over the profile's limit
        redirect,   // too many redirects, or a redirect to a refused address
        cancelled,  // the request's `cancelled` answered true
        other,
    };
    HttpError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// The connections an HttpClient keeps for its GET and HEAD requests (HttpClient.cpp).
class HttpConnections;

class HttpClient {
public:
    struct Profile {
        std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
        std::chrono::milliseconds totalTimeout{std::chrono::seconds(120)};
        // Sent when the request has no "User-Agent" of its own; none when empty.
        std::string userAgent;
        // Largest answer body read; a longer one fails with HttpError::Kind::tooLarge, and so does
        // an answer declaring a longer "Content-Length", before its body is read.
        std::size_t maxBodyBytes = std::size_t{64} << 20;
        int maxRedirects = 10;
        // A PEM file of certificates trusted besides the system's. When absent, the client takes
        // the file named by ORVALE_CA_FILE (if that is set and not empty) when it is made.
        std::optional<std::filesystem::path> extraCAFile;
        // Lets plain http reach any host (the local API client talks to a loopback address it is
        // given; nothing that reaches the service sets this).
        bool allowAnyHttpHost = false;
    };

    static constexpr std::string_view caFileVariable = "ORVALE_CA_FILE";

    explicit HttpClient(Profile profile);
    HttpClient();
    virtual ~HttpClient() = default;

    // Sends the request and reads the whole answer. Throws HttpError when no answer arrived.
    virtual HttpResponse send(const HttpRequest& request) const;

    const Profile& profile() const { return profile_; }

    // The parts of an absolute address that its checks need.
    struct URLParts {
        std::string scheme;  // lower case
        std::string host;    // lower case; an IPv6 address without brackets
        int port = 0;        // the explicit port, else the scheme's default
        bool userInfo = false;  // the address carries a user name or a password
    };
    static std::optional<URLParts> parseURL(std::string_view url);

    // True for an https address, or an http address whose host is localhost, 127.0.0.1 or ::1.
    static bool isPermittedURL(std::string_view url);
    static bool isLoopbackHost(std::string_view host);
    // "scheme://host:port" of an address, for messages; "(invalid address)" when it does not parse.
    static std::string originText(std::string_view url);

    // Percent-encodes every byte but the unreserved ones (letters, digits, "-", ".", "_", "~").
    static std::string percentEncode(std::string_view text);
    // "name=value&..." with both sides percent-encoded, in the order given.
    static std::string queryString(const std::vector<std::pair<std::string, std::string>>& items);

private:
    HttpResponse sendOnce(const HttpRequest& request) const;

    Profile profile_;
    std::shared_ptr<HttpConnections> connections_;  // the kept connections, shared by copies
};

}  // namespace platform
