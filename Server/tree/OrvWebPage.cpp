/*
 * Builds the website address of an item from a caller's origin text, and answers none when any
 * piece fails its check. The origin is first split and checked character by character, then
 * limited to https, or to http on a local host. The page's kind next picks the path components and
 * query items. Each id among them is parsed as a UUID while the address is put together, and the
 * parsed value's text is written, not the text that came in.
 */
#include "Server/tree/OrvWebPage.h"

#include "Server/journal/OrvUUID.h"

#include <vector>

namespace {

// The checked pieces of an origin. The host keeps its case and, for an IP literal, its brackets,
// so it goes back into an address unchanged. The port is absent when no colon introduced one, and
// otherwise holds one to five digits.
struct Origin {
    std::string scheme;  // lower-cased
    std::string host;
    std::optional<std::string> port;
};

// The tests compare ASCII ranges directly, so no locale changes them and a negative char is simply
// refused.
bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// A host name's characters: unreserved, sub-delimiters and percent escapes.
bool isHostName(std::string_view host) {
    for (std::size_t i = 0; i < host.size(); ++i) {
        const char c = host[i];
        if (isAlpha(c) || isDigit(c) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos) continue;
        // An escape needs both hex digits inside the text: in "a%2F" 1 + 2 is below 4 and the
        // escape is skipped, while in "a%2" 3 is not below 3 and the host is refused.
        if (c == '%' && i + 2 < host.size() && isHex(host[i + 1]) && isHex(host[i + 2])) {
            i += 2;
            continue;
        }
        return false;
    }
    return !host.empty();
}

// At least one character must stand between the brackets, so "[]" fails on its size of 2 and
// "[::1]" passes.
bool isIpLiteral(std::string_view host) {
    if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2))
        if (!isHex(c) && c != ':' && c != '.') return false;
    return true;
}

// Parses an origin, telling an empty query, fragment, user or password from an absent one
// (either refuses the origin).
std::optional<Origin> parseOrigin(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
    Origin origin;
    for (char c : text.substr(0, colon)) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        // Adding 32 turns an ASCII capital into its small letter, so url can compare the scheme
        // with "https" however it was typed.
        origin.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    std::string_view rest = text.substr(colon + 1);
    if (!rest.starts_with("//")) return std::nullopt;  // no host
    rest.remove_prefix(2);
    const auto authorityEnd = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authorityEnd);
    // substr throws when its start lies past the end, so an origin without a delimiter gets an
    // empty tail here.
    const std::string_view tail = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    if (tail.find_first_of("?#") != std::string_view::npos) return std::nullopt;  // a query or fragment
    if (!tail.empty() && tail != "/") return std::nullopt;                          // a path
    if (authority.find('@') != std::string_view::npos) return std::nullopt;         // a user or password

    std::string_view host = authority;
    // An IP literal holds colons of its own, so the port is looked for only after the closing
    // bracket: "[::1]:8080" gives host "[::1]" and port "8080".
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view after = host.substr(close + 1);
        host = host.substr(0, close + 1);
        if (!isIpLiteral(host)) return std::nullopt;
        if (!after.empty()) {
            if (!after.starts_with(':')) return std::nullopt;
            origin.port = std::string(after.substr(1));
        }
    } else {
        const auto portColon = host.find(':');
        if (portColon != std::string_view::npos) {
            origin.port = std::string(host.substr(portColon + 1));
            host = host.substr(0, portColon);
        }
        if (!isHostName(host)) return std::nullopt;
    }
    if (origin.port) {
        // A colon with nothing behind it leaves the port set but empty, which is refused here and
        // not taken as no port.
        if (origin.port->empty() || origin.port->size() > 5) return std::nullopt;
        for (char c : *origin.port)
            if (!isDigit(c)) return std::nullopt;
    }
    origin.host = std::string(host);
    return origin;
}

// The hosts for which url accepts plain http. The dot in the suffix keeps a name such as
// "notlocalhost" out.
bool isLocalHost(const std::string& host) {
    return host == "localhost" || host == "127.0.0.1" || host.ends_with(".localhost");
}

std::optional<std::string> uuidText(std::string_view id) {
    auto uuid = OrvUUID::parse(id);
    if (!uuid) return std::nullopt;
    return uuid->text();
}

}  // namespace

std::optional<std::string> OrvWebPage::url(std::string_view originText) const {
    auto origin = parseOrigin(originText);
    if (!origin) return std::nullopt;
    if (origin->scheme != "https" && !(origin->scheme == "http" && isLocalHost(origin->host))) return std::nullopt;

    // Path components after "spaces" (ids at the odd positions) and query items.
    std::vector<std::string_view> components;
    // Both lists hold views of this object's strings and of literals, so they must not outlive the
    // call.
    std::vector<std::pair<std::string_view, std::string_view>> query;
    switch (kind) {
        case Kind::space: components = {space}; break;
        case Kind::project:
            components = {space};
            query = {{"panel", project}};
            break;
        case Kind::subtask:
            components = {space};
            // An unset subtask is passed on as empty text, not dereferenced, and meets the same
            // UUID check as the other ids.
            query = {{"panel", project}, {"subtaskId", subtask ? std::string_view(*subtask) : std::string_view()}};
            break;
        case Kind::file:
            components = {space};
            query.emplace_back("panel", project);
            if (subtask) query.emplace_back("subtaskId", *subtask);
            query.emplace_back("file", file);
            break;
        // The fixed words must stay at indexes 1 and 3, because the loop below tells words from
        // ids by position alone. The result is /spaces/{id}/episodes/{id}/versions/{id}.
        case Kind::version: components = {space, "episodes", project, "versions", version}; break;
        case Kind::doc: components = {space, "docs", doc}; break;
    }

    std::string address = origin->scheme + "://" + origin->host;
    if (origin->port) address += ":" + *origin->port;
    address += "/spaces";
    for (std::size_t i = 0; i < components.size(); ++i) {
        address += "/";
        if (i % 2 == 1) {
            address += components[i];
            continue;
        }
        auto id = uuidText(components[i]);
        if (!id) return std::nullopt;
        address += *id;
    }
    for (std::size_t i = 0; i < query.size(); ++i) {
        auto id = uuidText(query[i].second);
        if (!id) return std::nullopt;
        address += (i == 0 ? "?" : "&");
        address += query[i].first;
        address += "=";
        address += *id;
    }
    return address;
}
