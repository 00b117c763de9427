// Small cryptographic and text helpers of the emulator: random identifiers and secrets, digests,
// base64url, HMAC signatures of storage addresses, P-256 signature checks and instant texts.
#pragma once

#include "platform/AsciiText.h"
#include "platform/Base64.h"
#include "platform/ConstantTime.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emulator {

using Blob = std::vector<std::uint8_t>;

// A random version-4 UUID in lower case.
std::string randomUUID();
// `count` random bytes as base64url without padding (tokens, codes, challenges).
std::string randomToken(std::size_t count = 32);
Blob randomBytes(std::size_t count);

Blob sha256(std::string_view data);
std::string sha256Hex(std::string_view data);
std::string hmacSha256Hex(std::string_view key, std::string_view data);
// Secrets are compared in time that depends on their lengths only.
using platform::constantTimeEquals;

// Base64url and standard Base64 as the emulator reads them: with or without padding, unused low
// bits unchecked; no value for anything else. Written with platform::base64URLEncoded.
inline std::optional<Blob> fromBase64Url(std::string_view text) {
    return platform::base64DecodedBytes(
        text, {platform::Base64Alphabet::url, platform::Base64Rules::Padding::optional, false});
}
inline std::optional<Blob> fromBase64(std::string_view text) {
    return platform::base64DecodedBytes(
        text, {platform::Base64Alphabet::standard, platform::Base64Rules::Padding::optional, false});
}

// Verifies an ECDSA P-256 SHA-256 signature (DER) over `data` with a DER SubjectPublicKeyInfo key.
bool verifyES256(const Blob& publicKeyDer, std::string_view data, const Blob& signature);

// The one text form of a stored instant: "YYYY-MM-DDTHH:MM:SS.mmmZ" (UTC, milliseconds).
std::string isoTime(std::chrono::system_clock::time_point at);
// The stamp of a change made at `now` to a row last changed at `previous`: `now`, or a millisecond
// after `previous` when that is not earlier, so each change of a row moves its time strictly forward.
std::string isoTimeAfter(const std::optional<std::string>& previous, std::chrono::system_clock::time_point now);
// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM)"; no value for anything else.
std::optional<std::chrono::system_clock::time_point> parseIsoTime(std::string_view text);
// Seconds since 1970 of an instant, with fraction.
double unixSeconds(std::chrono::system_clock::time_point at);

using platform::asciiLowercased;
bool isUUID(std::string_view text);

}  // namespace emulator
