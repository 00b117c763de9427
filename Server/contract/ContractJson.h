// Reading service answers: body bytes to JSON and to contract records, with every parser
// failure, number overflow included ("1e400"), reported as json::DecodeError.
#pragma once

#include "Common/Json.h"

#include <string_view>

namespace OrvContract {

// Parses a body; any failure is a json::DecodeError for the document ("").
json::Json parseBody(std::string_view body);

// Decodes a whole body into the record or value type T.
template <class T>
T decodeBody(std::string_view body) {
    return json::decodeValue<T>(parseBody(body), "");
}

}  // namespace OrvContract
