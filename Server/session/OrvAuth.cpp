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
            return "keychain error " + std::to_string(keychainStatus) + ": " + platform::Keychain::statusText(keychainStatus);
        case Kind::decode:
            return "decode: " + text;
        case Kind::notConfigured:
            return "no usable orvale-drive.json in the drive's container (" + std::string(OrvDriveConfig::requirements) + ")";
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
        const auto expiresAt = clockTime(in.required<double>("expiresAt") + referenceDateOffset);
        if (!expiresAt) throw json::DecodeError("expiresAt", "out of range");
        session.expiresAt = *expiresAt;
        session.userId = in.required<std::string>("userId");
        session.email = in.optional<std::string>("email");
        return session;
    } catch (const json::DecodeError& e) {
        throw AuthError::decode("session item: " + (e.path().empty() ? std::string("(top level)") : e.path()) +
                                " is missing or of the wrong type");
    }
}

std::optional<platform::WallTime> OrvAuth::clockTime(double seconds) {
    // Half the clock's range each way, so that `expiresAt - now` cannot overflow either.
    constexpr double limit = static_cast<double>(
        std::chrono::duration_cast<std::chrono::seconds>(platform::WallTime::duration::max()).count() / 2);
    if (!std::isfinite(seconds) || seconds > limit || seconds < -limit) return std::nullopt;
    return platform::WallTime(
        std::chrono::duration_cast<platform::WallTime::duration>(std::chrono::duration<double>(seconds)));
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

namespace {

// `session` as it reads back from its keychain item: the expiry is kept there as seconds in a
// double, so the session this process stored compares equal to what it reads back.
OrvAuth::Session asKeychainHoldsIt(const OrvAuth::Session& session) {
    try {
        return OrvAuth::Session::decodeJSON(session.encodeJSON());
    } catch (const std::exception&) {
        return session;
    }
}

std::optional<OrvAuth::Session> asKeychainHoldsIt(const std::optional<OrvAuth::Session>& session) {
    if (!session) return std::nullopt;
    return asKeychainHoldsIt(*session);
}

bool otherUser(const std::optional<OrvAuth::Session>& a, const std::optional<OrvAuth::Session>& b) {
    return a.has_value() != b.has_value() || (a && b && a->userId != b->userId);
}

}  // namespace

std::optional<OrvAuth::Session> OrvAuth::loadStoredSession(std::optional<std::int32_t>& failedStatus) {
    failedStatus.reset();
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
    logger_.error("keychain read failed: %d (%s)", result.status, platform::Keychain::statusText(result.status));
    failedStatus = result.status == platform::Keychain::success ? platform::Keychain::failed : result.status;
    return std::nullopt;
}

bool OrvAuth::keychainStillOurs(bool& changed) {
    changed = false;
    std::optional<std::int32_t> failed;
    auto stored = loadStoredSession(failed);
    if (failed) throw AuthError::keychain(*failed);
    if (stored == lastKnownItem_) return true;
    changed = otherUser(stored, cached_);
    logger_.info("the keychain holds %{public}s than this process had: taken as it is, the renewal is dropped",
                 stored ? "another session" : "no session");
    cached_ = std::move(stored);
    lastKnownItem_ = cached_;
    loaded_ = true;
    ++generation_;
    pending_ = Pending::none;
    lastFailedChange_.reset();
    return false;
}

std::int32_t OrvAuth::keychainAdd(const Session& session) {
    const std::string data = session.encodeJSON();
    std::int32_t status = options_.keychain->add(keychainQuery(), data, "Orvale drive session");
    if (status == platform::Keychain::duplicateItem) status = options_.keychain->update(keychainQuery(), data);
    if (status != platform::Keychain::success)
        logger_.error("keychain write failed: %d (%s)", status, platform::Keychain::statusText(status));
    return status;
}

std::optional<OrvAuth::Session> OrvAuth::cachedLocked(bool& foundLater) {
    foundLater = false;
    const auto now = options_.monotonicClock->now();
    auto due = [&](const std::optional<platform::MonoTime>& lastFailure) {
        return !lastFailure || now - *lastFailure >= keychainRetryInterval;
    };
    if (!loaded_) {
        if (due(lastFailedRead_)) {
            std::optional<std::int32_t> failed;
            auto stored = loadStoredSession(failed);
            if (failed) {
                // A locked keyring or a missing secret service is not "signed out" for good: the
                // read is tried again later, and a session found then counts as a change.
                lastFailedRead_ = now;
                sawFailedRead_ = true;
            } else {
                cached_ = std::move(stored);
                lastKnownItem_ = cached_;
                loaded_ = true;
                foundLater = sawFailedRead_ && cached_.has_value();
            }
        }
    } else if (pending_ != Pending::none && due(lastFailedChange_)) {
        // A change the keychain refused is tried again at the same pace as a failed read, not at
        // every access: a locked keyring must not cost a D-Bus call and a log line per request.
        // It is the same compare-and-set as at first: another process's sign-out or sign-in made
        // meanwhile stands, and is taken instead.
        bool done = false;
        try {
            bool changed = false;
            if (!keychainStillOurs(changed)) {
                foundLater = changed;
                return cached_;
            }
            if (pending_ == Pending::write && cached_) {
                done = keychainAdd(*cached_) == platform::Keychain::success;
                if (done) lastKnownItem_ = asKeychainHoldsIt(*cached_);
            } else {
                const auto status = options_.keychain->remove(keychainQuery());
                done = status == platform::Keychain::success || status == platform::Keychain::itemNotFound;
                if (done) lastKnownItem_.reset();
                if (!done)
                    logger_.error("keychain delete failed: %d (%s)", status, platform::Keychain::statusText(status));
            }
        } catch (const AuthError&) {
            // The keychain cannot be read now: the change waits for the next try.
        }
        if (done) {
            pending_ = Pending::none;
            lastFailedChange_.reset();
        } else {
            lastFailedChange_ = now;
        }
    }
    return cached_;
}

void OrvAuth::keychainChangeFailed(Pending change) {
    pending_ = change;
    lastFailedChange_ = options_.monotonicClock->now();
}

std::optional<OrvAuth::Session> OrvAuth::currentSession() { return currentWithGeneration().first; }

std::pair<std::optional<OrvAuth::Session>, std::uint64_t> OrvAuth::currentWithGeneration() {
    bool foundLater = false;
    std::optional<Session> copy;
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(lock_);
        copy = cachedLocked(foundLater);
        generation = generation_;
    }
    if (foundLater) postChange();
    return {std::move(copy), generation};
}

std::optional<OrvAuth::Session> OrvAuth::session() { return currentSession(); }

OrvAuth::PastCache OrvAuth::readPastCache() {
    PastCache out;
    bool foundLater = false;
    bool changed = false;
    std::lock_guard guard(lock_);
    const bool wasLoaded = loaded_;
    out.session = cachedLocked(foundLater);
    const auto now = options_.monotonicClock->now();
    const bool readDue = !lastFailedRead_ || now - *lastFailedRead_ >= keychainRetryInterval;
    // A first load has just read the keychain; a change of ours that the keychain refused
    // is newer than what the keychain holds.
    if (wasLoaded && loaded_ && pending_ == Pending::none && readDue) {
        std::optional<std::int32_t> failed;
        auto stored = loadStoredSession(failed);
        if (failed) {
            lastFailedRead_ = now;
        } else if (stored != cached_ && !(stored && cached_ && *stored == asKeychainHoldsIt(*cached_))) {
            changed = stored.has_value() != cached_.has_value() || (stored && cached_ && stored->userId != cached_->userId);
            logger_.info("the keychain holds %{public}s than this process had: taken as it is",
                         stored ? (cached_ ? "another session" : "a session") : "no session");
            cached_ = std::move(stored);
            lastKnownItem_ = cached_;
            ++generation_;
            out.session = cached_;
        }
    }
    out.post = changed || foundLater;
    out.generation = generation_;
    return out;
}

namespace {

// The keychain read a request scope shares on its thread.
struct RequestRead {
    bool active = false;
    const OrvAuth* auth = nullptr;  // whose read is kept; none before the first
    std::uint64_t generation = 0;
};

thread_local RequestRead requestRead;

}  // namespace

OrvAuth::RequestScope::RequestScope() : outermost_(!requestRead.active) {
    if (outermost_) requestRead = RequestRead{true, nullptr, 0};
}

OrvAuth::RequestScope::~RequestScope() {
    if (outermost_) requestRead = RequestRead{};
}

void OrvAuth::RequestScope::sentToService() { readAfresh(); }

void OrvAuth::RequestScope::readAfresh() { requestRead.auth = nullptr; }

std::optional<std::optional<OrvAuth::Session>> OrvAuth::fromRequestRead() {
    if (!requestRead.active || requestRead.auth != this) return std::nullopt;
    std::lock_guard guard(lock_);
    // A store, a sign-out or a change another read found since: the scope reads again.
    if (!loaded_ || generation_ != requestRead.generation) return std::nullopt;
    return cached_;
}

std::optional<OrvAuth::Session> OrvAuth::sessionAsStored() {
    if (auto kept = fromRequestRead()) return std::move(*kept);
    auto keep = [this](std::uint64_t generation) {
        if (requestRead.active) {
            requestRead.auth = this;
            requestRead.generation = generation;
        }
    };
    std::unique_lock flight(readLock_);
    // The first read to begin after this call's arrival answers it: a read already out may have
    // looked before a change made just now.
    const std::uint64_t wanted = reads_.started + 1;
    ++reads_.waiting;
    readDone_.wait(flight, [&] { return reads_.finished >= wanted || reads_.started == reads_.finished; });
    --reads_.waiting;
    if (reads_.finished >= wanted) {
        auto out = lastRead_;
        const auto generation = lastReadGeneration_;
        flight.unlock();
        keep(generation);
        return out;
    }
    ++reads_.started;
    lastReadStart_ = options_.monotonicClock->now();
    flight.unlock();

    PastCache read;
    struct Finish {
        OrvAuth& auth;
        PastCache& read;
        bool done = false;
        ~Finish() {
            {
                std::lock_guard flight(auth.readLock_);
                if (done) {
                    ++auth.reads_.finished;
                    auth.lastRead_ = read.session;
                    auth.lastReadGeneration_ = read.generation;
                } else {
                    --auth.reads_.started;  // it threw: a caller waiting for it reads in its place
                }
            }
            auth.readDone_.notify_all();
        }
    };
    {
        Finish finish{*this, read};
        read = readPastCache();
        finish.done = true;
    }
    // Posted once the callers sharing the read have their answer: an observer may read again.
    if (read.post) postChange();
    keep(read.generation);
    return read.session;
}

std::optional<OrvAuth::Session> OrvAuth::sessionAsStoredWithin(platform::Duration interval) {
    bool recent = false;
    {
        std::lock_guard flight(readLock_);
        recent = lastReadStart_ && options_.monotonicClock->now() - *lastReadStart_ < interval;
    }
    return recent ? currentSession() : sessionAsStored();
}

OrvAuth::SharedReads OrvAuth::sharedReads() const {
    std::lock_guard flight(readLock_);
    return reads_;
}

std::optional<OrvAuth::Session> OrvAuth::storedSession() {
    platform::Keychain::ReadResult result;
    {
        std::lock_guard guard(lock_);
        result = options_.keychain->read(keychainQuery());
    }
    if (result.status == platform::Keychain::itemNotFound) return std::nullopt;
    if (result.status != platform::Keychain::success) throw AuthError::keychain(result.status);
    if (!result.data) throw AuthError::keychain(platform::Keychain::failed);
    return Session::decodeJSON(*result.data);
}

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
        lastKnownItem_ = asKeychainHoldsIt(session);
        loaded_ = true;
        pending_ = Pending::none;
        lastFailedChange_.reset();
        ++generation_;
        changed = otherUser(previous, session);
    }
    if (changed || foundLater) postChange();
}

bool OrvAuth::storeRenewal(const Session& renewed, std::uint64_t generation) {
    bool changed = false;
    bool kept = true;
    std::int32_t status = platform::Keychain::success;
    {
        std::lock_guard guard(lock_);
        bool foundLater = false;
        const auto previous = cachedLocked(foundLater);
        if (generation != generation_) {
            // Signed out, or signed in again, while the grant was out: that decision stands.
            kept = false;
            changed = foundLater;
        } else {
            // A compare-and-set: the keychain is read again just before the write, and the renewal
            // is written only over the session it renewed. Another process's sign-out or sign-in
            // made while the grant was out stands and is taken instead.
            bool ours = true;
            try {
                ours = keychainStillOurs(changed);
            } catch (const AuthError& unreadable) {
                status = unreadable.keychainStatus();
            }
            if (!ours) {
                kept = false;
            } else {
                if (status == platform::Keychain::success) status = keychainAdd(renewed);
                // The refresh token just sent is spent: the renewed session is kept in memory even
                // when the keychain refused it (or could not be read), and written later by the
                // same compare-and-set.
                cached_ = renewed;
                loaded_ = true;
                if (status == platform::Keychain::success) {
                    lastKnownItem_ = asKeychainHoldsIt(renewed);
                    pending_ = Pending::none;
                    lastFailedChange_.reset();
                } else {
                    keychainChangeFailed(Pending::write);
                }
                changed = foundLater || otherUser(previous, renewed);
            }
        }
    }
    if (changed) postChange();
    if (!kept) {
        logger_.info("session renewed after a sign-in or sign-out; the renewal is dropped");
        return false;
    }
    if (status != platform::Keychain::success) throw AuthError::keychain(status);
    return true;
}

void OrvAuth::clearSession(std::uint64_t generation, bool onlyIfOurs) {
    bool changed = false;
    {
        std::lock_guard guard(lock_);
        bool foundLater = false;
        const auto previous = cachedLocked(foundLater);
        if (generation != generation_) return;  // a newer sign-in or sign-out stands
        bool ours = true;
        bool readable = true;
        if (onlyIfOurs) {
            try {
                ours = keychainStillOurs(changed);
            } catch (const AuthError&) {
                readable = false;
            }
        }
        if (!ours) {
            changed = changed || foundLater;
        } else {
            const auto status = readable ? options_.keychain->remove(keychainQuery()) : platform::Keychain::failed;
            const bool removed = status == platform::Keychain::success || status == platform::Keychain::itemNotFound;
            cached_.reset();
            loaded_ = true;
            ++generation_;
            if (removed) {
                lastKnownItem_.reset();
                pending_ = Pending::none;
                lastFailedChange_.reset();
            } else {
                if (readable)
                    logger_.error("keychain delete failed: %d (%s)", status, platform::Keychain::statusText(status));
                keychainChangeFailed(Pending::remove);
            }
            changed = previous.has_value();
        }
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
    // A renewal stores its answer in the keychain: read past the cache first, so a sign-out or
    // another sign-in made by another process is not undone (one keychain read per renewal).
    sessionAsStored();
    for (;;) {
        auto [now, generation] = currentWithGeneration();
        if (!now) throw AuthError::notSignedIn();
        if (fresh(*now)) return *now;
        Session renewed = renew(*now, generation);
        if (storeRenewal(renewed, generation)) return renewed;
        // Another sign-in or a sign-out came in while the grant was out: answer for that one.
    }
}

std::string OrvAuth::validAccessToken() { return validSession().accessToken; }

OrvAuth::Session OrvAuth::renewAfterUnauthorized(const std::string& rejectedToken) {
    std::lock_guard renewing(refreshLock_);
    sessionAsStored();  // as in validSession: a change made by another process first
    auto [current, generation] = currentWithGeneration();
    if (!current) throw AuthError::notSignedIn();
    if (current->accessToken != rejectedToken) return *current;  // renewed by another caller meanwhile
    Session renewed = renew(*current, generation);
    if (storeRenewal(renewed, generation)) return renewed;
    current = currentSession();
    if (!current) throw AuthError::notSignedIn();
    return *current;
}

OrvAuth::Session OrvAuth::refresh(const Session& session) {
    // A refusal clears the session only while the one renewed is still the current one.
    std::uint64_t generation = 0;
    bool current = false;
    {
        std::lock_guard guard(lock_);
        bool foundLater = false;
        const auto cached = cachedLocked(foundLater);
        current = cached && *cached == session;
        generation = generation_;
    }
    return renew(session, current ? std::optional(generation) : std::nullopt);
}

OrvAuth::Session OrvAuth::renew(const Session& session, std::optional<std::uint64_t> generation) {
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
            if (generation) clearSession(*generation, true);
            throw AuthError::sessionRevoked();
        }
        throw;
    }
}
