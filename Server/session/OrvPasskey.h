// Passkey sign-in between the service's passkey API and the authenticator: the service's options
// read into a challenge, the client data of an answer checked before anything is sent back, the
// answer encoded as the service verifies it, and failures turned into short user messages.
#pragma once

#include "Server/session/OrvDriveConfig.h"
#include "platform/Base64.h"
#include "platform/Passkeys.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace OrvPasskey {

using Bytes = std::string;

// The relying party: the host of the service's default website origin.
std::string relyingParty();
// "https://" + the relying party: the only origin a client data may name.
std::string expectedOrigin();

enum class UserVerification { required, preferred, discouraged };
enum class Attachment { platform, crossPlatform };

std::optional<UserVerification> userVerificationFromText(std::string_view text);
std::string_view text(UserVerification value);
std::optional<Attachment> attachmentFromText(std::string_view text);
std::string_view text(Attachment value);

struct Challenge {
    std::string id;
    Bytes challenge;
    std::string relyingParty;
    std::vector<Bytes> allowedCredentialIDs;
    UserVerification userVerification = UserVerification::preferred;
    friend bool operator==(const Challenge&, const Challenge&) = default;
};

struct Assertion {
    Bytes credentialID;
    Bytes clientDataJSON;
    Bytes authenticatorData;
    Bytes signature;
    Bytes userID;  // empty when the authenticator gave none
    std::optional<Attachment> attachment;
    friend bool operator==(const Assertion&, const Assertion&) = default;
};

class ClientDataRefusal : public std::exception {
public:
    enum class Reason { notJSON, notAssertion, otherChallenge, otherOrigin };

    ClientDataRefusal(Reason reason, std::string_view type, std::string_view origin);
    Reason reason() const noexcept { return reason_; }
    const std::string& type() const noexcept { return type_; }
    const std::string& origin() const noexcept { return origin_; }
    // The text shown to the user.
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }
    // "passkey client data refused (<reason>): type "<type>", origin "<origin>"".
    std::string logLine() const;
    static std::string_view reasonText(Reason reason);

private:
    Reason reason_;
    std::string type_;    // at most 64 characters
    std::string origin_;  // at most 200 characters
    std::string description_;
};

std::string noPasskeyMessage();
std::string notAssociatedMessage();

// Reads the service's options reply. Throws OrvAuth::AuthError::decode with "passkey options: …".
Challenge challenge(std::string_view optionsJSON);
// The origin the client data names, after checking its type, challenge and origin. Throws
// ClientDataRefusal.
std::string checkClientData(std::string_view clientDataJSON, std::string_view expectedChallenge);
// The WebAuthn authentication response as JSON.
nlohmann::json assertionJSON(const Assertion& assertion);

// How the service's base64url texts are read: the url alphabet only, up to two trailing "=" allowed,
// unused low bits not checked. What is sent is platform::base64URLEncoded.
inline constexpr platform::Base64Rules base64URLRules{platform::Base64Alphabet::url,
                                                      platform::Base64Rules::Padding::optional, false};

// What a failed authenticator step says to the user; none when the user cancelled.
struct SheetFailure {
    enum class Kind {
        cancelled,      // the user cancelled: no message
        noCredential,   // no passkey or no authenticator answered
        notAssociated,  // this build is not associated with the relying party
        other,          // anything else: "Passkey sign-in failed: " + description
    };
    Kind kind = Kind::other;
    std::string description;
};
std::optional<std::string> sheetFailureMessage(const SheetFailure& failure);

// The authenticator's side of a sign-in, as the application runs it between passkeyChallenge and
// signIn: the request for the challenge (its relying party, bytes, allowed credentials and user
// verification, for the expected origin), the answer as the assertion the sign-in sends, and a
// failed authenticator step as a sheet failure (cancelled stays cancelled; no passkey and no
// authenticator are noCredential; anything else is other, with its description).
platform::Passkeys::Request authenticatorRequest(const Challenge& challenge);
Assertion assertionFrom(const platform::Passkeys::Assertion& answer);
SheetFailure sheetFailure(const platform::Passkeys::Error& error);

}  // namespace OrvPasskey
