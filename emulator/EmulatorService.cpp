/*
 * Names the route of an HTTP request, passes it to the handler of its group, and supplies helpers
 * for token lookup, rate limits, signed addresses and the request list. handle() gets the name
 * from routeOf(), chooses a group by its prefix and stamps route and user on the answer, whose
 * route noteRequest() later copies into the list. userOfToken() and rateLimit() work on a State
 * the caller already holds through the model's locked(), while handle() and noteRequest() enter
 * locked() themselves. The fault table stands apart: it has its own mutex, and handle() does not
 * consult it.
 */
#include "emulator/EmulatorService.h"

#include "emulator/EmulatorCrypto.h"

#include <algorithm>

namespace emulator {

// ---- faults ------------------------------------------------------------------------------

void FaultTable::add(Fault fault) {
    std::lock_guard lock(mutex_);
    // Order of adding matters: take() searches from the front, so an older fault for the same
    // route is used up before a newer one.
    faults_.push_back(std::move(fault));
}

// Drops the faults not yet taken. Answers already held stay held until releaseAll(), because their
// waiters are in the other list.
void FaultTable::clear() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

std::optional<Fault> FaultTable::take(const std::string& route, const std::optional<std::string>& spaceId) {
    std::lock_guard lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->route != route) continue;
        // The space rules a fault out only when both sides name one; a fault without a space, or a
        // caller that passes none, matches on the route alone.
        if (it->spaceId && spaceId && *it->spaceId != *spaceId) continue;
        Fault taken = *it;
        // The copy is made first because erase() destroys the entry. With times = 2 the first take
        // leaves 1 and the second reaches 0 and removes the fault; an entry added with 0 is not
        // counted down and stays until clear().
        if (it->times > 0 && --it->times == 0) faults_.erase(it);
        return taken;
    }
    return std::nullopt;
}

void FaultTable::releaseAll() {
    std::vector<std::function<void()>> waiters;
    {
        std::lock_guard lock(mutex_);
        // The list is emptied under the lock but the waiters run after it is let go, so a waiter
        // may call onRelease() or take() without deadlock. One registered meanwhile waits for the
        // next release.
        waiters.swap(waiters_);
    }
    for (auto& waiter : waiters) waiter();
}

void FaultTable::onRelease(std::function<void()> waiter) {
    std::lock_guard lock(mutex_);
    waiters_.push_back(std::move(waiter));
}

std::size_t FaultTable::held() {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

// ---- service -----------------------------------------------------------------------------

EmulatorService::EmulatorService(std::shared_ptr<EmulatorModel> model, ServiceSettings settings)
    : model_(std::move(model)), settings_(std::move(settings)) {}

namespace {

// Compares segment by segment; "*" stands for exactly one segment of any text, so a longer or
// shorter path does not match.
bool matches(const std::vector<std::string>& segments, std::initializer_list<std::string_view> pattern) {
    if (segments.size() != pattern.size()) return false;
    std::size_t i = 0;
    for (auto part : pattern) {
        if (part != "*" && segments[i] != part) return false;
        ++i;
    }
    return true;
}

}  // namespace

// Method and path together decide the name: a known path with the wrong method is "unknown", which
// handle() answers with 404. Control and storage routes are named without checking the rest of the
// path.
std::string EmulatorService::routeOf(const HttpCall& call) const {
    const auto s = pathSegments(call.path);
    const std::string& m = call.method;
    if (s.empty()) return "unknown";
    if (s[0] == "_emulator") return "control." + (s.size() > 1 ? s[1] : std::string("?"));
    if (s[0] == "storage") return m == "PUT" ? "storage.put" : "storage.get";
    if (s[0] == "auth" && s.size() >= 3 && s[1] == "v1") {
        if (m == "POST" && matches(s, {"auth", "v1", "token"})) return "auth.token";
        if (m == "POST" && matches(s, {"auth", "v1", "logout"})) return "auth.logout";
        if (m == "GET" && matches(s, {"auth", "v1", "authorize"})) return "auth.authorize";
        if (m == "POST" && matches(s, {"auth", "v1", "passkeys", "authentication", "options"})) return "auth.passkey.options";
        if (m == "POST" && matches(s, {"auth", "v1", "passkeys", "authentication", "verify"})) return "auth.passkey.verify";
        return "unknown";
    }
    if (s[0] == "rest" && m == "GET") {
        if (matches(s, {"rest", "v1", "spaces"})) return "rest.spaces";
        if (matches(s, {"rest", "v1", "task_attachments"})) return "rest.task_attachments";
        if (matches(s, {"rest", "v1", "attachment_folders"})) return "rest.attachment_folders";
        if (matches(s, {"rest", "v1", "space_members"})) return "rest.space_members";
        if (matches(s, {"rest", "v1", "rpc", "get_user_project_levels"})) return "rest.project_levels";
        return "unknown";
    }
    if (s[0] == "api") {
        if (m == "POST" && matches(s, {"api", "mcp"})) return "mcp";
        if (m == "GET" && matches(s, {"api", "attachments", "*", "download-url"})) return "api.download-url";
        if (m == "GET" && matches(s, {"api", "attachments", "*", "thumbnail-url"})) return "api.thumbnail-url";
        if (m == "GET" && matches(s, {"api", "versions", "*", "thumbnail-url"})) return "api.thumbnail-url";
        if (m == "GET" && matches(s, {"api", "versions", "*", "media-url"})) return "api.media-url";
        if (m == "GET" && matches(s, {"api", "attachments", "*", "usage"})) return "api.usage";
        if (m == "GET" && matches(s, {"api", "spaces", "*", "activity", "files"})) return "api.activity";
        if (m == "GET" && matches(s, {"api", "exports", "doc"})) return "api.exports.doc";
        if (m == "POST" && matches(s, {"api", "docs", "external-save"})) return "api.docs.external-save";
        if (m == "POST" && matches(s, {"api", "storage", "upload-url"})) return "api.upload-url";
        // Abort and completion share the path ending in "complete" and differ only by method, so
        // DELETE has to be told apart from POST here.
        if (s.size() == 4 && s[1] == "storage" && s[2] == "multipart") {
            if (m == "DELETE" && s[3] == "complete") return "api.multipart.abort";
            if (m == "POST" && (s[3] == "create" || s[3] == "sign-parts" || s[3] == "list-parts" ||
                                s[3] == "complete" || s[3] == "recover"))
                return "api.multipart." + s[3];
        }
        return "unknown";
    }
    return "unknown";
}

HttpAnswer EmulatorService::handle(const HttpCall& call) {
    const std::string route = routeOf(call);
    HttpAnswer answer;
    // The order of the tests matters: upload routes also begin with "api.", so they must be picked
    // out before the general "api." branch.
    if (route.rfind("control.", 0) == 0) {
        answer = handleControl(call, route);
    } else if (route.rfind("auth.", 0) == 0) {
        answer = handleAuth(call, route);
    } else if (route.rfind("rest.", 0) == 0) {
        answer = handleRest(call, route);
    } else if (route.rfind("api.multipart.", 0) == 0 || route == "api.upload-url") {
        answer = handleUploads(call, route);
    } else if (route.rfind("api.", 0) == 0) {
        answer = handleAppApi(call, route);
    } else if (route.rfind("storage.", 0) == 0) {
        answer = handleStorage(call, route);
    } else if (route == "mcp") {
        answer = handleMcp(call, route);
    } else {
        answer = errorAnswer(404, "Not found");
    }
    answer.route = route;
    // A user set by the handler is kept. Otherwise the token is looked up after the handler has
    // returned, so a session that ended during the request gives no user.
    if (!answer.userId && call.bearer())
        answer.userId = model_->locked([&](State& state) { return userOfToken(state, call.bearer()); });
    return answer;
}

std::optional<std::string> EmulatorService::userOfToken(State& state, const std::optional<std::string>& token) const {
    if (!token || token->empty()) return std::nullopt;
    // The index is keyed by the token's SHA-256 in hex, not by the token. Each index entry must
    // point to an existing session, or at() throws.
    auto it = state.accessIndex.find(sha256Hex(*token));
    if (it == state.accessIndex.end()) return std::nullopt;
    const Session& session = state.sessions.at(it->second);
    // The expiry instant itself already counts as expired.
    if (session.ended || model_->now() >= session.accessExpires) return std::nullopt;
    return session.userId;
}

// A fixed window per rule and user, followed by a block. With a limit of 3, three requests in a
// window pass; the fourth starts the block and gets its length in seconds. Requests during the
// block are refused without being counted.
std::optional<long> EmulatorService::rateLimit(State& state, const OrvContract::RateLimit& rule,
                                               const std::string& userId) const {
    const auto now = model_->now();
    RateWindow& window = state.rateWindows[std::string(rule.keyPrefix) + userId];
    auto secondsUntil = [&](platform::WallTime at) {
        // Rounded up, so 0.2 s left is reported as 1 and a client that waits that long does not
        // come back too early.
        return static_cast<long>(std::chrono::ceil<std::chrono::seconds>(at - now).count());
    };
    if (window.blockedUntil > now) return secondsUntil(window.blockedUntil);
    // A count of 0 means a new entry or one reset by a block; both start their window at this
    // request.
    if (window.count == 0 || now - window.start >= std::chrono::seconds(rule.windowSeconds)) {
        window.start = now;
        window.count = 0;
    }
    if (++window.count > rule.limit) {
        window.blockedUntil = now + std::chrono::seconds(rule.blockSeconds);
        window.count = 0;
        return secondsUntil(window.blockedUntil);
    }
    return std::nullopt;
}

// handleStorage() rebuilds the canonical text from the request and compares signatures, so fields,
// order and line breaks must stay the same in both. At clock 1000 a PUT signs "PUT", the resource
// and "1300" on separate lines; a part adds its number and upload id.
std::string EmulatorService::signedURL(const std::string& method, const std::string& bucket, const std::string& path,
                                       const std::optional<std::pair<std::int64_t, std::string>>& part) {
    const auto expires = static_cast<long long>(unixSeconds(model_->now())) + 300;
    std::string resource = "/storage/" + bucket + "/" + path;
    std::string canonical = method + "\n" + resource + "\n" + std::to_string(expires);
    std::string query = "expires=" + std::to_string(expires);
    if (part) {
        canonical += "\n" + std::to_string(part->first) + "\n" + part->second;
        // The upload id is percent-encoded only for the query; the signed text holds it raw.
        query += "&partNumber=" + std::to_string(part->first) + "&uploadId=" + percentEncode(part->second);
    }
    return settings_.origin + resource + "?" + query + "&sig=" + hmacSha256Hex(settings_.signingKey, canonical);
}

void EmulatorService::noteRequest(const HttpCall& call, const HttpAnswer& answer) {
    model_->locked([&](State& state) {
        // Keeps the newest 10000 requests, dropping from the front. Of credentials it stores only
        // whether one of the three headers was present, never the value.
        state.requests.push_back(
            RequestRecord{isoTime(model_->now()), call.method, call.path, answer.route, answer.userId, answer.status,
                          call.header("authorization") || call.header("cookie") || call.header("x-authorization")});
        while (state.requests.size() > 10000) state.requests.pop_front();
    });
}

}  // namespace emulator
