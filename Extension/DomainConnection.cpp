#include "Extension/DomainConnection.h"

#include "Common/Endpoints.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

namespace {

void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trimmed(std::string_view text) {
    auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) return {};
    auto end = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(begin, end - begin + 1));
}

// A header line for curl; an empty value needs the "name;" form or curl drops the header.
std::string headerLine(const std::string& name, const std::string& value) {
    return value.empty() ? name + ";" : name + ": " + value;
}

size_t collectBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

size_t collectHeader(char* data, size_t size, size_t count, void* user) {
    auto* reply = static_cast<DomainConnection::RawReply*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new status line (after a "100 Continue" too): start over.
        reply->headers.clear();
        reply->reason.clear();
        auto first = line.find(' ');
        if (first != std::string_view::npos) {
            auto second = line.find(' ', first + 1);
            if (second != std::string_view::npos) reply->reason = trimmed(line.substr(second + 1));
        }
        return size * count;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        reply->headers.emplace(lowerCased(std::string(line.substr(0, colon))), trimmed(line.substr(colon + 1)));
    }
    return size * count;
}

struct CurlHandle {
    CURL* handle = curl_easy_init();
    curl_slist* headers = nullptr;
    ~CurlHandle() {
        if (headers) curl_slist_free_all(headers);
        if (handle) curl_easy_cleanup(handle);
    }
};

}  // namespace

DomainConnection::DomainConnection(std::string host, std::uint16_t port, std::string domain, std::string secret,
                                   std::optional<DomainService::CodingScope::Info> codingInfo)
    : host_(std::move(host)),
      port_(port),
      domain_(std::move(domain)),
      secret_(std::move(secret)),
      codingInfo_(std::move(codingInfo)) {
    initialiseCurl();
}

std::optional<DomainService::CodingScope> DomainConnection::codingScope() const {
    if (!codingInfo_) return std::nullopt;
    return std::optional<DomainService::CodingScope>(std::in_place, codingInfo_->root, codingInfo_->trash);
}

std::string DomainConnection::percentEncode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3 / 2);
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

DomainConnection::RawReply DomainConnection::perform(HTTPMethod method, std::string_view endpoint,
                                                     std::string_view argumentsJson, std::string_view body) const {
    CurlHandle curl;
    if (!curl.handle) throw Error(0, "cannot make a connection to the local API");
    const std::string target = std::string(endpoint) + "?" + std::string(Endpoints::argumentsQueryItem) + "=" +
                               percentEncode(argumentsJson);
    if (target.size() > maximumTargetLength)
        throw Error(0, "the arguments of " + std::string(endpoint) + " are too large to send: " +
                           std::to_string(target.size()) + " bytes once encoded, at most " +
                           std::to_string(maximumTargetLength));
    const std::string url = "http://" + host_ + ":" + std::to_string(port_) + target;
    RawReply reply;

    curl_easy_setopt(curl.handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.handle, CURLOPT_PROXY, "");  // never through a proxy from the environment
    curl_easy_setopt(curl.handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.handle, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(curl.handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(curl.handle, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl.handle, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl.handle, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl.handle, CURLOPT_HEADERDATA, &reply);
    switch (method) {
        case HTTPMethod::GET:
            curl_easy_setopt(curl.handle, CURLOPT_HTTPGET, 1L);
            break;
        case HTTPMethod::POST:
            curl_easy_setopt(curl.handle, CURLOPT_POST, 1L);
            break;
        case HTTPMethod::DELETE:
            curl_easy_setopt(curl.handle, CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
    }
    if (method != HTTPMethod::GET || !body.empty()) {
        if (method == HTTPMethod::GET) curl_easy_setopt(curl.handle, CURLOPT_CUSTOMREQUEST, "GET");
        curl_easy_setopt(curl.handle, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl.handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    for (const std::string& line : {headerLine(std::string(Endpoints::domainHeader), domain_),
                                    headerLine(std::string(Endpoints::authorizationHeader), secret_),
                                    std::string("Expect:"), std::string("Content-Type:")})
        curl.headers = curl_slist_append(curl.headers, line.c_str());
    curl_easy_setopt(curl.handle, CURLOPT_HTTPHEADER, curl.headers);

    CURLcode code = curl_easy_perform(curl.handle);
    if (code != CURLE_OK) {
        throw Error(0, "cannot reach the local API at " + host_ + ":" + std::to_string(port_) + std::string(endpoint) +
                           ": " + curl_easy_strerror(code));
    }
    curl_easy_getinfo(curl.handle, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

void DomainConnection::throwUnlessOk(const RawReply& reply) const {
    if (reply.status == 200) return;
    auto it = reply.headers.find(lowerCased(std::string(CommonError::errorHeader)));
    if (it != reply.headers.end()) {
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
    auto it = reply.headers.find(lowerCased(std::string(Endpoints::responseHeader)));
    if (it == reply.headers.end()) throw Error(reply.status, "local API data reply without \"API-Response\"");
    auto bytes = DomainService::base64Decode(it->second);
    if (!bytes) throw Error(reply.status, "local API data reply with an unreadable \"API-Response\"");
    return std::string(bytes->begin(), bytes->end());
}

std::string DomainConnection::readLocalApiKey(const std::filesystem::path& containerDir) {
    const auto path = containerDir / "local-api.key";
    std::error_code ec;
    auto status = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::is_regular_file(status))
        throw Error(0, "no local API key in " + containerDir.string() + " (is the drive engine running?)");
    std::ifstream in(path);
    std::string key;
    std::getline(in, key);
    key = trimmed(key);
    if (key.empty()) throw Error(0, "the local API key in " + containerDir.string() + " is empty");
    return key;
}
