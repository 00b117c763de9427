/*
 * Turns the service's passkey options into a request for the authenticator, and the
 * authenticator's answer into the JSON sent back. A sign-in runs challenge(),
 * authenticatorRequest(), assertionFrom(), checkClientData() against the challenge's bytes, and
 * then assertionJSON(). The relying party and the expected origin both derive from one built-in
 * address, so the options, the request and the answer are held to the same site. Bad options throw
 * an AuthError, a mismatched answer throws a ClientDataRefusal, and authenticator errors become a
 * SheetFailure with an optional message. The functions share no mutable state.
 */
#include "Server/session/OrvPasskey.h"

#include "Common/Json.h"
#include "Server/contract/OrvText.h"
#include "Server/session/OrvAuth.h"
#include "platform/HttpClient.h"

#include <algorithm>

namespace OrvPasskey {
namespace {

using json::Json;

[[noreturn]] void fail(const std::string& text) { throw OrvAuth::AuthError::decode("passkey options: " + text); }

// Malformed JSON and valid JSON that is not an object, such as a list, both come back as absent.
// Each caller then throws its own kind of error.
std::optional<Json> parseObject(std::string_view bytes) {
    try {
        Json value = json::parse(bytes);
        if (value.is_object()) return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace

std::string relyingParty() {
    auto parts = platform::HttpClient::parseURL(OrvDriveConfig::defaultAppOrigin);
    return parts ? parts->host : std::string();
}

std::string expectedOrigin() { return "https://" + relyingParty(); }

// Matches exact, lower-case text and reports anything else as absent. challenge() does its own
// mapping instead, where unknown text becomes preferred.
std::optional<UserVerification> userVerificationFromText(std::string_view text) {
    if (text == "required") return UserVerification::required;
    if (text == "preferred") return UserVerification::preferred;
    if (text == "discouraged") return UserVerification::discouraged;
    return std::nullopt;
}

std::string_view text(UserVerification value) {
    switch (value) {
        case UserVerification::required:
            return "required";
        case UserVerification::preferred:
            return "preferred";
        case UserVerification::discouraged:
            return "discouraged";
    }
    // Reached only by a value outside the enumerators; it falls back to the same default as
    // Challenge.
    return "preferred";
}

std::optional<Attachment> attachmentFromText(std::string_view text) {
    if (text == "platform") return Attachment::platform;
    if (text == "cross-platform") return Attachment::crossPlatform;
    return std::nullopt;
}

std::string_view text(Attachment value) { return value == Attachment::platform ? "platform" : "cross-platform"; }

std::string_view ClientDataRefusal::reasonText(Reason reason) {
    switch (reason) {
        case Reason::notJSON:
            return "not a JSON object";
        case Reason::notAssertion:
            return "not a webauthn.get";
        case Reason::otherChallenge:
            return "signed a different challenge";
        case Reason::otherOrigin:
            return "names another origin";
    }
    return "";
}

// Both texts come from the answer being refused, so they are cut before they are stored. The
// message is built from the cut origin_, which bounds its length too, and an empty origin reads as
// "no website".
ClientDataRefusal::ClientDataRefusal(Reason reason, std::string_view type, std::string_view origin)
    : reason_(reason), type_(OrvText::graphemePrefix(type, 64)), origin_(OrvText::graphemePrefix(origin, 200)) {
    if (reason_ == Reason::otherOrigin)
        description_ = "This passkey answered for " + (origin_.empty() ? std::string("no website") : origin_) + ", not " +
                       relyingParty() + ", so Orvale can't sign in with it. Sign in another way.";
    else
        description_ = "The passkey's answer didn't match this sign-in. Try again, or sign in another way.";
}

// Carries the reason and type, which the user's message leaves out.
std::string ClientDataRefusal::logLine() const {
    return "passkey client data refused (" + std::string(reasonText(reason_)) + "): type \"" + type_ + "\", origin \"" +
           origin_ + "\"";
}

std::string noPasskeyMessage() {
    return "No passkey for Orvale on this computer. Add one on " + relyingParty() +
           " (Account \u2192 Security \u2192 Passkeys), or sign in another way.";
}

std::string notAssociatedMessage() {
    return "This copy of Orvale isn't linked to " + relyingParty() + " for passkeys yet. Sign in another way.";
}

// Checks the outer reply first, then the nested options object. The first problem throws, so a
// Challenge is returned only when every check has passed.
Challenge challenge(std::string_view optionsJSON) {
    auto reply = parseObject(optionsJSON);
    if (!reply) fail("not a JSON object");
    const Json& object = *reply;
    auto challengeId = object.find("challenge_id");
    if (challengeId == object.end() || !challengeId->is_string() || challengeId->get_ref<const std::string&>().empty())
        fail("no challenge_id");
    // A missing expires_at is accepted, but one that is present must be a number, so null is
    // refused.
    if (auto expires = object.find("expires_at"); expires != object.end() && !expires->is_number())
        fail("expires_at is not a number");
    auto options = object.find("options");
    if (options == object.end() || !options->is_object()) fail("no options object");

    Challenge result;
    result.id = challengeId->get<std::string>();
    auto challengeText = options->find("challenge");
    std::optional<Bytes> challengeBytes;
    if (challengeText != options->end() && challengeText->is_string())
        challengeBytes = platform::base64Decoded(challengeText->get_ref<const std::string&>(), base64URLRules);
    // A missing value, a non-string, undecodable text and text that decodes to no bytes all end
    // here. "AQID" passes as the three bytes 1, 2, 3.
    if (!challengeBytes || challengeBytes->empty()) fail("no base64url challenge");
    result.challenge = *challengeBytes;

    auto rpId = options->find("rpId");
    if (rpId == options->end() || !rpId->is_string()) fail("no rpId");
    const std::string party = relyingParty();
    // The comparison is exact: a parent domain or a different letter case is refused before the
    // authenticator is asked.
    if (rpId->get_ref<const std::string&>() != party)
        fail("relying party is " + rpId->get<std::string>() + ", but this build is associated with " + party + " only");
    result.relyingParty = party;

    // A missing or empty list leaves allowedCredentialIDs empty, which in WebAuthn means that the
    // request names no particular credential. Null is not a list and fails.
    if (auto allowed = options->find("allowCredentials"); allowed != options->end()) {
        if (!allowed->is_array() || !std::all_of(allowed->begin(), allowed->end(), [](const Json& v) { return v.is_object(); }))
            fail("allowCredentials is not a list of objects");
        for (const Json& entry : *allowed) {
            auto type = entry.find("type");
            auto id = entry.find("id");
            std::optional<Bytes> idBytes;
            if (id != entry.end() && id->is_string())
                idBytes = platform::base64Decoded(id->get_ref<const std::string&>(), base64URLRules);
            // One bad entry rejects the whole reply; it is not skipped, so the list handed on
            // always matches the one the service sent.
            if (type == entry.end() || !type->is_string() || *type != "public-key" || !idBytes || idBytes->empty())
                fail("allowCredentials entry without a public-key base64url id");
            result.allowedCredentialIDs.push_back(*idBytes);
        }
    }
    if (auto verification = options->find("userVerification"); verification != options->end()) {
        if (!verification->is_string()) fail("userVerification is not a string");
        const auto& value = verification->get_ref<const std::string&>();
        // Text other than the three known values counts as preferred, and so does a missing key,
        // through the default in Challenge. Only a non-string is an error.
        result.userVerification = value == "required"      ? UserVerification::required
                                  : value == "discouraged" ? UserVerification::discouraged
                                                           : UserVerification::preferred;
    }
    return result;
}

// expectedChallenge is the decoded bytes from Challenge, not their base64url text. The origin is
// checked last, so an otherOrigin refusal means that the type and challenge already matched.
std::string checkClientData(std::string_view clientDataJSON, std::string_view expectedChallenge) {
    auto data = parseObject(clientDataJSON);
    if (!data) throw ClientDataRefusal(ClientDataRefusal::Reason::notJSON, "", "");
    // A missing or non-string member reads as empty text, which then fails the type or origin
    // check below.
    auto textOf = [&](const char* key) {
        auto it = data->find(key);
        return it != data->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string type = textOf("type");
    const std::string origin = textOf("origin");
    if (type != "webauthn.get") throw ClientDataRefusal(ClientDataRefusal::Reason::notAssertion, type, origin);
    auto signedChallenge = data->find("challenge");
    std::optional<Bytes> signedBytes;
    if (signedChallenge != data->end() && signedChallenge->is_string())
        signedBytes = platform::base64Decoded(signedChallenge->get_ref<const std::string&>(), base64URLRules);
    // Comparing decoded bytes makes padding irrelevant: "AQ" and "AQ==" both stand for the single
    // byte 1.
    if (!signedBytes || *signedBytes != expectedChallenge)
        throw ClientDataRefusal(ClientDataRefusal::Reason::otherChallenge, type, origin);
    // An exact text match, so a trailing slash, an added port or plain http is refused.
    if (origin != expectedOrigin()) throw ClientDataRefusal(ClientDataRefusal::Reason::otherOrigin, type, origin);
    return origin;
}

Json assertionJSON(const Assertion& assertion) {
    Json response = Json::object();
    response["clientDataJSON"] = platform::base64URLEncoded(assertion.clientDataJSON);
    response["authenticatorData"] = platform::base64URLEncoded(assertion.authenticatorData);
    response["signature"] = platform::base64URLEncoded(assertion.signature);
    // Without a user ID the key is left out, so the service does not receive an empty handle.
    if (!assertion.userID.empty()) response["userHandle"] = platform::base64URLEncoded(assertion.userID);
    Json out = Json::object();
    out["id"] = platform::base64URLEncoded(assertion.credentialID);
    // id and rawId carry the same text because JSON has no type for raw bytes.
    out["rawId"] = platform::base64URLEncoded(assertion.credentialID);
    out["type"] = "public-key";
    out["clientExtensionResults"] = Json::object();
    out["response"] = std::move(response);
    if (assertion.attachment) out["authenticatorAttachment"] = std::string(text(*assertion.attachment));
    return out;
}

// An absent result means that nothing should be shown, so callers must not replace it with a
// general error.
std::optional<std::string> sheetFailureMessage(const SheetFailure& failure) {
    switch (failure.kind) {
        case SheetFailure::Kind::cancelled:
            return std::nullopt;
        case SheetFailure::Kind::noCredential:
            return noPasskeyMessage();
        case SheetFailure::Kind::notAssociated:
            return notAssociatedMessage();
        case SheetFailure::Kind::other:
            break;
    }
    return "Passkey sign-in failed: " + failure.description;
}

// The origin set here is the one checkClientData() later demands. The switch translates between
// two separate enums by name, so their numeric values need not agree.
platform::Passkeys::Request authenticatorRequest(const Challenge& challenge) {
    platform::Passkeys::Request request;
    request.relyingParty = challenge.relyingParty;
    request.origin = expectedOrigin();
    request.challenge = challenge.challenge;
    request.allowedCredentialIDs = challenge.allowedCredentialIDs;
    switch (challenge.userVerification) {
        case UserVerification::required:
            request.userVerification = platform::Passkeys::UserVerification::required;
            break;
        case UserVerification::preferred:
            request.userVerification = platform::Passkeys::UserVerification::preferred;
            break;
        case UserVerification::discouraged:
            request.userVerification = platform::Passkeys::UserVerification::discouraged;
            break;
    }
    return request;
}

// The values are matched to Assertion's members by position. The first five are all byte strings,
// so a changed order would still compile but send the wrong data under each key.
Assertion assertionFrom(const platform::Passkeys::Assertion& answer) {
    return {answer.credentialID, answer.clientDataJSON, answer.authenticatorData, answer.signature, answer.userID,
            answer.crossPlatform ? Attachment::crossPlatform : Attachment::platform};
}

SheetFailure sheetFailure(const platform::Passkeys::Error& error) {
    using Kind = platform::Passkeys::Error::Kind;
    switch (error.kind()) {
        case Kind::cancelled:
            return {SheetFailure::Kind::cancelled, error.what()};
        case Kind::noCredential:
        // A missing authenticator gets the same advice as a missing passkey: add one or sign in
        // another way.
        case Kind::noDevice:
            return {SheetFailure::Kind::noCredential, error.what()};
        case Kind::other:
            break;
    }
    return {SheetFailure::Kind::other, error.what()};
}

}  // namespace OrvPasskey
