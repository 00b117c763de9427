#include "Common/OrvItemIdentity.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>

namespace OrvItemIdentity {

namespace {

// SHA-256 of `text` into `digest`. A build hashes a few texts per entry: the digest is looked up
// once and each thread keeps its context, where the one-shot call looks both up every time.
void sha256(std::string_view text, unsigned char* digest) {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    struct Context {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        ~Context() { EVP_MD_CTX_free(context); }
    };
    thread_local Context reused;
    if (md && reused.context && EVP_DigestInit_ex2(reused.context, md, nullptr) == 1 &&
        EVP_DigestUpdate(reused.context, text.data(), text.size()) == 1 &&
        EVP_DigestFinal_ex(reused.context, digest, nullptr) == 1)
        return;
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
}

}  // namespace

std::int64_t hash(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    sha256(text, digest);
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
