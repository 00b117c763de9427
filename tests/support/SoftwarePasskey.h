// A software authenticator for tests: one P-256 passkey that signs WebAuthn assertions the way a
// security key or a platform authenticator does (authenticator data, client data JSON, ES256
// signature), so sign-in by passkey runs end to end without hardware.
#pragma once

#include "platform/Base64.h"
#include "platform/Passkeys.h"

#include <condition_variable>
#include <mutex>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

using Blob = std::vector<std::uint8_t>;

// Reads base64url with or without padding (WebAuthn writes it without); no value for anything
// else. Written with platform::base64URLEncoded.
inline std::optional<Blob> fromBase64Url(std::string_view text) {
    return platform::base64DecodedBytes(text,
                                        {platform::Base64Alphabet::url, platform::Base64Rules::Padding::optional, true});
}

class SoftwarePasskey {
public:
    // What the authenticator returns for one assertion.
    struct Assertion {
        Blob credentialID;
        Blob clientDataJSON;
        Blob authenticatorData;
        Blob signature;  // ECDSA P-256 with SHA-256, DER
        Blob userID;     // the user handle; empty when the passkey has none
    };

    // One ceremony as a client runs it. Tests change single fields to forge a bad answer.
    struct Ceremony {
        std::string rpId;
        Blob challenge;
        std::string origin;                  // the client data's "origin"
        std::string type = "webauthn.get";   // the client data's "type"
        bool userVerified = true;
    };

    // A new key with a random 16-byte credential identifier.
    explicit SoftwarePasskey(Blob userHandle = {});
    ~SoftwarePasskey();
    SoftwarePasskey(SoftwarePasskey&&) noexcept;
    SoftwarePasskey& operator=(SoftwarePasskey&&) noexcept;

    const Blob& credentialID() const;
    std::string credentialIDBase64Url() const { return platform::base64URLEncoded(credentialID()); }
    // The public key as DER SubjectPublicKeyInfo, base64url: what a service stores to verify.
    std::string publicKeyBase64Url() const;

    // Signs `ceremony`; the signature counter goes up by one per call.
    Assertion sign(const Ceremony& ceremony);
    // The usual ceremony: "webauthn.get" for `challenge` from "https://" + `rpId`.
    Assertion assertion(const std::string& rpId, const Blob& challenge);

    // The assertion as the "credential" object of a passkey verify call (JSON text).
    static std::string credentialJSON(const Assertion& assertion);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The software passkey behind the platform's authenticator interface, as the application asks a
// security key. A test may hold its answers: a held request waits until release() or the
// application's cancel() (then it fails as cancelled, as a key that stops waiting for a touch).
class SoftwarePasskeys final : public platform::Passkeys {
public:
    explicit SoftwarePasskeys(SoftwarePasskey& key) : key_(key) {}

    Assertion assertion(const Request& request) override;
    void cancel() override;

    void hold();
    void release();
    // Requests asked so far, requests waiting in a hold now, and cancels received.
    std::vector<Request> requests() const;
    int waiting() const;
    int cancels() const;

    // The client data names this origin instead of the request's (a forged answer).
    std::optional<std::string> forgeOrigin;

private:
    SoftwarePasskey& key_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Request> requests_;  // guarded by mutex_
    bool holding_ = false;           // guarded by mutex_
    int waiting_ = 0;                // guarded by mutex_
    int cancels_ = 0;                // guarded by mutex_
    std::uint64_t cancelGeneration_ = 0;  // guarded by mutex_
};

}  // namespace testsupport
