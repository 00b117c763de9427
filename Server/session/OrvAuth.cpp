// OrvAuth: the session in the keychain, its cache and its renewal.

#include "Server/session/OrvAuth.h"

#include "Common/Json.h"
#include "Server/contract/OrvText.h"
#include "platform/HttpClient.h"
#include "platform/Keychain.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Sleeper.h"

#include <cmath>

namespace {

using json::Json;

// Seconds between 1970-01-01 and 2001-01-01, the reference date of the stored "expiresAt".
constexpr double referenceDateOffset = 978307200.0;

platform::Keychain::Query keychainQuery() {
    return {std::string(OrvAuth::keychainService), std::string(OrvAuth::keychainAccount),
            std::string(OrvDriveConfig::groupContainer)};
}

std::string describe(OrvAuth::AuthError::Kind kind, long status, std::int32_t keychainStatus, const std::string& text) {
    using Kind = OrvAuth::AuthError::Kind;
    switch (kind) {
        case Kind::http:
            return "HTTP " + std::to_string(status) + ": " + OrvText::graphemePrefix(text, 240);
        case Kind::transport:
            return "transport: " + text;
        case Kind::keychain:
            return "keychain error " + std::to_string(keychainStatus);
        case Kind::decode:
            return "decode: " + text;
        case Kind::notConfigured:
            return "no orvale-drive.json in the App Group container (run `make config`)";
        case Kind::notSignedIn:
            return "not signed in";
        case Kind::sessionRevoked:
            return "session revoked \u2014 sign in again";
    }
    return {};
}

}  // namespace

// ---- errors ---------------------------------------------------------------------------------

OrvAuth::AuthError::AuthError(Kind kind, long status, std::int32_t keychainStatus, std::string text)
    : kind_(kind),
      status_(status),
      keychainStatus_(keychainStatus),
      text_(std::move(text)),
      description_(describe(kind_, status_, keychainStatus_, text_)) {}

OrvAuth::AuthError OrvAuth::AuthError::http(long status, std::string body) {
    return {Kind::http, status, 0, std::move(body)};
}
OrvAuth::AuthError OrvAuth::AuthError::transport(std::string description) {
    return {Kind::transport, 0, 0, std::move(description)};
}
OrvAuth::AuthError OrvAuth::AuthError::keychain(std::int32_t status) { return {Kind::keychain, 0, status, {}}; }
OrvAuth::AuthError OrvAuth::AuthError::decode(std::string message) { return {Kind::decode, 0, 0, std::move(message)}; }
OrvAuth::AuthError OrvAuth::AuthError::notConfigured() { return {Kind::notConfigured, 0, 0, {}}; }
OrvAuth::AuthError OrvAuth::AuthError::notSignedIn() { return {Kind::notSignedIn, 0, 0, {}}; }
OrvAuth::AuthError OrvAuth::AuthError::sessionRevoked() { return {Kind::sessionRevoked, 0, 0, {}}; }

// ---- session JSON ---------------------------------------------------------------------------

std::string OrvAuth::Session::encodeJSON() const {
    Json out = Json::object();
    out["accessToken"] = accessToken;
    out["refreshToken"] = refreshToken;
    const double seconds = std::chrono::duration<double>(expiresAt.time_since_epoch()).count();
    out["expiresAt"] = seconds - referenceDateOffset;
    out["userId"] = userId;
    if (email) out["email"] = *email;
    return json::dump(out);
}

OrvAuth::Session OrvAuth::Session::decodeJSON(std::string_view data) {
    Json value;
    try {
        value = json::parse(data);
    } catch (const std::exception&) {
        // The parser's message quotes the input; the item holds tokens.
        throw AuthError::decode("the session item is not JSON");
    }
    try {
        json::ObjectReader in(value, "");
        if (!value.is_object()) throw json::DecodeError("", "not an object");
        Session session;
        session.accessToken = in.required<std::string>("accessToken");
        session.refreshToken = in.required<std::string>("refreshToken");
        const double expiresAt = in.required<double>("expiresAt");
        if (!std::isfinite(expiresAt) || std::fabs(expiresAt) > 1e11) throw json::DecodeError("expiresAt", "out of range");
        session.expiresAt = platform::WallTime(std::chrono::duration_cast<platform::WallTime::duration>(
            std::chrono::duration<double>(expiresAt + referenceDateOffset)));
        session.userId = in.required<std::string>("userId");
        session.email = in.optional<std::string>("email");
        return session;
    } catch (const json::DecodeError& e) {
        throw AuthError::decode("session item: " + (e.path().empty() ? std::string("(top level)") : e.path()) +
                                " is missing or of the wrong type");
    }
}

// ---- instance -------------------------------------------------------------------------------

OrvAuth::Options OrvAuth::systemOptions() {
    Options options;
    options.container = orvconfig::processContainer();
    options.keychain = platform::systemKeychain();
    platform::HttpClient::Profile profile;
    profile.userAgent = std::string(userAgent);
    profile.idleTimeout = std::chrono::seconds(60);
    profile.totalTimeout = std::chrono::seconds(120);
    options.http = std::make_shared<platform::HttpClient>(std::move(profile));
    options.wallClock = platform::systemWallClock();
    options.monotonicClock = platform::systemMonotonicClock();
    options.sleeper = platform::systemSleeper();
    return options;
}

OrvAuth& OrvAuth::shared() {
    static OrvAuth* instance = new OrvAuth(systemOptions());  // never released
    return *instance;
}

OrvAuth::OrvAuth(Options options) : options_(std::move(options)), logger_(platform::Log::logger("auth")) {
    if (!options_.keychain) options_.keychain = platform::systemKeychain();
    if (!options_.http) options_.http = systemOptions().http;
    if (!options_.wallClock) options_.wallClock = platform::systemWallClock();
    if (!options_.monotonicClock) options_.monotonicClock = platform::systemMonotonicClock();
    if (!options_.sleeper) options_.sleeper = platform::systemSleeper();
}

OrvAuth::~OrvAuth() = default;

std::optional<OrvDriveConfig> OrvAuth::config() const { return OrvDriveConfig::load(options_.container); }

bool OrvAuth::isConfigured() const { return config().has_value(); }

void OrvAuth::postChange() {
    auto& center = options_.notificationCenter ? *options_.notificationCenter : platform::NotificationCenter::shared();
    center.post(std::string(sessionDidChange));
}

// ---- keychain -------------------------------------------------------------------------------

std::optional<OrvAuth::Session> OrvAuth::loadStoredSession(bool& readFailed) {
    readFailed = false;
    const auto result = options_.keychain->read(keychainQuery());
    if (result.status == platform::Keychain::itemNotFound) return std::nullopt;
    if (result.status == platform::Keychain::success && result.data) {
        try {
            return Session::decodeJSON(*result.data);
        } catch (const AuthError& e) {
            logger_.error("stored session undecodable: %{public}s", e.text());
            return std::nullopt;
        }
    }
    logger_.error("keychain read failed: %d", result.status);
    readFailed = true;
    return std::nullopt;
}

std::int32_t OrvAuth::keychainAdd(const Session& session) {
    const std::string data = session.encodeJSON();
    std::int32_t status = options_.keychain->add(keychainQuery(), data, "Orvale drive session");
    if (status == platform::Keychain::duplicateItem) status = options_.keychain->update(keychainQuery(), data);
    if (status != platform::Keychain::success) logger_.error("keychain write failed: %d", status);
    return status;
}

std::optional<OrvAuth::Session> OrvAuth::cachedLocked(bool& foundLater) {
    foundLater = false;
    if (!loaded_) {
        const auto now = options_.monotonicClock->now();
        if (!lastFailedRead_ || now - *lastFailedRead_ >= keychainRetryInterval) {
            bool failed = false;
            auto stored = loadStoredSession(failed);
            if (failed) {
                // A locked keyring or a missing secret service is not "signed out" for good: the
                // read is tried again later, and a session found then counts as a change.
                lastFailedRead_ = now;
                sawFailedRead_ = true;
            } else {
                cached_ = std::move(stored);
                loaded_ = true;
                foundLater = sawFailedRead_ && cached_.has_value();
            }
        }
    } else if (pending_ == Pending::write && cached_) {
        if (keychainAdd(*cached_) == platform::Keychain::success) pending_ = Pending::none;
    } else if (pending_ == Pending::remove) {
        const auto status = options_.keychain->remove(keychainQuery());
        if (status == platform::Keychain::success || status == platform::Keychain::itemNotFound) pending_ = Pending::none;
    }
    return cached_;
}

std::optional<OrvAuth::Session> OrvAuth::currentSession() {
    bool foundLater = false;
    std::optional<Session> copy;
    {
        std::lock_guard guard(lock_);
        copy = cachedLocked(foundLater);
    }
    if (foundLater) postChange();
    return copy;
}

std::optional<OrvAuth::Session> OrvAuth::session() { return currentSession(); }

void OrvAuth::store(const std::optional<Session>& session) {
    bool changed = false;
    bool foundLater = false;
    {
        std::lock_guard guard(lock_);
        const auto previous = cachedLocked(foundLater);
        if (session) {
            const auto status = keychainAdd(*session);
            if (status != platform::Keychain::success) throw AuthError::keychain(status);
        } else {
            const auto status = options_.keychain->remove(keychainQuery());
            if (status != platform::Keychain::success && status != platform::Keychain::itemNotFound)
                throw AuthError::keychain(status);
        }
        cached_ = session;
        loaded_ = true;
        pending_ = Pending::none;
        changed = previous.has_value() != session.has_value() || (previous && session && previous->userId != session->userId);
    }
    if (changed || foundLater) postChange();
}

void OrvAuth::storeRenewal(const Session& renewed) {
    bool changed = false;
    std::int32_t status = platform::Keychain::success;
    {
        std::lock_guard guard(lock_);
        bool foundLater = false;
        const auto previous = cachedLocked(foundLater);
        status = keychainAdd(renewed);
        // The refresh token just sent is spent: the renewed session is kept in memory even when
        // the keychain refused it, and written again at the next access.
        cached_ = renewed;
        loaded_ = true;
        pending_ = status == platform::Keychain::success ? Pending::none : Pending::write;
        changed = !previous || previous->userId != renewed.userId;
    }
    if (changed) postChange();
    if (status != platform::Keychain::success) throw AuthError::keychain(status);
}

void OrvAuth::clearSession() {
    bool changed = false;
    {
        std::lock_guard guard(lock_);
        bool foundLater = false;
        const auto previous = cachedLocked(foundLater);
        const auto status = options_.keychain->remove(keychainQuery());
        const bool removed = status == platform::Keychain::success || status == platform::Keychain::itemNotFound;
        if (!removed) logger_.error("keychain delete failed: %d", status);
        cached_.reset();
        loaded_ = true;
        pending_ = removed ? Pending::none : Pending::remove;
        changed = previous.has_value();
    }
    if (changed) postChange();
}

// ---- validity and renewal -------------------------------------------------------------------

OrvAuth::Session OrvAuth::validSession() {
    constexpr auto margin = std::chrono::seconds(60);
    auto fresh = [&](const Session& s) { return s.expiresAt - options_.wallClock->now() > margin; };
    auto current = currentSession();
    if (!current) throw AuthError::notSignedIn();
    if (fresh(*current)) return *current;

    std::lock_guard renewing(refreshLock_);
    current = currentSession();
    if (!current) throw AuthError::notSignedIn();
    if (fresh(*current)) return *current;
    Session renewed = refresh(*current);
    storeRenewal(renewed);
    return renewed;
}

std::string OrvAuth::validAccessToken() { return validSession().accessToken; }

OrvAuth::Session OrvAuth::refresh(const Session& session) {
    try {
        Json body = Json::object();
        body["refresh_token"] = session.refreshToken;
        Session renewed = tokenGrant("refresh_token", body);
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(renewed.expiresAt - options_.wallClock->now());
        logger_.info("session refreshed; expires in %ld s", static_cast<long>(left.count()));
        return renewed;
    } catch (const AuthError& e) {
        if (e.kind() == AuthError::Kind::http && e.status() >= 400 && e.status() <= 403) {
            logger_.error("refresh rejected (%ld): %{public}s \u2014 session revoked", e.status(),
                          OrvText::graphemePrefix(e.text(), 200));
            clearSession();
            throw AuthError::sessionRevoked();
        }
        throw;
    }
}
