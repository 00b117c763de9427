// Requests and replies of the local API as the pipeline sees them, free of any HTTP library.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace api {

enum class HttpMethod { get, post, del };

std::string_view methodName(HttpMethod method);

// Header names are lower-cased and values trimmed by the server before the pipeline sees them.
using HeaderMap = std::map<std::string, std::string>;

struct HttpRequest {
    HttpMethod method = HttpMethod::get;
    std::string path;                                        // target without the query, as sent
    std::vector<std::pair<std::string, std::string>> query;  // in order; values as sent (escapes kept)
    HeaderMap headers;
    std::string body;                                        // as many bytes as content-length announced
    bool routable = true;  // false for a method no route can have (any but GET, POST and DELETE)
    // Set by the server while the request's call runs: true once its client has closed the
    // connection (it gave up waiting for the answer). Any thread may ask it, while the call runs.
    std::function<bool()> callerGone;
};

// The longest header value (and name) a reply can carry: the HTTP library holds no longer field.
inline constexpr std::size_t maxHeaderValueBytes = 65533;

// Writes one run of reply bytes to the client; throws when the connection fails.
using BodyWriter = std::function<void(std::string_view bytes)>;

struct HttpReply {
    unsigned status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;  // written in this order
    // Called once, after the status line and headers went out. Empty: no body.
    std::function<void(const BodyWriter&)> body;

    // The server's own plain 500 reply: no headers of ours, no body.
    static HttpReply internalServerError() { return HttpReply{500, "Internal Server Error", {}, {}}; }
};

// Splits a raw query ("a=1&b&c=%41") at "&" and each item at its first "=", keeping the order
// and the values exactly as sent. An empty query has no items.
std::vector<std::pair<std::string, std::string>> splitQuery(std::string_view query);

// Removes one level of percent-encoding. Only "%XY" escapes are decoded; "+" stays "+".
// Returns false for a "%" not followed by two hexadecimal digits or a result that is not UTF-8.
bool percentDecode(std::string_view in, std::string& out);

}  // namespace api
