// OrvAuth: the transport of every call, the auth API's token grants, browser sign-in with PKCE,
// passkey sign-in and sign-out.

#include "Server/session/OrvAuth.h"

#include "Common/Json.h"
#include "Server/contract/OrvText.h"
#include "Server/session/ReplyText.h"
#include "platform/Base64.h"
#include "platform/HttpClient.h"
#include "platform/Log.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>

namespace {

using json::Json;

// Limits how long an auth request may sit idle, as postAuthJSON and signOut set it; the total
// length of a request is not bounded here.
constexpr auto authTimeout = std::chrono::seconds(60);

// Decodes only a '%' followed by two hex digits: "%41" becomes "A", while a cut-off "%4" or a
// "%zz" is copied as it stands. A '+' stays a plus and is not turned into a blank.
std::string percentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The query items of a URL, in order, names and values percent-decoded.
std::vector<std::pair<std::string, std::optional<std::string>>> queryItems(std::string_view url) {
    std::vector<std::pair<std::string, std::optional<std::string>>> items;
    const auto fragment = url.find('#');
    // The fragment goes first, so a '?' or '&' behind the '#' can never be read as part of the
    // query.
    if (fragment != std::string_view::npos) url = url.substr(0, fragment);
    const auto question = url.find('?');
    if (question == std::string_view::npos) return items;
    std::string_view query = url.substr(question + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        const auto equals = item.find('=');
        // An item without '=' has no value, which differs from an empty one: "code" gives none,
        // "code=" gives "". Only the first '=' splits, so "a=b=c" is the name "a" with the value
        // "b=c".
        if (equals == std::string_view::npos)
            items.emplace_back(percentDecode(item), std::nullopt);
        else
            items.emplace_back(percentDecode(item.substr(0, equals)), percentDecode(item.substr(equals + 1)));
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return items;
}

std::string displayName(const OrvAuth::Session& session) { return session.email.value_or(session.userId); }

}  // namespace

// Turns a failed transfer into an AuthError, so callers deal with one error type. A reply with an
// error status is not a failure here; it comes back for the caller to judge.
platform::HttpResponse OrvAuth::send(const platform::HttpRequest& request) const {
    try {
        return options_.http->send(request);
    } catch (const platform::HttpError& e) {
        throw AuthError::transport(e.what());
    }
}

std::string OrvAuth::authBase(const OrvDriveConfig& config, std::string_view path) const {
    std::string url = config.supabaseURL + std::string(path);
    // The auth base must be https, or plain http to this machine only: tokens and passwords
    // never travel in the clear to another host.
    if (!platform::HttpClient::isPermittedURL(url)) throw AuthError::notConfigured();
    return url;
}

Json OrvAuth::postAuthJSON(std::string_view path, const Json& body, const std::optional<std::string>& apiVersion) const {
    auto configuration = config();
    if (!configuration) throw AuthError::notConfigured();
    platform::HttpRequest request;
    request.method = "POST";
    request.url = authBase(*configuration, path);
    request.idleTimeout = authTimeout;
    // These calls carry no user's session: the publishable key fills both the apikey header and
    // the bearer header. signOut differs, because there the bearer is the session's own token.
    request.setHeader("apikey", configuration->supabasePublishableKey);
    request.setHeader("Authorization", "Bearer " + configuration->supabasePublishableKey);
    request.setHeader("Content-Type", "application/json");
    request.setHeader("X-Client-Info", "orvale-drive/0.2");
    if (apiVersion) request.setHeader("X-Supabase-Api-Version", *apiVersion);
    request.body = json::dump(body);

    const auto response = send(request);
    // A body that is empty, unreadable or not an object leaves this empty object in place. On a
    // success status the caller then gets {} and fails on the fields it needs; on an error status
    // the message falls back to the raw body.
    Json reply = Json::object();
    try {
        if (!response.body.empty()) {
            Json parsed = json::parse(response.body);
            if (parsed.is_object()) reply = std::move(parsed);
        }
    } catch (const std::exception&) {
    }
    if (response.status >= 200 && response.status <= 299) return reply;

    std::optional<std::string> message;
    // The first key present decides, in this order, even when its value is not a string; then the
    // start of the raw body is used. {"msg":"x","error_code":"y"} gives "x".
    for (const char* key : {"error_description", "msg", "error", "error_code"}) {
        auto it = reply.find(key);
        if (it == reply.end()) continue;
        if (it->is_string()) message = it->get<std::string>();
        break;
    }
    throw AuthError::http(response.status, message.value_or(replytext::utf8Prefix(response.body, 200)));
}

// Builds a session from a reply of the token endpoint or of the passkey verification. Both tokens
// and the user's id are required; expiry is taken from expires_in when that is plausible,
// otherwise from expires_at.
OrvAuth::Session OrvAuth::parseTokenResponse(const Json& reply, platform::WallTime arrival) {
    auto text = [&](const Json& object, const char* key) -> std::optional<std::string> {
        if (!object.is_object()) return std::nullopt;
        auto it = object.find(key);
        // An empty string counts as missing, so a session never gets an empty token or user id.
        if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
        return it->get<std::string>();
    };
    auto access = text(reply, "access_token");
    auto refreshToken = text(reply, "refresh_token");
    const Json* user = nullptr;
    if (reply.is_object())
        if (auto it = reply.find("user"); it != reply.end() && it->is_object()) user = &*it;
    auto userId = user ? text(*user, "id") : std::nullopt;
    if (!access || !refreshToken || !userId)
        throw AuthError::decode("token response without access_token/refresh_token/user.id: " + replytext::sortedKeyList(reply));

    Session session;
    session.accessToken = *access;
    session.refreshToken = *refreshToken;
    session.userId = *userId;
    // The email is optional; without it displayName shows the user id.
    if (auto email = user->find("email"); email != user->end() && email->is_string()) session.email = email->get<std::string>();

    auto expiresIn = reply.find("expires_in");
    if (expiresIn != reply.end() && expiresIn->is_number()) {
        const double seconds = expiresIn->get<double>();
        // A lifetime counts only above 60 seconds and up to 604800, which is seven days; the
        // bounds also keep the conversion below in range. 3600 gives arrival plus one hour,
        // measured on this machine's clock, while 60 is passed over and expires_at is tried.
        if (std::isfinite(seconds) && seconds > 60 && seconds <= 604800) {
            session.expiresAt = arrival + std::chrono::duration_cast<platform::WallTime::duration>(std::chrono::duration<double>(seconds));
            return session;
        }
    }
    auto expiresAt = reply.find("expires_at");
    if (expiresAt != reply.end() && expiresAt->is_number()) {
        // Taken as it is, even in the past; a value the clock cannot hold is refused rather than
        // wrapped into a time that might never come.
        auto at = clockTime(expiresAt->get<double>());
        if (!at) throw AuthError::decode("token response with an expires_at out of range");
        session.expiresAt = *at;
        return session;
    }
    throw AuthError::decode("token response without expires_in/expires_at");
}

OrvAuth::Session OrvAuth::tokenGrant(std::string_view grant, const Json& body) const {
    Json reply = postAuthJSON("/auth/v1/token?grant_type=" + std::string(grant), body);
    // The clock is read once the reply is here, so the lifetime counts from its arrival and not
    // from the sending of the request.
    return parseTokenResponse(reply, options_.wallClock->now());
}

// The last step shared by the three ways to sign in. The session is stored before anything is
// logged, so a store that throws leaves no "signed in" line. The text in how becomes part of the
// format string and must not contain a '%'.
OrvAuth::Session OrvAuth::signedInWith(const Session& session, std::string_view how) {
    store(session);
    logger_.info(std::string("signed in") + std::string(how) + " as %{private}s", displayName(session));
    return session;
}

OrvAuth::Session OrvAuth::signIn(std::string_view email, std::string_view password) {
    Json body = Json::object();
    body["email"] = std::string(email);
    body["password"] = std::string(password);
    return signedInWith(tokenGrant("password", body), "");
}

// The same pair has to serve both authorizeURL, which sends only the challenge, and exchange,
// which reveals the verifier. A new sign-in needs a new pair.
OrvAuth::PKCE OrvAuth::makePKCE() {
    unsigned char random[48];
    if (RAND_bytes(random, sizeof random) != 1) throw std::runtime_error("the system's random source failed");
    PKCE pkce;
    // 48 bytes encode to 64 characters with no padding, within the 43 to 128 that PKCE allows for
    // a verifier.
    pkce.verifier = platform::base64URLEncoded(std::span<const std::uint8_t>(random, sizeof random));
    // The hash is taken over the encoded verifier text, not over the random bytes, because that
    // text is what the service receives and hashes later.
    pkce.challenge = platform::base64URLEncoded(OrvText::sha256(pkce.verifier));
    return pkce;
}

std::string OrvAuth::authorizeURL(std::string_view provider, const PKCE& pkce) const {
    auto configuration = config();
    if (!configuration) throw AuthError::notConfigured();
    const std::string base = authBase(*configuration, "/auth/v1/authorize");
    // The query is appended with a '?' below, so a configured base that already holds a query or a
    // fragment would put the parameters in the wrong place.
    if (base.find_first_of("?#") != std::string::npos) throw AuthError::notConfigured();
    return base + "?" +
           platform::HttpClient::queryString({{"provider", std::string(provider)},
                                              {"redirect_to", std::string(callbackURL)},
                                              {"code_challenge", pkce.challenge},
                                              {"code_challenge_method", "s256"}});
}

// Finishes the browser sign-in: reads the callback URL, trades its code and the verifier for
// tokens and stores the session.
OrvAuth::Session OrvAuth::exchange(std::string_view callback, const PKCE& pkce) {
    const auto items = queryItems(callback);
    for (const auto& [name, value] : items) {
        if (name != "error_description" && name != "error") continue;
        // An error in the callback is looked for before any code and is reported as status 400,
        // although no HTTP reply carried it. Only the first error item counts; if it has no value,
        // the search for a code goes on.
        if (value) throw AuthError::http(400, *value);
        break;
    }
    for (const auto& [name, value] : items) {
        if (name != "code") continue;
        // Only the first "code" item is considered; an empty one ends in the decode error below.
        if (value && !value->empty()) {
            Json body = Json::object();
            body["auth_code"] = *value;
            body["code_verifier"] = pkce.verifier;
            return signedInWith(tokenGrant("pkce", body), " (PKCE)");
        }
        break;
    }
    const auto fragment = callback.find('#');
    // The message leaves out whatever follows the '#' and is cut to 120 characters.
    throw AuthError::decode("callback without a code: " + OrvText::graphemePrefix(callback.substr(0, fragment), 120));
}

void OrvAuth::signOut() {
    // The sign-out begins a generation of its own: a renewal still out is dropped when it comes
    // back, and a sign-in made while the service is told wins over this sign-out.
    std::optional<Session> current;
    std::uint64_t generation = 0;
    {
        // The lock covers only reading the session and taking the new generation number. The
        // request below runs without it, so a slow service does not hold up other threads that
        // need the lock.
        std::lock_guard guard(lock_);
        bool foundLater = false;
        current = cachedLocked(foundLater);
        generation = ++generation_;
    }
    if (current) {
        if (auto configuration = config()) {
            try {
                platform::HttpRequest request;
                request.method = "POST";
                request.url = authBase(*configuration, "/auth/v1/logout?scope=local");
                request.idleTimeout = authTimeout;
                request.setHeader("apikey", configuration->supabasePublishableKey);
                // The session's own access token tells the service which session to end.
                request.setHeader("Authorization", "Bearer " + current->accessToken);
                send(request);
            } catch (const std::exception&) {
                // The service's answer does not matter: the session ends here in every case.
            }
        }
    }
    // Runs even when no session was found or the request failed, and passes the number taken
    // above, so that a later generation can be told apart from this one.
    clearSession(generation, false);
    logger_.info("signed out");
}

OrvPasskey::Challenge OrvAuth::passkeyChallenge() const {
    Json reply = postAuthJSON("/auth/v1/passkeys/authentication/options", Json::object(), std::string("2024-01-01"));
    // OrvPasskey::challenge takes text, so the parsed reply is written out again; a reply that was
    // not a JSON object arrives there as "{}".
    return OrvPasskey::challenge(json::dump(reply));
}

// Needs the very challenge that the assertion answers, as passkeyChallenge returned it: its
// challenge value is checked here and its id is sent to the service.
OrvAuth::Session OrvAuth::signIn(const OrvPasskey::Challenge& passkey, const OrvPasskey::Assertion& assertion) {
    std::string origin;
    try {
        // The client data is checked before anything is sent. A refusal is logged and thrown on
        // unchanged, and no request goes out.
        origin = OrvPasskey::checkClientData(assertion.clientDataJSON, passkey.challenge);
    } catch (const OrvPasskey::ClientDataRefusal& refusal) {
        logger_.error("%{public}s", refusal.logLine());
        throw;
    }
    logger_.log("passkey assertion for %{public}s, client origin %{public}s", passkey.relyingParty, origin);
    Json body = Json::object();
    body["challenge_id"] = passkey.id;
    body["credential"] = OrvPasskey::assertionJSON(assertion);
    Json reply = postAuthJSON("/auth/v1/passkeys/authentication/verify", body, std::string("2024-01-01"));
    return signedInWith(parseTokenResponse(reply, options_.wallClock->now()), " (passkey)");
}
