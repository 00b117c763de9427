#pragma once

// Passkey assertions: the client data built as a browser builds it, signed by an authenticator.
// SecurityKeyPasskeys asks the first FIDO2 security key (libfido2); tests put a software
// authenticator behind the same interface.

#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Passkeys {
public:
    enum class UserVerification { required, preferred, discouraged };

    struct Request {
        std::string relyingParty;
        std::string origin;     // the website origin the client data names
        std::string challenge;  // bytes
        std::vector<std::string> allowedCredentialIDs;  // bytes each; empty: any credential
        UserVerification userVerification = UserVerification::preferred;
    };

    struct Assertion {
        std::string credentialID;
        std::string clientDataJSON;
        std::string authenticatorData;
        std::string signature;
        std::string userID;  // empty when the authenticator gave none
        bool crossPlatform = true;  // a roaming authenticator (a security key)
    };

    class Error : public std::runtime_error {
    public:
        enum class Kind {
            cancelled,     // the user cancelled, or did not touch the key in time
            noCredential,  // no passkey of this relying party on the authenticator
            noDevice,      // no authenticator found
            other,
        };
        Error(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
        Kind kind() const noexcept { return kind_; }

    private:
        Kind kind_;
    };

    virtual ~Passkeys() = default;
    // Blocks until the authenticator answers. Throws Error.
    virtual Assertion assertion(const Request& request) = 0;
    // Ends the request running on another thread: its assertion() throws Error(cancelled) soon,
    // and the authenticator is free for the next one. A request that begins later is not
    // affected; without a running request nothing happens.
    virtual void cancel() {}

    // {"type":"webauthn.get","challenge":<base64url>,"origin":<origin>,"crossOrigin":false}.
    static std::string clientDataJSON(std::string_view challenge, std::string_view origin);
};

class SecurityKeyPasskeys final : public Passkeys {
public:
    // Asked when the key needs its PIN; none cancels. The PIN is wiped after use, never logged.
    using PinPrompt = std::function<std::optional<std::string>()>;

    explicit SecurityKeyPasskeys(PinPrompt pinPrompt);
    Assertion assertion(const Request& request) override;
    // Cancels the key's pending request (the key stops waiting for a touch).
    void cancel() override;

    // The authenticator data libfido2 1.12 hands out wrapped as a CBOR byte string, unwrapped;
    // data that is not such a wrapper comes back unchanged.
    static std::string unwrapAuthenticatorData(std::string_view data);

private:
    struct Running;

    PinPrompt pinPrompt_;
    std::mutex lock_;             // guards running_
    Running* running_ = nullptr;  // the request in assertion(), if any
};

}  // namespace platform
