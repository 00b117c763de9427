#include "Common/OrvItemIdentity.h"

#include <openssl/sha.h>

#include <string>

namespace OrvItemIdentity {

std::int64_t hash(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | digest[i];
    value &= 0x7fff'ffff'ffff'ffffULL;
    value |= 0x4000'0000'0000'0000ULL;
    return static_cast<std::int64_t>(value);
}

std::int64_t contentRevision(std::string_view versionId) {
    std::string text = "version-content:";
    text += versionId;
    return hash(text);
}

}  // namespace OrvItemIdentity
