// Where the local API listens and the names its requests and replies use.
#pragma once

#include "Common/CommonError.h"

#include <cstdint>
#include <string_view>

// The port of the local API when none is given.
inline constexpr std::uint16_t defaultPort = 28817;

namespace Endpoints {

// The local API listens on the IPv4 loopback address only.
inline constexpr std::string_view listenAddress = "127.0.0.1";

// Request headers (compared without regard to letter case; servers see them lower-cased).
inline constexpr std::string_view domainHeader = "x-domain";
inline constexpr std::string_view authorizationHeader = "x-authorization";

// Reply headers: the error's JSON on error replies, and the return record's JSON in standard
// Base64 on raw-data replies.
inline constexpr std::string_view errorHeader = CommonError::errorHeader;
inline constexpr std::string_view responseHeader = "API-Response";

// The query item that carries the parameter record's JSON, percent-encoded.
inline constexpr std::string_view argumentsQueryItem = "arguments";

}  // namespace Endpoints
