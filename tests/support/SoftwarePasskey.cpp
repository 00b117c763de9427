/*
 * Plays the authenticator's part in a WebAuthn sign-in with an OpenSSL P-256 key held in memory.
 * sign() builds the client data and authenticator data, signs them together and returns the raw
 * parts, which credentialJSON() turns into base64url JSON. SoftwarePasskeys puts the same key
 * behind platform::Passkeys: it records each request, may hold it on a condition variable, and
 * then calls sign(). The hold state sits under one mutex, so a test thread can hold, release,
 * cancel and count while another thread waits in assertion().
 */
#include "tests/support/SoftwarePasskey.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace testsupport {

namespace {

Blob sha256(const Blob& data) {
    Blob digest(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), digest.data());
    return digest;
}

Blob bytesOf(std::string_view text) { return Blob(text.begin(), text.end()); }

}  // namespace

// Keeps OpenSSL's types out of the header. It owns the key; EVP_PKEY_free accepts null, so a
// constructor that throws before the key exists cleans up as well.
struct SoftwarePasskey::Impl {
    EVP_PKEY* key = nullptr;
    Blob credentialID = Blob(16);
    Blob userHandle;
    // Raised before use, so the first assertion carries 1.
    std::uint32_t signCount = 0;

    ~Impl() { EVP_PKEY_free(key); }
};

SoftwarePasskey::SoftwarePasskey(Blob userHandle) : impl_(std::make_unique<Impl>()) {
    impl_->key = EVP_EC_gen("P-256");
    if (impl_->key == nullptr) throw std::runtime_error("software passkey: key generation failed");
    if (RAND_bytes(impl_->credentialID.data(), static_cast<int>(impl_->credentialID.size())) != 1)
        throw std::runtime_error("software passkey: no random bytes");
    impl_->userHandle = std::move(userHandle);
}

// Defaulted here and not in the header because unique_ptr needs the complete Impl to delete it. A
// moved-from passkey has no Impl and can just be assigned to or destroyed.
SoftwarePasskey::~SoftwarePasskey() = default;
SoftwarePasskey::SoftwarePasskey(SoftwarePasskey&&) noexcept = default;
SoftwarePasskey& SoftwarePasskey::operator=(SoftwarePasskey&&) noexcept = default;

const Blob& SoftwarePasskey::credentialID() const { return impl_->credentialID; }

std::string SoftwarePasskey::publicKeyBase64Url() const {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself, which is why it is copied and
    // released with OPENSSL_free.
    int length = i2d_PUBKEY(impl_->key, &der);
    if (length <= 0) throw std::runtime_error("software passkey: cannot encode the public key");
    Blob out(der, der + length);
    OPENSSL_free(der);
    return platform::base64URLEncoded(out);
}

SoftwarePasskey::Assertion SoftwarePasskey::sign(const Ceremony& ceremony) {
    nlohmann::json clientData = {{"type", ceremony.type},
                                 {"challenge", platform::base64URLEncoded(ceremony.challenge)},
                                 {"origin", ceremony.origin},
                                 {"crossOrigin", false}};
    Assertion out;
    out.credentialID = impl_->credentialID;
    out.userID = impl_->userHandle;
    // The signature covers a hash of exactly these bytes, so they are passed on as they are;
    // dumping the JSON again could change them.
    out.clientDataJSON = bytesOf(clientData.dump());

    // Authenticator data: SHA-256 of the relying party, flags (user present, user verified), and
    // the signature counter in big-endian order.
    out.authenticatorData = sha256(bytesOf(ceremony.rpId));
    // Gives 0x05 with user verification and 0x01 without.
    out.authenticatorData.push_back(static_cast<std::uint8_t>(0x01 | (ceremony.userVerified ? 0x04 : 0)));
    std::uint32_t count = ++impl_->signCount;
    // Highest byte first: a count of 258 is written as 00 00 01 02. The whole block is 32 + 1 + 4
    // = 37 bytes.
    for (int shift = 24; shift >= 0; shift -= 8) out.authenticatorData.push_back(static_cast<std::uint8_t>(count >> shift));

    // WebAuthn signs the authenticator data followed by the SHA-256 of the client data, in this
    // order.
    Blob signedData = out.authenticatorData;
    Blob clientHash = sha256(out.clientDataJSON);
    signedData.insert(signedData.end(), clientHash.begin(), clientHash.end());

    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t length = 0;
    // The first EVP_DigestSign has no output buffer and reports the largest possible size.
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, impl_->key) == 1 &&
              EVP_DigestSign(ctx, nullptr, &length, signedData.data(), signedData.size()) == 1;
    if (ok) {
        out.signature.resize(length);
        ok = EVP_DigestSign(ctx, out.signature.data(), &length, signedData.data(), signedData.size()) == 1;
        // A DER signature varies in length, so the buffer is cut to the size really written;
        // leftover bytes would not belong to the signature.
        out.signature.resize(length);
    }
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("software passkey: signing failed");
    return out;
}

SoftwarePasskey::Assertion SoftwarePasskey::assertion(const std::string& rpId, const Blob& challenge) {
    return sign(Ceremony{rpId, challenge, "https://" + rpId});
}

std::string SoftwarePasskey::credentialJSON(const Assertion& assertion) {
    nlohmann::json response = {{"clientDataJSON", platform::base64URLEncoded(assertion.clientDataJSON)},
                               {"authenticatorData", platform::base64URLEncoded(assertion.authenticatorData)},
                               {"signature", platform::base64URLEncoded(assertion.signature)}};
    // Left out when there is no user handle, so the verifier sees an absent field and not an empty
    // string.
    if (!assertion.userID.empty()) response["userHandle"] = platform::base64URLEncoded(assertion.userID);
    nlohmann::json credential = {{"id", platform::base64URLEncoded(assertion.credentialID)},
                                 {"rawId", platform::base64URLEncoded(assertion.credentialID)},
                                 {"type", "public-key"},
                                 {"clientExtensionResults", nlohmann::json::object()},
                                 {"response", response}};
    return credential.dump();
}

// Records the request before waiting, so a test can inspect it while it is held. Without a hold
// the predicate is true at once and the mutex is never let go in between, so waiting() does not
// see such a request.
platform::Passkeys::Assertion SoftwarePasskeys::assertion(const Request& request) {
    {
        std::unique_lock lock(mutex_);
        requests_.push_back(request);
        // The waiter compares against its own snapshot, so one cancel() ends all requests waiting
        // at that moment and none that come later.
        const auto generation = cancelGeneration_;
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !holding_ || cancelGeneration_ != generation; });
        --waiting_;
        changed_.notify_all();
        // Tested after the wait, so a cancel wins when release() arrives before the waiter wakes.
        if (cancelGeneration_ != generation) throw Error(Error::Kind::cancelled, "the passkey request was cancelled");
    }
    // The fields not given here keep their defaults: type "webauthn.get" and a verified user.
    // `forgeOrigin` is read after the hold, so a value set before release() takes effect.
    SoftwarePasskey::Ceremony ceremony{request.relyingParty, Blob(request.challenge.begin(), request.challenge.end()),
                                       forgeOrigin.value_or(request.origin)};
    const auto signed_ = key_.sign(ceremony);
    auto text = [](const Blob& b) { return std::string(b.begin(), b.end()); };
    return {text(signed_.credentialID), text(signed_.clientDataJSON), text(signed_.authenticatorData),
            text(signed_.signature), text(signed_.userID), false};
}

void SoftwarePasskeys::cancel() {
    std::lock_guard lock(mutex_);
    ++cancels_;
    // With nobody waiting, the cancel is counted but changes nothing for the next request.
    if (waiting_ > 0) ++cancelGeneration_;
    changed_.notify_all();
}

// Needs no notify, since setting the flag cannot let a waiter go on.
void SoftwarePasskeys::hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
}

// Waiters test `holding_` again when they wake, so a hold() that follows at once may catch them
// still waiting.
void SoftwarePasskeys::release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
}

// Returns a copy, because the list may grow in another thread once the lock is gone.
std::vector<platform::Passkeys::Request> SoftwarePasskeys::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

int SoftwarePasskeys::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

int SoftwarePasskeys::cancels() const {
    std::lock_guard lock(mutex_);
    return cancels_;
}

}  // namespace testsupport
