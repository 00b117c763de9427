/*
 * Works out access from the space's grants, roles and item tree, splits markdown into blocks, and
 * admits bearer requests. Write access to an item is decided in two steps: the parent chain is
 * climbed to the root project, then the user's level there is tested. The functions keep no state
 * of their own and work on the Space or State passed in.
 */
#include "emulator/EmulatorRules.h"

#include "emulator/EmulatorService.h"

namespace emulator {

OrvContract::ProjectLevel levelOf(const Space& space, const std::string& userId, const std::string& projectId) {
    // An entry here wins over the role even when it is lower, and it is found without a membership
    // check.
    auto it = space.levels.find({userId, projectId});
    if (it != space.levels.end()) return it->second;
    const Member* m = space.member(userId);
    if (!m) return OrvContract::ProjectLevel::noAccess;
    switch (m->role) {
        case OrvContract::Role::owner:
        case OrvContract::Role::admin: return OrvContract::ProjectLevel::full;
        case OrvContract::Role::member: return OrvContract::ProjectLevel::edit;
        case OrvContract::Role::guest: return OrvContract::ProjectLevel::view;
    }
    return OrvContract::ProjectLevel::noAccess;
}

std::string rootProjectOf(const Space& space, const std::string& itemId) {
    std::string current = itemId;
    // The bound of 64 items ends the walk if parent links form a loop; such an item counts as
    // unknown.
    for (int depth = 0; depth < 64; ++depth) {
        auto it = space.items.find(current);
        if (it == space.items.end()) return {};
        if (!it->second.parentId) return current;
        current = *it->second.parentId;
    }
    return {};
}

bool canWriteItem(const Space& space, const std::string& userId, const std::string& itemId) {
    std::string root = rootProjectOf(space, itemId);
    // An unknown root refuses the write before any level is looked up.
    return !root.empty() && OrvContract::canWrite(levelOf(space, userId, root));
}

json::Json paragraphBlocks(const std::string& markdown) {
    json::Json blocks = json::Json::array();
    std::size_t start = 0;
    while (start <= markdown.size()) {
        auto end = markdown.find('\n', start);
        std::string line = markdown.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // A final newline adds no block: "a\nb\n" gives two. Empty markdown still gives one empty
        // paragraph, because start is 0.
        if (end == std::string::npos && line.empty() && start > 0) break;
        json::Json content = json::Json::array();
        if (!line.empty()) content.push_back({{"type", "text"}, {"text", line}, {"styles", json::Json::object()}});
        blocks.push_back({{"type", "paragraph"}, {"props", json::Json::object()}, {"content", content},
                          {"children", json::Json::array()}});
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return blocks;
}

std::variant<std::string, HttpAnswer> bearerUser(const EmulatorService& service, State& state, const HttpCall& call,
                                                 const std::optional<OrvContract::RateLimit>& routeRule) {
    auto user = service.userOfToken(state, call.bearer());
    if (!user) return errorAnswer(401, "Unauthorized");
    auto limited = [&](long wait) {
        HttpAnswer answer = rateLimitedAnswer(wait);
        answer.userId = user;
        return answer;
    };
    // The bearer limit comes first, so a request it refuses is not counted against the route's
    // rule.
    if (auto wait = service.rateLimit(state, OrvContract::RateLimits::bearerAuth, *user)) return limited(*wait);
    if (routeRule)
        if (auto wait = service.rateLimit(state, *routeRule, *user)) return limited(*wait);
    return *user;
}

}  // namespace emulator
