// The auth API: token grants (password, refresh with rotation, PKCE), the browser authorize
// step, sign-out and passkey sign-in. Every credential is checked for real.

#include "emulator/EmulatorCrypto.h"
#include "emulator/EmulatorService.h"

#include <algorithm>

namespace emulator {

using json::Json;

namespace {

// The token replies state 3600 as a literal `expires_in`, so the two must be changed together.
constexpr auto kAccessLifetime = std::chrono::seconds(3600);
constexpr auto kCodeLifetime = std::chrono::seconds(300);
constexpr auto kChallengeLifetime = std::chrono::seconds(300);
// The one redirect target the authorize step accepts, compared as a whole string.
constexpr std::string_view kCallback = "orvaledrive://auth/callback";

HttpAnswer grantError(const std::string& description) {
    return jsonAnswer(400, {{"error", "invalid_grant"}, {"error_description", description}});
}

// Opens a session for the user and answers the token reply.
HttpAnswer openSession(State& state, const User& user, platform::WallTime now) {
    // The state keeps only the SHA-256 hashes of the two tokens. The tokens themselves exist in
    // the reply alone, so they cannot be read back later.
    Session session;
    session.id = randomUUID();
    session.userId = user.id;
    std::string access = randomToken(32), refresh = randomToken(32);
    session.accessHash = sha256Hex(access);
    session.accessExpires = now + kAccessLifetime;
    session.refreshHash = sha256Hex(refresh);
    // Both indexes lead from a token's hash to the session id, so a request finds its session
    // without a search. They have to be kept in step with the hashes in the session.
    state.accessIndex[session.accessHash] = session.id;
    state.refreshIndex[session.refreshHash] = session.id;
    state.sessions[session.id] = session;
    const auto expiresAt = static_cast<std::int64_t>(unixSeconds(session.accessExpires));
    HttpAnswer answer = jsonAnswer(200, {{"access_token", access},
                                         {"token_type", "bearer"},
                                         {"expires_in", 3600},
                                         {"expires_at", expiresAt},
                                         {"refresh_token", refresh},
                                         {"user", {{"id", user.id}, {"email", user.email}, {"aud", "authenticated"}}}});
    answer.userId = user.id;
    return answer;
}

// Only the access token leaves its index. The refresh hash stays, so a later refresh still finds
// the session and is told it expired instead of that the token is unknown.
void endSession(State& state, Session& session) {
    session.ended = true;
    state.accessIndex.erase(session.accessHash);
}

// An empty body counts as an empty object. Broken JSON and valid JSON of another kind, such as an
// array, both give nullopt.
std::optional<Json> jsonBody(const HttpCall& call) {
    try {
        Json body = json::parse(call.body.empty() ? std::string_view("{}") : std::string_view(call.body));
        if (body.is_object()) return body;
    } catch (const json::DecodeError&) {
    }
    return std::nullopt;
}

// A member that is missing and one that is not a string look the same to the caller, so a single
// check handles both.
std::optional<std::string> textMember(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

// Works through the routes by the credential they need: authorize comes first because a browser
// navigation cannot add the apikey header, then sign-out with the user's own access token, then
// grants and passkey calls with the publishable key as bearer. All of it runs inside one model
// lock, so looking up a code, token or challenge and using it up cannot interleave with another
// request.
HttpAnswer EmulatorService::handleAuth(const HttpCall& call, const std::string& route) {
    const auto now = model_->now();
    return model_->locked([&](State& state) -> HttpAnswer {
        const bool keyOk = call.header("apikey") && constantTimeEquals(*call.header("apikey"), state.publishableKey);
        if (route == "auth.authorize") {
            // The browser step: the provider signs in its user and sends the browser back with a code.
            auto provider = call.param("provider");
            auto redirect = call.param("redirect_to");
            auto challenge = call.param("code_challenge");
            auto method = call.param("code_challenge_method");
            if (!redirect || *redirect != kCallback) return errorAnswer(400, "redirect_to is not allowed");
            // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a character that makes 43
            // characters of unpadded base64url.
            if (!challenge || challenge->size() != 43 || !fromBase64Url(*challenge))
                return errorAnswer(400, "code_challenge is not a base64url SHA-256 digest");
            if (!method || asciiLowercased(*method) != "s256") return errorAnswer(400, "code_challenge_method must be s256");
            const User* chosen = nullptr;
            auto hint = call.param("login_hint");
            // The first user with the provider is chosen, narrowed to one address when a login
            // hint is given. Without a provider nobody matches and the request is refused.
            for (const auto& user : state.users) {
                bool hasProvider = provider && std::find(user.providers.begin(), user.providers.end(), *provider) !=
                                                   user.providers.end();
                if (hasProvider && (!hint || asciiLowercased(*hint) == asciiLowercased(user.email))) {
                    chosen = &user;
                    break;
                }
            }
            if (!chosen) return errorAnswer(400, "Unsupported provider: provider is not enabled");
            std::string code = randomUUID();
            // Stored under its hash and tied to the challenge, so the code in the redirect can
            // only be exchanged by whoever holds the matching verifier.
            state.authCodes[sha256Hex(code)] = AuthCode{chosen->id, *challenge, now + kCodeLifetime};
            HttpAnswer answer;
            answer.status = 302;
            answer.with("Location", std::string(kCallback) + "?code=" + code);
            answer.body = "signed in; returning to the application";
            answer.userId = chosen->id;
            return answer;
        }
        if (!keyOk) return jsonAnswer(401, {{"message", "Invalid API key"}});

        if (route == "auth.logout") {
            auto token = call.bearer();
            // Without a bearer token the lookup is replaced by end(), so a missing and an unknown
            // token share the refusal below.
            auto it = token ? state.accessIndex.find(sha256Hex(*token)) : state.accessIndex.end();
            if (it == state.accessIndex.end()) return jsonAnswer(401, {{"message", "invalid JWT"}});
            Session& session = state.sessions.at(it->second);
            HttpAnswer answer;
            answer.status = 204;
            answer.userId = session.userId;
            endSession(state, session);
            return answer;
        }

        // Grants and passkey calls carry the publishable key as their bearer credential.
        if (!call.bearer() || !constantTimeEquals(*call.bearer(), state.publishableKey))
            return jsonAnswer(401, {{"message", "Invalid API key"}});
        auto body = jsonBody(call);
        if (!body) return errorAnswer(400, "Request body is not a JSON object");

        if (route == "auth.token") {
            // The grant type is a request parameter, while the credentials are members of the JSON
            // body.
            auto grant = call.param("grant_type");
            if (grant == "password") {
                auto email = textMember(*body, "email");
                auto password = textMember(*body, "password");
                User* user = email ? state.userByEmail(*email) : nullptr;
                // An unknown address, an account without a password and a wrong password all get
                // the same message, so the reply does not tell which addresses exist. The stored
                // hash is the SHA-256 of the salt followed by the password.
                if (!user || !password || user->passwordHash.empty() ||
                    !constantTimeEquals(sha256Hex(user->passwordSalt + *password), user->passwordHash))
                    return grantError("Invalid login credentials");
                return openSession(state, *user, now);
            }
            if (grant == "refresh_token") {
                auto refresh = textMember(*body, "refresh_token");
                if (!refresh) return grantError("Invalid Refresh Token: Refresh Token Not Found");
                const std::string hash = sha256Hex(*refresh);
                auto it = state.refreshIndex.find(hash);
                if (it == state.refreshIndex.end()) return grantError("Invalid Refresh Token: Refresh Token Not Found");
                Session& session = state.sessions.at(it->second);
                // Also where every token of a session ends up after sign-out or after a replay was
                // noticed.
                if (session.ended) return grantError("Invalid Refresh Token: Session Expired");
                // Say token A was exchanged for token B. If A comes in again, the session ends,
                // and B stops working with it, because the emulator cannot tell which of the two
                // holders is the rightful one.
                if (session.usedRefresh.count(hash)) {
                    // A rotated-away token came back: someone else may hold the session.
                    endSession(state, session);
                    return grantError("Invalid Refresh Token: Already Used");
                }
                const User* user = state.userById(session.userId);
                if (!user) return grantError("User not found");
                std::string access = randomToken(32), next = randomToken(32);
                // Has to run before the hash is overwritten below; otherwise the old entry could
                // no longer be found and the old access token would keep leading to the session.
                state.accessIndex.erase(session.accessHash);
                // Records the outgoing hash, so it must come before the new one is assigned. Its
                // index entry is left in place on purpose: without it a replay would count as an
                // unknown token and the session would go on.
                session.usedRefresh.insert(session.refreshHash);
                session.accessHash = sha256Hex(access);
                session.accessExpires = now + kAccessLifetime;
                session.refreshHash = sha256Hex(next);
                state.accessIndex[session.accessHash] = session.id;
                state.refreshIndex[session.refreshHash] = session.id;
                const auto expiresAt = static_cast<std::int64_t>(unixSeconds(session.accessExpires));
                HttpAnswer answer = jsonAnswer(
                    200, {{"access_token", access},
                          {"token_type", "bearer"},
                          {"expires_in", 3600},
                          {"expires_at", expiresAt},
                          {"refresh_token", next},
                          {"user", {{"id", user->id}, {"email", user->email}, {"aud", "authenticated"}}}});
                answer.userId = user->id;
                return answer;
            }
            if (grant == "pkce") {
                auto code = textMember(*body, "auth_code");
                auto verifier = textMember(*body, "code_verifier");
                if (!code || !verifier) return grantError("auth_code and code_verifier are required");
                auto it = state.authCodes.find(sha256Hex(*code));
                if (it == state.authCodes.end()) return grantError("invalid flow state, no valid flow state found");
                // Copied because erasing the entry invalidates the iterator.
                AuthCode stored = it->second;
                state.authCodes.erase(it);  // single use, whatever happens next
                // The end is exclusive: at exactly 300 seconds the code is already refused.
                if (now >= stored.expires) return grantError("invalid flow state, flow state has expired");
                // The PKCE S256 check: the raw digest of the verifier, encoded as base64url and
                // not as hex, must equal the challenge given at the authorize step.
                if (!constantTimeEquals(platform::base64URLEncoded(sha256(*verifier)), stored.challenge))
                    return grantError("code challenge does not match previously saved code verifier");
                const User* user = state.userById(stored.userId);
                if (!user) return grantError("User not found");
                return openSession(state, *user, now);
            }
            return errorAnswer(400, "unsupported_grant_type");
        }

        // Token grants have returned by now, so this header is asked of the passkey routes only.
        if (call.header("x-supabase-api-version") != "2024-01-01")
            return errorAnswer(400, "X-Supabase-Api-Version 2024-01-01 is required");
        if (route == "auth.passkey.options") {
            std::string id = randomUUID();
            // Kept as raw bytes and sent as base64url; the verify step decodes what the client
            // signed and compares bytes.
            Blob challenge = randomBytes(32);
            state.passkeyChallenges[id] = PasskeyChallenge{challenge, now + kChallengeLifetime};
            // The empty credential list lets the authenticator offer any passkey it holds for this
            // relying party, so no user name is needed and the verify step finds the user through
            // the credential id.
            return jsonAnswer(200, {{"challenge_id", id},
                                    {"expires_at", static_cast<std::int64_t>(unixSeconds(now + kChallengeLifetime))},
                                    {"options",
                                     {{"challenge", platform::base64URLEncoded(challenge)},
                                      {"rpId", state.rpId},
                                      {"allowCredentials", Json::array()},
                                      {"userVerification", "preferred"},
                                      {"timeout", 60000}}}});
        }
        if (route == "auth.passkey.verify") {
            auto refuse = [](const std::string& why) { return jsonAnswer(400, {{"error", "invalid_credential"}, {"error_description", why}}); };
            auto challengeId = textMember(*body, "challenge_id");
            auto it = challengeId ? state.passkeyChallenges.find(*challengeId) : state.passkeyChallenges.end();
            if (it == state.passkeyChallenges.end()) return refuse("unknown or used challenge");
            // Copied and erased before any further check, so a failed attempt uses the challenge
            // up as well and the client must ask for new options.
            PasskeyChallenge challenge = it->second;
            state.passkeyChallenges.erase(it);  // single use
            if (now >= challenge.expires) return refuse("challenge expired");
            auto credential = body->find("credential");
            if (credential == body->end() || !credential->is_object()) return refuse("no credential");
            auto response = credential->find("response");
            if (response == credential->end() || !response->is_object()) return refuse("no response");
            // Each field becomes nullopt when it is missing, not a string or not base64url, and a
            // single test after the last one refuses them all.
            auto rawId = textMember(*credential, "rawId");
            auto idBytes = rawId ? fromBase64Url(*rawId) : std::nullopt;
            auto clientData = textMember(*response, "clientDataJSON");
            auto authData = textMember(*response, "authenticatorData");
            auto signature = textMember(*response, "signature");
            auto clientBytes = clientData ? fromBase64Url(*clientData) : std::nullopt;
            auto authBytes = authData ? fromBase64Url(*authData) : std::nullopt;
            auto sigBytes = signature ? fromBase64Url(*signature) : std::nullopt;
            if (!idBytes || !clientBytes || !authBytes || !sigBytes) return refuse("malformed credential");
            // Set together when a passkey with this credential id is found. They point into the
            // state, which is fine while the lock is held, and let the counter be updated in
            // place.
            User* owner = nullptr;
            Passkey* key = nullptr;
            for (auto& user : state.users)
                for (auto& passkey : user.passkeys)
                    if (passkey.credentialId == *idBytes) {
                        owner = &user;
                        key = &passkey;
                    }
            if (!key) return refuse("unknown credential");
            // The exact bytes the client sent are kept, because the signature covers their hash;
            // JSON written out again could differ in spacing or order and would fail the check.
            std::string clientText(clientBytes->begin(), clientBytes->end());
            Json client;
            try {
                client = json::parse(clientText);
            } catch (const json::DecodeError&) {
                return refuse("client data is not JSON");
            }
            // "webauthn.get" marks a sign-in; the data from registering a passkey carries another
            // type and is refused here.
            if (!client.is_object() || textMember(client, "type") != "webauthn.get") return refuse("not an assertion");
            auto signedChallenge = textMember(client, "challenge");
            auto signedBytes = signedChallenge ? fromBase64Url(*signedChallenge) : std::nullopt;
            if (!signedBytes || *signedBytes != challenge.challenge) return refuse("signed another challenge");
            // An exact comparison, so a port, a subdomain or plain http is refused.
            if (textMember(client, "origin") != "https://" + state.rpId) return refuse("another origin");
            // 32 bytes of relying party hash, 1 byte of flags and 4 bytes of counter. The fixed
            // indexes below, up to 36, rely on this check.
            if (authBytes->size() < 37) return refuse("short authenticator data");
            Blob rpHash = sha256(state.rpId);
            if (!std::equal(rpHash.begin(), rpHash.end(), authBytes->begin())) return refuse("another relying party");
            // The lowest bit of the flags byte says that the user was present.
            if (((*authBytes)[32] & 0x01) == 0) return refuse("user not present");
            // What the authenticator signed is its own data followed by the SHA-256 of the client
            // data, in that order and without a separator.
            std::string signedData(authBytes->begin(), authBytes->end());
            Blob clientHash = sha256(clientText);
            signedData.append(clientHash.begin(), clientHash.end());
            if (!verifyES256(key->publicKey, signedData, *sigBytes)) return refuse("bad signature");
            // The counter is big-endian: the bytes 0, 0, 1, 2 make 258. It is read only after the
            // signature has been verified, so a made-up count cannot alter the stored one.
            std::uint32_t count = (std::uint32_t((*authBytes)[33]) << 24) | (std::uint32_t((*authBytes)[34]) << 16) |
                                  (std::uint32_t((*authBytes)[35]) << 8) | std::uint32_t((*authBytes)[36]);
            // Authenticators without a counter send 0 each time, so 0 against a stored 0 passes.
            // Otherwise the count has to grow: with 7 stored, 8 is accepted and saved, while 7 and
            // 0 are refused, as a repeated count can mean a cloned key.
            if (count != 0 || key->signCount != 0) {
                if (count <= key->signCount) return refuse("signature counter went back");
                key->signCount = count;
            }
            // Ends like the password and PKCE grants, with a new session and the same token reply.
            return openSession(state, *owner, now);
        }
        return errorAnswer(404, "Not found");
    });
}

}  // namespace emulator
