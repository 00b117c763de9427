/*
 * Turns request text into decoded parts and builds the answers that handlers return. On the way
 * in, parseQuery splits first and decodes each piece with percentDecode; the methods of HttpCall
 * look up what was read and give no value for what is absent. On the way out, rateLimitedAnswer
 * goes through errorAnswer and that through jsonAnswer, so their content type is set in one place.
 * Nothing is kept between calls.
 */
#include "emulator/EmulatorHttp.h"

namespace emulator {

std::optional<std::string> HttpCall::param(std::string_view name) const {
    for (const auto& [key, value] : query)
        if (key == name) return value;
    return std::nullopt;
}

std::optional<std::string> HttpCall::header(const std::string& lowerName) const {
    // The map is searched exactly, so a name with a capital letter finds nothing.
    auto it = headers.find(lowerName);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> HttpCall::bearer() const {
    auto value = header("authorization");
    // The length test refuses an empty token as well as a short value; the scheme has to be
    // spelled exactly so.
    if (!value || value->size() <= 7 || value->compare(0, 7, "Bearer ") != 0) return std::nullopt;
    return value->substr(7);
}

HttpAnswer jsonAnswer(int status, const json::Json& body) {
    HttpAnswer answer;
    answer.status = status;
    answer.body = json::dump(body);
    answer.with("Content-Type", "application/json");
    return answer;
}

HttpAnswer errorAnswer(int status, const std::string& error, const std::optional<std::string>& code,
                       const std::optional<std::string>& message) {
    json::Json body = {{"error", error}};
    if (code) body["code"] = *code;
    if (message) body["message"] = *message;
    return jsonAnswer(status, body);
}

HttpAnswer rateLimitedAnswer(long retryAfterSeconds) {
    HttpAnswer answer = errorAnswer(429, "Too many requests", std::nullopt, "rate limit exceeded");
    answer.with("Retry-After", std::to_string(retryAfterSeconds < 1 ? 1 : retryAfterSeconds));
    return answer;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Two digits must follow: in "%2" i + 2 equals the size and decoding fails, while "%20"
        // gives 2 * 16 + 0 = 32, a space.
        if (i + 2 >= text.size()) return std::nullopt;
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::string percentEncode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Bytes are taken unsigned, so that 0xE9 shifts to index 14 and not to a negative one.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        // The rest is cut off before the item is looked at, so skipping an empty item still moves
        // the loop on.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (item.empty()) continue;
        // Splitting comes before decoding, so an encoded & or = stays part of its text. The first
        // = splits, and a=b=c gives the value b=c.
        auto eq = item.find('=');
        auto key = percentDecode(item.substr(0, eq));
        auto value = percentDecode(eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1));
        // A malformed escape drops its own pair and leaves the others.
        if (key && value) out.emplace_back(*key, *value);
    }
    return out;
}

std::vector<std::string> pathSegments(std::string_view path) {
    std::vector<std::string> out;
    while (!path.empty()) {
        // Leading, doubled and trailing slashes give no empty segment: /a//b/ yields a and b.
        if (path[0] == '/') {
            path.remove_prefix(1);
            continue;
        }
        auto slash = path.find('/');
        out.emplace_back(path.substr(0, slash));
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
    }
    return out;
}

}  // namespace emulator
