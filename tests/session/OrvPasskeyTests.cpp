/*
 * Checks the passkey sign-in from the server's options to the JSON sent back. The options are
 * decoded into a challenge, the authenticator's client data is compared with that challenge and
 * the expected origin, and the assertion is encoded for the reply. Failures on the way become
 * messages for the user or lines for the log. The tests work on literal text and bytes, so no
 * authenticator is needed.
 */
#include <gtest/gtest.h>

#include "Common/Json.h"
#include "Server/session/OrvAuth.h"
#include "Server/session/OrvPasskey.h"

namespace {

using json::Json;

// Builds options that are valid unless an extra spoils them. Both extras are spliced in after an
// existing member, so each must begin with its own comma.
std::string options(const std::string& extraOptions, const std::string& extraTop = "") {
    return R"({"challenge_id":"c1","expires_at":1700000000)" + extraTop + R"(,"options":{"challenge":"AQID","rpId":")" +
           OrvPasskey::relyingParty() + "\"" + extraOptions + "}}";
}

// Returns the text of the AuthError, or "(accepted)" when decoding succeeds, so that a wrongly
// accepted input shows up as a plain mismatch.
std::string decodeFailure(const std::string& text) {
    try {
        OrvPasskey::challenge(text);
    } catch (const OrvAuth::AuthError& e) {
        return e.text();
    }
    return "(accepted)";
}

TEST(OrvPasskey, RelyingPartyIsTheDefaultOriginsHost) {
    // The relying party is the bare host, while the expected origin also has the scheme.
    EXPECT_EQ(OrvPasskey::relyingParty(), "app.orvale.io");
    EXPECT_EQ(OrvPasskey::expectedOrigin(), "https://app.orvale.io");
}

TEST(OrvPasskey, Options) {
    // The unknown member x in the entry is ignored. The id "_w" is base64url for the single byte
    // FF.
    const auto challenge = OrvPasskey::challenge(options(R"(,"allowCredentials":[{"type":"public-key","id":"_w","x":1}])"));
    EXPECT_EQ(challenge.id, "c1");
    EXPECT_EQ(challenge.challenge, std::string("\x01\x02\x03"));
    EXPECT_EQ(challenge.allowedCredentialIDs, std::vector<std::string>{std::string("\xFF")});
    // These options don't mention userVerification, and preferred is the default.
    EXPECT_EQ(challenge.userVerification, OrvPasskey::UserVerification::preferred);
    EXPECT_TRUE(OrvPasskey::challenge(options(R"(,"allowCredentials":[])")).allowedCredentialIDs.empty());
    // An unknown word, here the misspelt "requried", falls back to preferred. A value that isn't a
    // string is refused further down, null included.
    const std::vector<std::pair<std::string, OrvPasskey::UserVerification>> verification = {
        {"required", OrvPasskey::UserVerification::required},   {"discouraged", OrvPasskey::UserVerification::discouraged},
        {"preferred", OrvPasskey::UserVerification::preferred}, {"requried", OrvPasskey::UserVerification::preferred}};
    for (const auto& [text, value] : verification)
        EXPECT_EQ(OrvPasskey::challenge(options(R"(,"userVerification":")" + text + "\"")).userVerification, value) << text;

    EXPECT_EQ(decodeFailure("{}"), "passkey options: no challenge_id");
    EXPECT_EQ(decodeFailure("[1]"), "passkey options: not a JSON object");
    // The text now has expires_at twice, and the later value, "soon", is the one that counts.
    EXPECT_EQ(decodeFailure(options("", R"(,"expires_at":"soon")")), "passkey options: expires_at is not a number");
    EXPECT_EQ(decodeFailure(options(R"(,"userVerification":3)")), "passkey options: userVerification is not a string");
    EXPECT_EQ(decodeFailure(options(R"(,"userVerification":null)")), "passkey options: userVerification is not a string");
    EXPECT_EQ(decodeFailure(options(R"(,"allowCredentials":{})")), "passkey options: allowCredentials is not a list of objects");
    EXPECT_EQ(decodeFailure(options(R"(,"allowCredentials":[{"type":"public-key","id":""}])")),
              "passkey options: allowCredentials entry without a public-key base64url id");
    // The options must name this build's own relying party; another host is refused while
    // decoding.
    EXPECT_EQ(decodeFailure(R"({"challenge_id":"c","options":{"challenge":"AQID","rpId":"evil.example"}})"),
              "passkey options: relying party is evil.example, but this build is associated with app.orvale.io only");
    // An empty string is valid base64url, as the next test shows, but an empty challenge is
    // refused all the same.
    EXPECT_EQ(decodeFailure(R"({"challenge_id":"c","options":{"challenge":"","rpId":"app.orvale.io"}})"),
              "passkey options: no base64url challenge");
}

TEST(OrvPasskey, Base64URL) {
    // Padding may be left out or be exact, but not too long or in the middle. "A" holds only six
    // bits, too few for a byte. "+" and "/" belong to the standard alphabet, not this one. Empty
    // text gives empty bytes, which is not a failure.
    const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
        {"_w", std::string("\xFF")}, {"_w==", std::string("\xFF")}, {"_w===", std::nullopt}, {"A", std::nullopt},
        {"_=w", std::nullopt},       {"+w", std::nullopt},           {"/w", std::nullopt},    {"_w ", std::nullopt},
        {"", std::string()},         {"AQID", std::string("\x01\x02\x03")},
    };
    for (const auto& [text, bytes] : rows)
        EXPECT_EQ(platform::base64Decoded(text, OrvPasskey::base64URLRules), bytes) << text;
    // The encoder writes no padding: two bytes give three characters and no "=".
    EXPECT_EQ(platform::base64URLEncoded("\xFF\xFE"), "__4");
}

TEST(OrvPasskey, ClientDataChecks) {
    const std::string challenge = "\x01\x02\x03";
    auto data = [](std::string type, std::string challengeText, std::optional<std::string> origin) {
        Json d = {{"type", type}, {"challenge", challengeText}};
        // Without an origin the key is left out altogether, not written as null.
        if (origin) d["origin"] = *origin;
        return json::dump(d);
    };
    // On success the check returns the origin it accepted.
    EXPECT_EQ(OrvPasskey::checkClientData(data("webauthn.get", "AQID", "https://app.orvale.io"), challenge),
              "https://app.orvale.io");
    struct Row {
        std::string clientData;
        OrvPasskey::ClientDataRefusal::Reason reason;
    };
    using R = OrvPasskey::ClientDataRefusal::Reason;
    // Each row that is an object has one thing wrong, so the reason is clear. "AQIE" decodes to 01
    // 02 04, which differs from the challenge only in its last byte.
    const std::vector<Row> rows = {
        {"[]", R::notJSON},
        {data("webauthn.create", "AQID", "https://app.orvale.io"), R::notAssertion},
        {data("webauthn.get", "AQIE", "https://app.orvale.io"), R::otherChallenge},
        {data("webauthn.get", "AQID", "https://evil.example"), R::otherOrigin},
        {data("webauthn.get", "AQID", std::nullopt), R::otherOrigin},
    };
    for (const auto& row : rows) {
        try {
            OrvPasskey::checkClientData(row.clientData, challenge);
            ADD_FAILURE() << row.clientData;
        } catch (const OrvPasskey::ClientDataRefusal& refusal) {
            EXPECT_EQ(refusal.reason(), row.reason) << row.clientData;
            // Picks out the row without an origin: the refusal then holds an empty one, and the
            // message says "no website" where a host would stand.
            if (row.reason == R::otherOrigin && refusal.origin().empty()) {
                EXPECT_EQ(refusal.description(), "This passkey answered for no website, not app.orvale.io, so Orvale can't "
                                                  "sign in with it. Sign in another way.");
            }
            if (row.reason == R::notAssertion) {
                EXPECT_EQ(refusal.description(), "The passkey's answer didn't match this sign-in. Try again, or sign in another way.");
                // The log line gives the type and origin that were received, while the user's
                // message stays general.
                EXPECT_EQ(refusal.logLine(),
                          "passkey client data refused (not a webauthn.get): type \"webauthn.create\", origin \"https://app.orvale.io\"");
            }
        }
    }
}

TEST(OrvPasskey, AssertionJSONAndMessages) {
    // Starts with no user id and no attachment, to show that both keys are then left out of the
    // JSON, not sent empty.
    OrvPasskey::Assertion assertion{"\x01", "{}", "\x02", "\x03", "", std::nullopt};
    Json encoded = OrvPasskey::assertionJSON(assertion);
    // The byte 01 gives "AQ" in base64url without padding; id and rawId carry the same text.
    EXPECT_EQ(encoded.at("id"), "AQ");
    EXPECT_EQ(encoded.at("rawId"), "AQ");
    EXPECT_EQ(encoded.at("type"), "public-key");
    // The extension results must be present as an empty object even when there are none.
    EXPECT_EQ(encoded.at("clientExtensionResults"), Json::object());
    EXPECT_FALSE(encoded.at("response").contains("userHandle"));
    EXPECT_FALSE(encoded.contains("authenticatorAttachment"));
    assertion.userID = "u";
    assertion.attachment = OrvPasskey::Attachment::crossPlatform;
    encoded = OrvPasskey::assertionJSON(assertion);
    // "u" is the byte 75 in hex, which encodes to "dQ".
    EXPECT_EQ(encoded.at("response").at("userHandle"), "dQ");
    EXPECT_EQ(encoded.at("authenticatorAttachment"), "cross-platform");

    using Kind = OrvPasskey::SheetFailure::Kind;
    // A cancelled sheet gives no message, because the user ended it.
    EXPECT_EQ(OrvPasskey::sheetFailureMessage({Kind::cancelled, "x"}), std::nullopt);
    EXPECT_EQ(OrvPasskey::sheetFailureMessage({Kind::noCredential, "x"}), OrvPasskey::noPasskeyMessage());
    EXPECT_EQ(OrvPasskey::sheetFailureMessage({Kind::notAssociated, "x"}), OrvPasskey::notAssociatedMessage());
    // Only the kind other passes its own text on; the fixed messages above ignore the "x".
    EXPECT_EQ(OrvPasskey::sheetFailureMessage({Kind::other, "the key broke"}), "Passkey sign-in failed: the key broke");
    // What the authenticators of this platform report, as the user reads it.
    using Error = platform::Passkeys::Error;
    // A time-out reported as cancelled also stays silent, and a missing security key reads the
    // same as a missing passkey.
    const std::vector<std::pair<Error, std::optional<std::string>>> failures = {
        {Error(Error::Kind::cancelled, "timed out waiting for touch"), std::nullopt},
        {Error(Error::Kind::noCredential, "no credentials"), OrvPasskey::noPasskeyMessage()},
        {Error(Error::Kind::noDevice, "no security key"), OrvPasskey::noPasskeyMessage()},
        {Error(Error::Kind::other, "PIN blocked"), "Passkey sign-in failed: PIN blocked"},
    };
    // Takes both steps in turn: the platform's error becomes a sheet failure, and that becomes the
    // text for the user.
    for (const auto& [error, message] : failures)
        EXPECT_EQ(OrvPasskey::sheetFailureMessage(OrvPasskey::sheetFailure(error)), message) << error.what();
    EXPECT_EQ(OrvPasskey::noPasskeyMessage(),
              "No passkey for Orvale on this computer. Add one on app.orvale.io (Account \u2192 Security \u2192 Passkeys), or sign in "
              "another way.");
}

}  // namespace
