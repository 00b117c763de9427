/*
 * Implements the fakes' route registration and call log, and a raw HTTP client. registerCalls()
 * walks a route list and registers one member template per route; when such a member is called,
 * record() in the header logs the call under mutex_ and signals changed_, on which waitForCalls()
 * waits. buildRequest() makes the request text, and sendRaw() sends it unchanged, reads until the
 * connection ends and splits the reply into its parts.
 */
#include "tests/api/ApiTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace apitest {

void FakeAccountBackend::registerCalls(api::BackendCallRegistration& registration) {
    AccountRoutes::forEach([&]<class P>() { registration.registerBackendCall(&FakeAccountBackend::plain<P>); });
}

void FakeDomainBackend::registerCalls(api::BackendCallRegistration& registration) {
    DomainRoutes::forEach([&]<class P>() {
        // The three member templates differ in signature, so the choice is made at compile time
        // and only the matching one is instantiated for P.
        if constexpr (P::variant == RouteVariant::inputData)
            registration.registerBackendCall(&FakeDomainBackend::dataIn<P>);
        else if constexpr (P::variant == RouteVariant::outputData)
            registration.registerBackendCall(&FakeDomainBackend::dataOut<P>);
        else
            registration.registerBackendCall(&FakeDomainBackend::plain<P>);
    });
}

// Replaces an earlier behaviour of the endpoint. record() runs a copy after it unlocks mutex_, so
// a behaviour that blocks does not stop a test from reading the log.
void FakeBackendCore::setBehaviour(const std::string& endpoint, std::function<void()> behaviour) {
    std::lock_guard guard(mutex_);
    behaviours_[endpoint] = std::move(behaviour);
}

void FakeBackendCore::setOutputBytes(Bytes bytes) { setOutputData(std::move(bytes)); }

void FakeBackendCore::setOutputData(api::ReplyData data) {
    std::lock_guard guard(mutex_);
    outputBytes_ = std::move(data);
}

std::vector<CallRecord> FakeBackendCore::calls() const {
    std::lock_guard guard(mutex_);
    return calls_;
}

std::size_t FakeBackendCore::callCount(const std::string& endpoint) const {
    std::lock_guard guard(mutex_);
    return static_cast<std::size_t>(
        std::count_if(calls_.begin(), calls_.end(), [&](const CallRecord& c) { return c.endpoint == endpoint; }));
}

bool FakeBackendCore::waitForCalls(const std::string& endpoint, std::size_t count,
                                   std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate is also checked before the first wait, so calls logged earlier count. The
    // result is false when the time runs out first.
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const CallRecord& c) {
                   return c.endpoint == endpoint;
               })) >= count;
    });
}

std::string buildRequest(const std::string& method, const std::string& target, std::uint16_t port,
                         const std::vector<std::string>& extraHeaders, const std::string& body) {
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    bool hasHost = false;
    for (const auto& line : extraHeaders) {
        std::string lower = line;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        // A caller's own Host line, in any letter case, suppresses the default one, which lets a
        // test send a wrong host.
        if (lower.rfind("host:", 0) == 0) hasHost = true;
        text += line + "\r\n";
    }
    if (!hasHost) text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return text;
}

RawReply sendRaw(std::uint16_t port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket");
    timeval tv{};
    tv.tv_sec = 30;  // a deadline, never reached by a working server
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("connect");
    }
    std::size_t sent = 0;
    // send() may take only part of the text. A failed send just ends the loop, because the server
    // may have replied before reading everything, and that reply is still read below.
    while (sent < request.size()) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string text;
    char buffer[65536];
    while (true) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);

    RawReply reply;
    auto headEnd = text.find("\r\n\r\n");
    if (headEnd == std::string::npos) throw std::runtime_error("no complete reply: " + text);
    std::string head = text.substr(0, headEnd);
    reply.body = text.substr(headEnd + 4);
    std::size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    // For "HTTP/1.1 404 Not found" the spaces are at 8 and 12, giving status 404 and reason "Not
    // found". Without a second space the reason is empty.
    auto first = statusLine.find(' ');
    auto second = statusLine.find(' ', first + 1);
    reply.status = std::stoi(statusLine.substr(first + 1, second - first - 1));
    reply.reason = second == std::string::npos ? "" : statusLine.substr(second + 1);
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        auto end = head.find("\r\n", pos);
        // The head was cut before its blank line, so the last header has no CRLF; pos then passes
        // the end and stops the loop.
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(value.begin());
            reply.headers.emplace(name, value);
        }
        pos = end + 2;
    }
    return reply;
}

}  // namespace apitest
