// OrvClient: JSON-RPC over HTTP to the MCP endpoint, pacing, rate-limit retries, reply decoding.

#include "Server/session/OrvClient.h"

#include "Common/Json.h"
#include "Server/contract/OrvRowDate.h"
#include "Server/contract/OrvText.h"
#include "Server/session/ReplyText.h"
#include "platform/AsciiText.h"
#include "platform/HttpClient.h"
#include "platform/Log.h"
#include "platform/Sleeper.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

using json::Json;

// Only an HTTP error shows its status and has its text cut, to 200 characters; the other kinds
// show their text in full, so their callers shorten it beforehand where needed.
std::string describe(OrvClient::ClientError::Kind kind, long status, const std::string& text) {
    using Kind = OrvClient::ClientError::Kind;
    switch (kind) {
        case Kind::http:
            return "HTTP " + std::to_string(status) + ": " + OrvText::graphemePrefix(text, 200);
        case Kind::rpc:
            return "rpc: " + text;
        case Kind::tool:
            return "tool: " + text;
        case Kind::decode:
            return "decode: " + text;
        case Kind::transport:
            return "transport: " + text;
    }
    return {};
}

// A '\r' at the end of a line stays, which does no harm to the JSON taken from an event stream,
// since JSON counts it as white space.
std::string trimmedBlanksAndTabs(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(" \t");
    return std::string(text.substr(begin, end - begin + 1));
}

// "Retry-After" as a number of seconds: the whole text as a decimal number; none when it is not
// one, or not finite.
std::optional<double> retryAfterSeconds(const std::optional<std::string>& header) {
    // strtod would skip leading white space, so a header that starts with it is refused here.
    if (!header || header->empty() || std::isspace(static_cast<unsigned char>(header->front()))) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(header->c_str(), &end);
    // The number must reach the end of the text: "30" is read, while "30 s" or an HTTP date gives
    // none, and send then waits its default. A negative number passes and is raised to zero by
    // send.
    if (end != header->c_str() + header->size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

platform::Duration seconds(double value) {
    return std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(value));
}

// Only a top-level object or array; anything else fails as the reader would.
Json parseContainer(std::string_view text) {
    Json value = json::parse(text);
    if (!value.is_object() && !value.is_array()) throw json::DecodeError("", "the JSON text is neither an object nor an array");
    return value;
}

}  // namespace

// Members are initialised in the order of their declaration, so description_ must be declared
// after the other three. It reads text_, because the parameter has been moved from by then.
OrvClient::ClientError::ClientError(Kind kind, long status, std::string text)
    : kind_(kind), status_(status), text_(std::move(text)), description_(describe(kind_, status_, text_)) {}
OrvClient::ClientError OrvClient::ClientError::http(long status, std::string body) { return {Kind::http, status, std::move(body)}; }
// Only http carries a real status; the other kinds hold 0.
OrvClient::ClientError OrvClient::ClientError::rpc(std::string message) { return {Kind::rpc, 0, std::move(message)}; }
OrvClient::ClientError OrvClient::ClientError::tool(std::string message) { return {Kind::tool, 0, std::move(message)}; }
OrvClient::ClientError OrvClient::ClientError::decode(std::string message) { return {Kind::decode, 0, std::move(message)}; }
OrvClient::ClientError OrvClient::ClientError::transport(std::string description) {
    return {Kind::transport, 0, std::move(description)};
}

OrvClient::OrvClient(const OrvSpikeConfig& config, Options options)
    : origin_(config.origin),
      apiKey_(config.apiKey),
      spaceId_(config.spaceId),
      options_(std::move(options)),
      logger_(platform::Log::logger("orv-client")) {
    // A client, clock or sleeper handed in by the caller is kept, and only the missing ones are
    // filled in. The limits in this block therefore do not apply to a client that was passed in.
    if (!options_.http) {
        platform::HttpClient::Profile profile;
        profile.userAgent = std::string(userAgent);
        profile.idleTimeout = std::chrono::seconds(60);
        profile.totalTimeout = std::chrono::seconds(3600);
        // 256 shifted by 20 bits is 268435456 bytes, or 256 MiB.
        profile.maxBodyBytes = std::size_t{256} << 20;
        options_.http = std::make_shared<platform::HttpClient>(std::move(profile));
    }
    if (!options_.wallClock) options_.wallClock = platform::systemWallClock();
    if (!options_.monotonicClock) options_.monotonicClock = platform::systemMonotonicClock();
    if (!options_.sleeper) options_.sleeper = platform::systemSleeper();
}

OrvClient::~OrvClient() = default;

std::string OrvClient::endpoint() const {
    std::string base = origin_;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/api/mcp";
}

// Only a failed transfer becomes a ClientError here. Replies with an error status are returned,
// because send has to see 429 and 503 to retry them.
platform::HttpResponse OrvClient::perform(const platform::HttpRequest& request) {
    try {
        return options_.http->send(request);
    } catch (const platform::HttpError& e) {
        throw ClientError::transport(e.what());
    }
}

// Either records a call and returns zero, or records nothing and returns how long to wait for a
// free place. The caller must hold paceLock_, and maxCallsPerMinute must be above zero, as the
// last line reads the oldest entry.
platform::Duration OrvClient::paceWait() {
    const auto now = options_.monotonicClock->now();
    while (!recentCalls_.empty() && recentCalls_.front() < now - std::chrono::seconds(60)) recentCalls_.pop_front();
    if (recentCalls_.size() < static_cast<std::size_t>(maxCallsPerMinute)) {
        recentCalls_.push_back(now);
        return platform::Duration::zero();
    }
    // The extra half second makes sure that the oldest call has left the 60-second window after
    // the sleep. With that call at 10 s and now at 40 s the wait is 30.5 s; at 70.5 s the limit is
    // 10.5 s and the entry is removed.
    return recentCalls_.front() + std::chrono::milliseconds(60500) - now;
}

// Loops because another thread may take the freed place during the sleep, so each waking asks
// paceWait again. It returns once the call is recorded, or early for a waiting download.
void OrvClient::pace(bool waitingDownload) {
    for (;;) {
        platform::Duration wait;
        std::size_t recorded;
        {
            // The lock ends with this block, before the sleep, so other threads can pace
            // themselves meanwhile.
            std::lock_guard lock(paceLock_);
            wait = paceWait();
            recorded = recentCalls_.size();
        }
        if (wait <= platform::Duration::zero()) return;
        // A user waits behind this call: it goes out now, unrecorded, rather than sleep.
        if (waitingDownload && wait > std::chrono::seconds(5)) return;
        logger_.info("pacing: %ld calls in the last minute; sleeping %{public}fs", static_cast<long>(recorded),
                     std::chrono::duration<double>(wait).count());
        options_.sleeper->sleep(wait);
    }
}

// Sends one call and returns its "result" object; every other outcome throws. The address is
// checked before the key goes into a request, then the call is paced, retried while rate limited,
// and decoded.
Json OrvClient::send(std::string_view method, const Json& params, bool waitingDownload) {
    const std::string url = endpoint();
    // The API key is a bearer credential: it goes only to https, or to this machine.
    if (!platform::HttpClient::isPermittedURL(url))
        throw ClientError::transport("refused to send the API key to " + platform::HttpClient::originText(url) +
                                     ": not https");
    Json body = Json::object();
    body["jsonrpc"] = "2.0";
    // A fixed id is enough, as each HTTP request carries a single call and the id in the reply is
    // not looked at.
    body["id"] = 1;
    body["method"] = std::string(method);
    body["params"] = params;
    platform::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.idleTimeout = std::chrono::seconds(60);
    request.body = json::dump(body);
    request.setHeader("Authorization", "Bearer " + apiKey_);
    request.setHeader("Content-Type", "application/json");
    // The server may answer with plain JSON or an event stream; both are read below.
    request.setHeader("Accept", "application/json, text/event-stream");
    request.setHeader("MCP-Protocol-Version", "2025-06-18");

    pace(waitingDownload);
    platform::HttpResponse response = perform(request);
    // At most three retries follow the first request, four requests in all. If the last reply is
    // still limited, the status check after the loop throws it.
    for (int retries = 0; retries < 3; ++retries) {
        const auto retryAfter = response.header("Retry-After");
        // A 503 is retried only when it names a Retry-After; a 429 is retried with or without one.
        const bool limited = response.status == 429 || (response.status == 503 && retryAfter);
        if (!limited) break;
        double wait = retryAfterSeconds(retryAfter).value_or(30.0);
        wait = std::clamp(wait, 0.0, 3600.0);
        // A 503 waits ten seconds at most: Retry-After 120 becomes 10, and the sleep is 11 with
        // the added second. A 429 may wait up to an hour.
        if (response.status == 503) wait = std::min(wait, 10.0);
        // Five seconds is the same limit as in pace. A 429 without a readable Retry-After counts
        // as 30 seconds and so fails at once for a waiting download.
        if (waitingDownload && wait > 5) {
            logger_.error("rate limited on %s (Retry-After %{public}fs) \u2014 failing fast for a waiting download",
                          std::string(method), wait);
            throw ClientError::http(response.status, "Retry-After " + std::to_string(static_cast<long long>(wait)));
        }
        logger_.error("rate limited on %s; sleeping %{public}fs", std::string(method), wait + 1);
        options_.sleeper->sleep(seconds(wait + 1));
        // A retry is a call like the first one, so it is paced and counted too.
        pace(waitingDownload);
        response = perform(request);
    }
    if (response.status < 200 || response.status > 299)
        throw ClientError::http(response.status, replytext::utf8Prefix(response.body, 300));

    std::string jsonText = response.body;
    // An event stream is recognised by how the body begins, not by its content type.
    if (json::isValidUtf8(response.body) &&
        (response.body.starts_with("event:") || response.body.starts_with("data:"))) {
        jsonText.clear();
        std::string_view rest = response.body;
        while (!rest.empty()) {
            const auto newline = rest.find('\n');
            const std::string_view line = rest.substr(0, newline);
            // Each data line replaces the one before, so the last one in the stream is decoded.
            // Without any, the text stays empty and the parse below fails.
            if (line.starts_with("data:")) jsonText = trimmedBlanksAndTabs(line.substr(5));
            if (newline == std::string_view::npos) break;
            rest = rest.substr(newline + 1);
        }
    }
    const Json reply = parseContainer(jsonText);
    if (!reply.is_object()) throw ClientError::decode("non-object JSON-RPC reply");
    // The error is looked at before the result. An "error" that is not an object, such as null, is
    // passed over.
    if (auto error = reply.find("error"); error != reply.end() && error->is_object()) {
        auto message = error->find("message");
        throw ClientError::rpc(message != error->end() && message->is_string() ? message->get<std::string>()
                                                                                : json::dump(*error));
    }
    if (auto result = reply.find("result"); result != reply.end() && result->is_object()) return *result;
    throw ClientError::decode("JSON-RPC reply without result");
}

// Runs a tool and returns the JSON held as text in its first content item. The result is an object
// in every case, because an array is wrapped.
Json OrvClient::callTool(std::string_view name, const Json& arguments, bool waitingDownload) {
    Json params = Json::object();
    params["name"] = std::string(name);
    params["arguments"] = arguments;
    const Json result = send("tools/call", params, waitingDownload);
    auto content = result.find("content");
    const Json* first = nullptr;
    // One entry that is not an object spoils the whole list, even if the first entry is sound.
    if (content != result.end() && content->is_array() && !content->empty() &&
        std::all_of(content->begin(), content->end(), [](const Json& v) { return v.is_object(); }))
        first = &content->front();
    if (!first || !first->contains("text") || !first->at("text").is_string())
        throw ClientError::decode("no text content from " + std::string(name));
    const std::string text = first->at("text").get<std::string>();
    auto isError = result.find("isError");
    // Checked only after the text has been read, since a failed tool puts its explanation there,
    // and that text need not be JSON.
    if (isError != result.end() && isError->is_boolean() && isError->get<bool>())
        throw ClientError::tool(std::string(name) + ": " + OrvText::graphemePrefix(text, 200));
    Json payload;
    try {
        payload = parseContainer(text);
    } catch (const std::exception&) {
        throw ClientError::decode(std::string(name) + ": non-JSON text: " + OrvText::graphemePrefix(text, 120));
    }
    if (payload.is_object()) return payload;
    Json wrapped = Json::object();
    // The key "items" lets replyRows find the rows of a bare array in the same way as those of an
    // object.
    wrapped["items"] = std::move(payload);
    return wrapped;
}

// Gives the content of a fenced text, or a text that mentions no fence unchanged. A text that
// mentions one but yields no content is refused, so stray fence marks never pass as plain text. A
// null pointer stands for a missing key.
std::string OrvClient::toolText(const Json* value, std::string_view label) {
    if (!value) throw ClientError::decode(std::string(label) + ": expected a string, got no key");
    if (!value->is_string()) throw ClientError::decode(std::string(label) + ": expected a string, got " + value->type_name());
    const std::string& text = value->get_ref<const std::string&>();
    if (auto content = fencedContent(text)) return *content;
    if (!mentionsFence(text)) return text;
    throw ClientError::decode(std::string(label) + ": not exactly one <orvale_user_content> fence: " +
                              OrvText::graphemePrefix(text, 120));
}

// Takes the first array whose entries are all objects, whatever its key. An empty array meets that
// test too, so it ends the search with no rows.
std::vector<Json> OrvClient::replyRows(const Json& reply) {
    if (!reply.is_object()) return {};
    for (const auto& item : reply.items()) {
        const Json& value = item.value();
        if (value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_object(); }))
            return std::vector<Json>(value.begin(), value.end());
    }
    return {};
}

// Accepts any key that contains "cursor" in any letter case, such as "nextCursor". Empty strings
// and other types are skipped, and no match means there is no further page to ask for.
std::optional<std::string> OrvClient::nextPageCursor(const Json& reply) {
    if (!reply.is_object()) return std::nullopt;
    for (const auto& item : reply.items()) {
        const std::string key = platform::asciiLowercased(item.key());
        if (key.find("cursor") != std::string::npos && item.value().is_string() && !item.value().get_ref<const std::string&>().empty())
            return item.value().get<std::string>();
    }
    return std::nullopt;
}

// Tries the parser in its first mode, then in the other; a missing value, a non-string or a text
// that fits neither gives none instead of an error.
std::optional<double> OrvClient::parseToolDate(const Json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    if (auto date = parseInternetDateTime(text, true)) return date;
    return parseInternetDateTime(text, false);
}
