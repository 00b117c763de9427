// Reading service answers: body bytes to JSON and to contract records. Every parser failure,
// number overflow included ("1e400"), is a json::DecodeError for the document ("").
#pragma once

#include "Common/Json.h"

#include <string_view>

namespace OrvContract {

// Parses a body; any failure is a json::DecodeError for the document ("").
inline json::Json parseBody(std::string_view body) { return json::parse(body); }

// Decodes a whole body into the record or value type T.
template <class T>
T decodeBody(std::string_view body) {
    return json::decode<T>(body);
}

}  // namespace OrvContract
