// Keys of the shared-container defaults that the engine reads at each use. The reading itself
// goes through the platform's shared defaults.
#pragma once

#include "Common/Json.h"

#include <array>
#include <string_view>
#include <utility>

namespace DefaultsKeys {

// Boolean: keep item contents in the database rows instead of the "contents" folder.
inline constexpr std::string_view contentStoredInline = "contentStoredInline";
// Optional signed 64-bit byte count: the quota of a plain domain; absent means no limit.
inline constexpr std::string_view accountQuota = "accountQuota";
// Boolean: plain domains approve requests without checking "x-authorization" (tests only).
inline constexpr std::string_view ignoreAuthentication = "ignoreAuthentication";
// Boolean: deletions of plain domains skip the content version check.
inline constexpr std::string_view ignoreContentVersionOnDeletion = "ignoreContentVersionOnDeletion";
// Whole number: the page size of listings of plain domains.
inline constexpr std::string_view batchSize = "batchSize";

// Debug settings of the local server, read at every request.
// Number of seconds each request waits before it is served.
inline constexpr std::string_view responseDelay = "responseDelay";
// Percentage (0-100) of requests answered with a simulated error.
inline constexpr std::string_view errorRate = "errorRate";
// Which simulated error (SimulatedErrorType's wire text).
inline constexpr std::string_view errorType = "errorType";
// List of request paths whose request and answer lines are not logged.
inline constexpr std::string_view ignoreLoggingForEndpoints = "ignoreLoggingForEndpoints";
// Kilobytes (1024 bytes) per second for data replies of plain domains; 0 holds them; absent
// sends at once.
inline constexpr std::string_view outgoingBandwidth = "outgoingBandwidth";

// Limits of the local server, lowered by tests only (honoured in builds with test hooks, read once
// at start). Whole numbers: open connections; milliseconds for a whole head, for a body's or
// reply's waits before their bytes count, and for an idle worker; bytes of one head and of all
// unfinished heads.
inline constexpr std::string_view serverMaxConnections = "serverMaxConnections";
inline constexpr std::string_view serverHeadTimeout = "serverHeadTimeout";
inline constexpr std::string_view serverTransferTimeout = "serverTransferTimeout";
inline constexpr std::string_view serverWorkerIdleLifetime = "serverWorkerIdleLifetime";
inline constexpr std::string_view serverMaxHeadBytes = "serverMaxHeadBytes";
inline constexpr std::string_view serverPendingHeadBytes = "serverPendingHeadBytes";

// Text: the host of the local API the application connects to (a loopback address only).
inline constexpr std::string_view hostname = "hostname";
// Per domain (the key followed by the domain identifier): boolean offline state; an object of
// feature flags (flag name to boolean); the domain version, a whole number bumped by the
// developer window.
inline constexpr std::string_view offlinePrefix = "offline.";
inline constexpr std::string_view featureFlagsPrefix = "featureFlags.";
inline constexpr std::string_view domainVersionPrefix = "domainVersion.";
// List of process names the file manager's extension refuses.
inline constexpr std::string_view blockedProcesses = "blockedProcesses";
// Object: domain identifier to the list of its suppressed user-interaction identifiers.
inline constexpr std::string_view userInteractionSuppressedIdentifiers = "userInteractionSuppressedIdentifiers";

// The feature flags kept per domain under featureFlagsPrefix.
namespace FeatureFlags {
inline constexpr std::string_view shouldWarnOnImportingToFolder = "shouldWarnOnImportingToFolder";
inline constexpr std::string_view pinnedFeatureFlag = "pinnedFeatureFlag";
}  // namespace FeatureFlags

}  // namespace DefaultsKeys

// The simulated error a request gets when `errorRate` picks it: an internal error, a request for
// a client crash, or either one at random. Stored under `errorType` as "internal_error",
// "client_crash" or "random".
enum class SimulatedErrorType { internalError, clientCrash, random };

namespace json {
template <>
struct EnumTraits<SimulatedErrorType> {
    using E = SimulatedErrorType;
    static constexpr std::array<std::pair<E, std::string_view>, 3> table{{
        {E::internalError, "internal_error"},
        {E::clientCrash, "client_crash"},
        {E::random, "random"},
    }};
};
}  // namespace json
