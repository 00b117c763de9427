// Row timestamps: the service's timestamp text or number turned into a point in time, held as
// double seconds since 1970-01-01T00:00:00Z.
#pragma once

#include "Common/Json.h"

#include <optional>
#include <string_view>

// Reads an internet date-time: "YYYY-MM-DDTHH:MM:SS" followed, when `fractionalSeconds` is yes,
// by "." and one or more digits (required then, refused otherwise), and then "Z" or a signed
// "+HH:MM"/"-HH:MM" offset. Digits past the sixth of the fraction are dropped. Nothing else is
// accepted; fields out of range give no value.
std::optional<double> parseInternetDateTime(std::string_view text, bool fractionalSeconds);

// The row timestamp parser. Text is read as an internet date-time with, then without, a fraction
// of a second; when neither reads, again after every space becomes "T" and a trailing "+00"
// becomes "Z". A number counts seconds, or milliseconds when it is above 1e11. Anything else
// (a boolean, null, an object, an array, unreadable text) gives no value. Never fails.
std::optional<double> parseRowDate(const json::Json& value);
// As above; a null pointer stands for an absent value.
std::optional<double> parseRowDate(const json::Json* value);
