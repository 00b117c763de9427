/*
 * Carries one typed call to the local API over HTTP and judges what comes back. The header's
 * `send` encodes the parameter, `perform` makes the request and returns a reply of whatever
 * status, and `throwUnlessOk` turns anything but a 200 into an exception, so decoding starts only
 * after a 200. Plain routes decode the body; data routes decode the JSON that `responseHeaderJson`
 * unpacks from a header. A call reads the object's fields without a lock, so the setters belong
 * before calls on other threads.
 */
#include "Extension/DomainConnection.h"

#include "Common/Endpoints.h"

#include "platform/AsciiText.h"
#include "platform/Base64.h"
#include "platform/HttpClient.h"

#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

DomainConnection::DomainConnection(std::string host, std::uint16_t port, std::string domain, std::string secret,
                                   std::optional<DomainService::CodingScope::Info> codingInfo)
    : host_(std::move(host)),
      port_(port),
      domain_(std::move(domain)),
      secret_(std::move(secret)),
      codingInfo_(std::move(codingInfo)) {}

// The scope has to live while JSON is coded, so callers keep the result in a named local; a
// discarded temporary would end before the coding began.
std::optional<DomainService::CodingScope> DomainConnection::codingScope() const {
    if (!codingInfo_) return std::nullopt;
    // `in_place` builds the scope directly inside the optional, so no temporary scope is made and
    // destroyed on the way.
    return std::optional<DomainService::CodingScope>(std::in_place, codingInfo_->root, codingInfo_->trash);
}

namespace {

// "2 s", "1.5 s".
std::string secondsText(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000) {
        // Adding 1000 keeps the leading zeros of the fraction: 1050 ms leaves 50, "1050" without
        // its first digit is "050", and the text becomes "1.05 s". The trimming loop stops by
        // itself, because a remainder other than 0 has a digit other than 0.
        std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
        while (fraction.back() == '0') fraction.pop_back();
        text += "." + fraction;
    }
    return text + " s";
}

}  // namespace

std::string DomainConnection::percentEncode(std::string_view text) { return platform::HttpClient::percentEncode(text); }

DomainConnection::RawReply DomainConnection::perform(HTTPMethod method, std::string_view endpoint,
                                                     std::string_view argumentsJson, std::string_view body,
                                                     const BodySink* sink) const {
    const std::string target = std::string(endpoint) + "?" + std::string(Endpoints::argumentsQueryItem) + "=" +
                               percentEncode(argumentsJson);
    // The encoded length counts, since encoding can triple a text: 400,000 quotation marks become
    // 1,200,000 bytes of "%22" and are refused before anything is sent.
    if (target.size() > maximumTargetLength)
        throw Error(0, "the arguments of " + std::string(endpoint) + " are too large to send: " +
                           std::to_string(target.size()) + " bytes once encoded, at most " +
                           std::to_string(maximumTargetLength));
    const std::string url = "http://" + host_ + ":" + std::to_string(port_) + target;

    // The local API holds some replies (a first tree, a debug delay), so the idle time-out is the
    // whole call's. Contents can be large: the body is not capped.
    platform::HttpClient::Profile profile;
    profile.idleTimeout = idleTimeout_;
    profile.totalTimeout = totalTimeout_;
    profile.maxBodyBytes = std::numeric_limits<std::size_t>::max();
    // The request carries the secret in a header, meant for `host_` alone, so no redirect is
    // followed.
    profile.maxRedirects = 0;
    profile.allowAnyHttpHost = true;
    platform::HttpRequest request;
    switch (method) {
        case HTTPMethod::GET:
            request.method = "GET";
            break;
        case HTTPMethod::POST:
            request.method = "POST";
            break;
        case HTTPMethod::DELETE:
            request.method = "DELETE";
            break;
    }
    request.url = url;
    request.body = std::string(body);
    request.headers = {{std::string(Endpoints::domainHeader), domain_},
                       {std::string(Endpoints::authorizationHeader), secret_}};
    if (sink) request.bodySink = *sink;
    if (progress_)
        request.progress = [this](const platform::HttpProgress& p) {
            // Once the reply has moved bytes or announced its size, its numbers replace those of
            // the request. The reported count can therefore drop: 500 of 500 sent may be followed
            // by 0 of 80 received.
            if (p.received > 0 || p.receiveTotal > 0)
                progress_(p.received, p.receiveTotal);
            else
                progress_(p.sent, p.sendTotal);
        };
    platform::HttpResponse response;
    try {
        response = platform::HttpClient(std::move(profile)).send(request);
    } catch (const platform::HttpError& e) {
        const std::string address = host_ + ":" + std::to_string(port_);
        // All three errors have status 0, which the uploader's `ask` takes as a sign to try again;
        // the reason lets a caller tell an absent server from a silent one.
        switch (e.kind()) {
            case platform::HttpError::Kind::connect:
                throw Error(0, "nothing answers at " + address + " (is the drive engine running, on this port?)",
                            Error::Reason::unreachable);
            case platform::HttpError::Kind::timeout:
                throw Error(0, "the local API at " + address + " did not answer within " + secondsText(idleTimeout_),
                            Error::Reason::timedOut);
            default:
                throw Error(0, "cannot reach the local API at " + address + std::string(endpoint) + ": " + e.what());
        }
    }
    RawReply reply;
    reply.status = response.status;
    reply.reason = std::move(response.reason);
    // Lower-cased names let the lookups below work whatever case the server used. `emplace` keeps
    // the first of two headers with one name.
    for (auto& header : response.headers) reply.headers.emplace(platform::asciiLowercased(header.name), std::move(header.value));
    reply.body = std::move(response.body);
    return reply;
}

void DomainConnection::throwUnlessOk(const RawReply& reply) const {
    // Other 2xx statuses count as failures too.
    if (reply.status == 200) return;
    auto it = reply.headers.find(platform::asciiLowercased(CommonError::errorHeader));
    if (it != reply.headers.end()) {
        // Declared outside the `try`, so that the decoded error is thrown after the coding scope
        // has ended and the handler sees decoding failures only.
        std::optional<CommonError> error;
        try {
            auto scope = codingScope();
            error.emplace(json::decode<CommonError>(it->second));
        } catch (const json::DecodeError& e) {
            throw Error(reply.status, "local API answered " + std::to_string(reply.status) + " \"" + reply.reason +
                                          "\" with an unreadable error: " + e.what());
        }
        throw *error;
    }
    throw Error(reply.status, "local API answered " + std::to_string(reply.status) + " \"" + reply.reason + "\"");
}

std::string DomainConnection::responseHeaderJson(const RawReply& reply) const {
    auto it = reply.headers.find(platform::asciiLowercased(Endpoints::responseHeader));
    if (it == reply.headers.end()) throw Error(reply.status, "local API data reply without \"API-Response\"");
    auto bytes = platform::base64Decoded(it->second, platform::Base64Rules{});
    if (!bytes) throw Error(reply.status, "local API data reply with an unreadable \"API-Response\"");
    return std::move(*bytes);
}

std::string DomainConnection::readLocalApiKey(const std::filesystem::path& containerDir) {
    const auto path = containerDir / "local-api.key";
    std::error_code ec;
    // `symlink_status` does not follow links, so a link under this name is refused just like a
    // missing file.
    auto status = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::is_regular_file(status))
        throw Error(0, "no local API key in " + containerDir.string() + " (is the drive engine running?)");
    std::ifstream in(path);
    std::string key;
    // Only the first line counts, and trimming keeps a stray carriage return out of the header. A
    // file that cannot be opened leaves `key` empty and ends in the error below.
    std::getline(in, key);
    key = std::string(platform::asciiTrimmed(key));
    if (key.empty()) throw Error(0, "the local API key in " + containerDir.string() + " is empty");
    return key;
}
