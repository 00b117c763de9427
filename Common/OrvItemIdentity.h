// Stable identities of the service's objects in a domain's tree. An identifier or a version is
// never stored in a table: it is computed again from a text naming the object (or its state) on
// every build, so the same object keeps its identifier across refreshes, restarts and processes,
// and the write side recomputes the same numbers to recognise what Finder hands back.
//
// The mapping is frozen: snapshots and journals on disk hold its results. It is the first eight
// bytes of the SHA-256 of the text's UTF-8 bytes read big-endian, with the top bit cleared and
// bit 62 set. The results are thus at least 2^62, far from the item database's own small numbers
// for roots and trash folders and from the container stand-ins at the bottom of the range.
#pragma once

#include "Common/Entry.h"

#include <cstdint>
#include <string_view>

namespace OrvItemIdentity {

// The 64-bit number of `text`, as above.
std::int64_t hash(std::string_view text);

// The identifier of the object `text` names.
inline DomainService::ItemIdentifier itemId(std::string_view text) {
    return DomainService::ItemIdentifier(hash(text));
}

// The content version of a file whose current stored version is `versionId`, taken exactly as
// given (no case folding): the hash of "version-content:" + versionId.
std::int64_t contentRevision(std::string_view versionId);

}  // namespace OrvItemIdentity
