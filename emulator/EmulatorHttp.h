// The emulator's own small HTTP records, so that the route handlers stay free of the HTTP
// library: one request as read, one answer to write, and the helpers every handler uses.
#pragma once

#include "Common/Json.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace emulator {

struct HttpCall {
    std::string method;  // "GET", "POST", "PUT", "DELETE", …
    std::string path;    // percent-decoded, without the query
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
    std::map<std::string, std::string> headers;              // names in lower case
    std::string body;

    // The first query item of that name.
    std::optional<std::string> param(std::string_view name) const;
    std::optional<std::string> header(const std::string& lowerName) const;
    // The token of "Authorization: Bearer <token>".
    std::optional<std::string> bearer() const;
};

struct HttpAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Set by the route: the route's name for faults and the request list, and the user it acted for.
    std::string route;
    std::optional<std::string> userId;

    HttpAnswer& with(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
};

HttpAnswer jsonAnswer(int status, const json::Json& body);
// The service's error body: {"error": error, "code": code?, "message": message?}.
HttpAnswer errorAnswer(int status, const std::string& error, const std::optional<std::string>& code = std::nullopt,
                       const std::optional<std::string>& message = std::nullopt);
// 429 with "Retry-After".
HttpAnswer rateLimitedAnswer(long retryAfterSeconds);

// Splits "a=1&b=%20x" into decoded pairs ("+" stays a plus sign).
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query);
// Percent-decodes; no value for a malformed escape.
std::optional<std::string> percentDecode(std::string_view text);
std::string percentEncode(std::string_view text);

// Splits "/a/b/c" into its segments.
std::vector<std::string> pathSegments(std::string_view path);

}  // namespace emulator
