// Error replies of the local API: the status and reason phrase chosen by the error's case, the
// error's JSON in the "API-Error" header, no body.
#pragma once

#include "Common/CommonError.h"
#include "Common/Entry.h"
#include "Server/api/HttpMessage.h"

#include <optional>

namespace api {

// `codingInfo` is the backend's coding context once the backend is known; without it the error
// is encoded as a fresh encoder would (plain item numbers). Never throws: an error that cannot be
// encoded gets 500 "Internal server error" with no header.
HttpReply errorResponse(const CommonError& error,
                        const std::optional<DomainService::CodingScope::Info>& codingInfo = std::nullopt);

// A reason phrase made safe for a status line: control characters become spaces.
std::string statusLineSafe(std::string reason);

}  // namespace api
