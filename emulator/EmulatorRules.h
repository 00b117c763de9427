// Rules several route groups share: who may do what in a space, the markdown a save stores,
// and the checks of the app API's bearer requests.
#pragma once

#include "emulator/EmulatorHttp.h"
#include "emulator/EmulatorModel.h"

#include <optional>
#include <string>
#include <variant>

namespace emulator {

class EmulatorService;

// The user's level on a project: an explicit grant, else what the role allows.
OrvContract::ProjectLevel levelOf(const Space& space, const std::string& userId, const std::string& projectId);
// The top-level project of an item (itself for a project), or empty when unknown.
std::string rootProjectOf(const Space& space, const std::string& itemId);
// Yes when the user may change files of the item.
bool canWriteItem(const Space& space, const std::string& userId, const std::string& itemId);

// One paragraph block per line of `markdown`.
json::Json paragraphBlocks(const std::string& markdown);

// The user of a valid bearer token after the bearer and route rate limits; otherwise the answer
// to send (401 or 429).
std::variant<std::string, HttpAnswer> bearerUser(const EmulatorService& service, State& state, const HttpCall& call,
                                                 const std::optional<OrvContract::RateLimit>& routeRule);

}  // namespace emulator
