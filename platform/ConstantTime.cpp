/*
 * Lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both; two
 * empty texts are equal.
 */
#include "platform/ConstantTime.h"

#include <openssl/crypto.h>

namespace platform {

bool constantTimeEquals(std::string_view presented, std::string_view expected) {
    if (presented.size() != expected.size()) return false;
    if (expected.empty()) return true;
    return CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

}  // namespace platform
