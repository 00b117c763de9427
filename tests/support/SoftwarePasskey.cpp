#include "tests/support/SoftwarePasskey.h"

#include "Common/Entry.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace testsupport {

std::string base64Url(const Bytes& bytes) {
    std::string text = DomainService::base64Encode(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return text;
}

std::optional<Bytes> fromBase64Url(std::string_view text) {
    std::string standard(text);
    while (!standard.empty() && standard.back() == '=') standard.pop_back();
    for (char& c : standard) {
        if (c == '+' || c == '/') return std::nullopt;
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    while (standard.size() % 4 != 0) standard.push_back('=');
    return DomainService::base64Decode(standard);
}

namespace {

Bytes sha256(const Bytes& data) {
    Bytes digest(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), digest.data());
    return digest;
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace

struct SoftwarePasskey::Impl {
    EVP_PKEY* key = nullptr;
    Bytes credentialID = Bytes(16);
    Bytes userHandle;
    std::uint32_t signCount = 0;

    ~Impl() { EVP_PKEY_free(key); }
};

SoftwarePasskey::SoftwarePasskey(Bytes userHandle) : impl_(std::make_unique<Impl>()) {
    impl_->key = EVP_EC_gen("P-256");
    if (impl_->key == nullptr) throw std::runtime_error("software passkey: key generation failed");
    if (RAND_bytes(impl_->credentialID.data(), static_cast<int>(impl_->credentialID.size())) != 1)
        throw std::runtime_error("software passkey: no random bytes");
    impl_->userHandle = std::move(userHandle);
}

SoftwarePasskey::~SoftwarePasskey() = default;
SoftwarePasskey::SoftwarePasskey(SoftwarePasskey&&) noexcept = default;
SoftwarePasskey& SoftwarePasskey::operator=(SoftwarePasskey&&) noexcept = default;

const Bytes& SoftwarePasskey::credentialID() const { return impl_->credentialID; }

std::string SoftwarePasskey::publicKeyBase64Url() const {
    unsigned char* der = nullptr;
    int length = i2d_PUBKEY(impl_->key, &der);
    if (length <= 0) throw std::runtime_error("software passkey: cannot encode the public key");
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return base64Url(out);
}

SoftwarePasskey::Assertion SoftwarePasskey::sign(const Ceremony& ceremony) {
    nlohmann::json clientData = {{"type", ceremony.type},
                                 {"challenge", base64Url(ceremony.challenge)},
                                 {"origin", ceremony.origin},
                                 {"crossOrigin", false}};
    Assertion out;
    out.credentialID = impl_->credentialID;
    out.userID = impl_->userHandle;
    out.clientDataJSON = bytesOf(clientData.dump());

    // Authenticator data: SHA-256 of the relying party, flags (user present, user verified), and
    // the signature counter in big-endian order.
    out.authenticatorData = sha256(bytesOf(ceremony.rpId));
    out.authenticatorData.push_back(static_cast<std::uint8_t>(0x01 | (ceremony.userVerified ? 0x04 : 0)));
    std::uint32_t count = ++impl_->signCount;
    for (int shift = 24; shift >= 0; shift -= 8) out.authenticatorData.push_back(static_cast<std::uint8_t>(count >> shift));

    Bytes signedData = out.authenticatorData;
    Bytes clientHash = sha256(out.clientDataJSON);
    signedData.insert(signedData.end(), clientHash.begin(), clientHash.end());

    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t length = 0;
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, impl_->key) == 1 &&
              EVP_DigestSign(ctx, nullptr, &length, signedData.data(), signedData.size()) == 1;
    if (ok) {
        out.signature.resize(length);
        ok = EVP_DigestSign(ctx, out.signature.data(), &length, signedData.data(), signedData.size()) == 1;
        out.signature.resize(length);
    }
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("software passkey: signing failed");
    return out;
}

SoftwarePasskey::Assertion SoftwarePasskey::assertion(const std::string& rpId, const Bytes& challenge) {
    return sign(Ceremony{rpId, challenge, "https://" + rpId});
}

std::string SoftwarePasskey::credentialJSON(const Assertion& assertion) {
    nlohmann::json response = {{"clientDataJSON", base64Url(assertion.clientDataJSON)},
                               {"authenticatorData", base64Url(assertion.authenticatorData)},
                               {"signature", base64Url(assertion.signature)}};
    if (!assertion.userID.empty()) response["userHandle"] = base64Url(assertion.userID);
    nlohmann::json credential = {{"id", base64Url(assertion.credentialID)},
                                 {"rawId", base64Url(assertion.credentialID)},
                                 {"type", "public-key"},
                                 {"clientExtensionResults", nlohmann::json::object()},
                                 {"response", response}};
    return credential.dump();
}

}  // namespace testsupport
