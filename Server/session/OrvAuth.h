// The process's client of the service as the signed-in user: the session kept in the keychain
// and renewed, the sign-in grants (password, browser with PKCE, passkey) and sign-out, the REST
// reads made with the user's bearer token, and the app API calls for documents, uploads and
// recent file activity.
//
// Every call blocks its thread until the answer or the time-out; callers run them on background
// queues. The configuration file is read anew by every call that needs it.
//
// Locks: `refreshLock_` before `lock_`, never the reverse. `lock_` guards the cached session and
// the keychain state below and is held only for memory work and keychain calls, never across a
// network request. `refreshLock_` is held by whoever renews the session, across the grant and the
// store, so a burst of callers holding a stale session causes one grant.
// `readLock_` guards only the bookkeeping of the keychain reads that sessionAsStored callers share
// and is never held while another lock is taken or the keychain is read.
//
// Secrets (tokens, passwords, verifiers, codes, keychain bytes) never reach a log line or an
// error text; e-mail addresses are logged as private values only.
#pragma once

#include "Server/session/OrvDriveConfig.h"
#include "Server/session/OrvPasskey.h"
#include "platform/Clock.h"

#include <nlohmann/json_fwd.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {
class HttpClient;
class Keychain;
class Logger;
class NotificationCenter;
class Sleeper;
struct HttpRequest;
struct HttpResponse;
}  // namespace platform

struct OrvTrashRows;
struct OrvDocumentRead;
struct OrvDocumentEditBase;
struct OrvDocumentSaveReceipt;
struct OrvDocumentSaveRequest;
struct OrvRecentFileActivity;

class OrvAuth {
public:
    // The drive engine on Linux, as the service sees it.
    static constexpr std::string_view userAgent = "orvale-drive/0.2 (Linux; drive engine)";
    static constexpr std::string_view callbackScheme = "orvaledrive";
    static constexpr std::string_view callbackURL = "orvaledrive://auth/callback";
    static constexpr std::string_view sessionDidChange = "io.orvale.drive.sessionDidChange";
    static constexpr std::string_view keychainService = "io.orvale.drive";
    static constexpr std::string_view keychainAccount = "supabase-session";
    // How long after a failed keychain read (a locked keyring, no secret service) the next
    // access reads the keychain again.
    static constexpr std::chrono::seconds keychainRetryInterval{30};

    struct Session {
        std::string accessToken;
        std::string refreshToken;
        platform::WallTime expiresAt;
        std::string userId;
        std::optional<std::string> email;

        friend bool operator==(const Session&, const Session&) = default;

        // The keychain item's data: {"accessToken", "refreshToken", "expiresAt" (seconds since
        // 2001-01-01T00:00:00Z), "userId", "email" (left out when absent)}.
        std::string encodeJSON() const;
        // Throws AuthError::decode naming the key path that failed, never the item's text.
        static Session decodeJSON(std::string_view data);
    };

    class AuthError : public std::exception {
    public:
        enum class Kind { http, transport, keychain, decode, notConfigured, notSignedIn, sessionRevoked };

        static AuthError http(long status, std::string body);
        static AuthError transport(std::string description);
        static AuthError keychain(std::int32_t status);
        static AuthError decode(std::string message);
        static AuthError notConfigured();
        static AuthError notSignedIn();
        static AuthError sessionRevoked();

        Kind kind() const noexcept { return kind_; }
        long status() const noexcept { return status_; }                 // http
        std::int32_t keychainStatus() const noexcept { return keychainStatus_; }  // keychain
        const std::string& text() const noexcept { return text_; }     // http body, transport, decode
        // "HTTP 401: …", "transport: …", "keychain error -25308: the keyring is locked", "decode: …",
        // and the fixed texts.
        const std::string& description() const noexcept { return description_; }
        const char* what() const noexcept override { return description_.c_str(); }

        friend bool operator==(const AuthError& a, const AuthError& b) {
            return a.kind_ == b.kind_ && a.status_ == b.status_ && a.keychainStatus_ == b.keychainStatus_ && a.text_ == b.text_;
        }

    private:
        AuthError(Kind kind, long status, std::int32_t keychainStatus, std::string text);
        Kind kind_;
        long status_ = 0;
        std::int32_t keychainStatus_ = 0;
        std::string text_;
        std::string description_;
    };

    // Thrown by bearerGET when its send guard refuses a send.
    struct SendRefused : std::exception {
        const char* what() const noexcept override { return "send refused by the caller"; }
    };

    struct PKCE {
        std::string verifier;   // 64 base64url characters from 48 random bytes
        std::string challenge;  // base64url SHA-256 of the verifier, 43 characters
    };

    struct Space {
        std::string id;
        std::string name;
        std::optional<double> archivedAt;
        std::optional<double> updatedAt;
        friend bool operator==(const Space&, const Space&) = default;
    };

    // Asked before every send of bearerGET (resends included); false refuses the send.
    using SendGuard = std::function<bool()>;

    struct Options {
        // The application-group container holding "orvale-drive.json"; none: not configured.
        std::optional<std::filesystem::path> container;
        std::shared_ptr<platform::Keychain> keychain;
        std::shared_ptr<platform::HttpClient> http;
        std::shared_ptr<platform::WallClock> wallClock;            // expiries
        std::shared_ptr<platform::MonotonicClock> monotonicClock;  // keychain retry pacing
        std::shared_ptr<platform::Sleeper> sleeper;                // busy waits
        platform::NotificationCenter* notificationCenter = nullptr;  // the shared one when none
    };

    // The process's container, keychain, HTTP client (auth profile), clocks and sleeper.
    static Options systemOptions();
    // The process's one instance, made on first use.
    static OrvAuth& shared();

    explicit OrvAuth(Options options);
    ~OrvAuth();
    OrvAuth(const OrvAuth&) = delete;
    OrvAuth& operator=(const OrvAuth&) = delete;

    // ---- configuration ---------------------------------------------------------------------
    std::optional<OrvDriveConfig> config() const;
    bool isConfigured() const;

    // ---- session ---------------------------------------------------------------------------
    // The cached session, read from the keychain on first use. Never renews, never throws.
    std::optional<Session> session();
    // The session in the keychain as it is now, read past the cache: none when there is no item.
    // Throws AuthError::keychain when the keychain cannot be read (no secret service, a locked
    // keyring), AuthError::decode when the item is not a session. Changes nothing.
    std::optional<Session> storedSession();
    // The session as the keychain holds it now, taken into the cache: a sign-out or a sign-in
    // made by another process (the item removed, or holding another session) replaces what this
    // process cached, advances the generation (a renewal still out is dropped) and posts
    // sessionDidChange when the signed-in user changed. While a keychain change of this process
    // waits for its retry the cache stands; so it does when the keychain cannot be read, which is
    // then not read again for keychainRetryInterval. Never throws.
    //
    // Callers share reads: one that arrives while a read is out waits for the next read to begin
    // after its arrival, and every caller that arrived during one read shares the next, so a
    // change made elsewhere before a call begins is seen by that call. Inside a RequestScope the
    // thread's later calls answer from the scope's read.
    std::optional<Session> sessionAsStored();
    // sessionAsStored, unless a read of this process began within `interval`: then the session as
    // that read (or a change of this process since) left it, with no keychain read. A timer asks
    // it to notice a change made elsewhere at one read per interval however many ask.
    std::optional<Session> sessionAsStoredWithin(platform::Duration interval);

    // One keychain read for the steps of one request on this thread: while a scope lives, the
    // thread's sessionAsStored calls answer from the first one's read, as long as no store,
    // sign-out or change found elsewhere came in between, and until the thread sends a document
    // export, a document save or an upload route to the service (sentToService): a check after a
    // send reads again, so a change made while it was out is still seen. A scope inside another
    // one adds nothing. Only sessionAsStored is shared; nothing else is kept.
    class RequestScope {
    public:
        RequestScope();
        ~RequestScope();
        RequestScope(const RequestScope&) = delete;
        RequestScope& operator=(const RequestScope&) = delete;
        // The next sessionAsStored in this thread's scope reads the keychain again.
        static void sentToService();
        // The same for a check that must see a change made since the scope's read, such as a
        // report's closing check of who is signed in.
        static void readAfresh();

    private:
        bool outermost_;
    };
    // Keychain reads of sessionAsStored begun and finished, and callers waiting to share one.
    struct SharedReads {
        std::uint64_t started = 0;
        std::uint64_t finished = 0;
        std::size_t waiting = 0;
    };
    SharedReads sharedReads() const;
    // A session with more than 60 s left, renewed first when needed (the keychain read past the
    // cache before a renewal, as sessionAsStored does).
    Session validSession();
    std::string validAccessToken();
    // Records the session (or removes it) in the keychain and the cache; posts sessionDidChange
    // when the signed-in user changed. Throws AuthError::keychain when the keychain refuses.
    void store(const std::optional<Session>& session);
    // Renews with the refresh_token grant; stores nothing on success. A refusal (400 to 403)
    // clears the session, when it is still the current one, and throws sessionRevoked.
    Session refresh(const Session& session);
    // The renewal after the service refused `rejectedToken` (a 401 to a request or to the sync
    // socket's upgrade): one grant however many callers saw the refusal; a caller whose token was
    // already replaced gets the current session without a grant. Throws notSignedIn, the grant's
    // failure, or sessionRevoked when the service refused the renewal (the session is then cleared).
    Session renewAfterUnauthorized(const std::string& rejectedToken);

    // ---- auth requests and sign-in ---------------------------------------------------------
    // Sends one request; any HTTP answer is returned. Throws AuthError::transport when none came.
    platform::HttpResponse send(const platform::HttpRequest& request) const;
    // POST of a JSON object to the auth API (configuration base + path). Throws notConfigured,
    // transport, or http with the service's message.
    nlohmann::json postAuthJSON(std::string_view path, const nlohmann::json& body,
                                const std::optional<std::string>& apiVersion = std::nullopt) const;
    static Session parseTokenResponse(const nlohmann::json& reply, platform::WallTime arrival);
    Session tokenGrant(std::string_view grant, const nlohmann::json& body) const;

    Session signIn(std::string_view email, std::string_view password);
    static PKCE makePKCE();
    std::string authorizeURL(std::string_view provider, const PKCE& pkce) const;
    Session exchange(std::string_view callback, const PKCE& pkce);
    // Ends the session here and tells the service; never throws.
    void signOut();

    // ---- passkeys --------------------------------------------------------------------------
    OrvPasskey::Challenge passkeyChallenge() const;
    // Throws AuthError or OrvPasskey::ClientDataRefusal.
    Session signIn(const OrvPasskey::Challenge& passkey, const OrvPasskey::Assertion& assertion);

    // ---- REST reads ------------------------------------------------------------------------
    // `cancelled`, asked before each send and while the answer is awaited, ends a read as a
    // transport failure once it answers true (the reader's owner is stopping).
    platform::HttpResponse bearerGET(const std::string& url, const std::optional<std::string>& apikey = std::nullopt,
                                     const std::optional<std::string>& pinnedToken = std::nullopt,
                                     const SendGuard& beforeSend = nullptr,
                                     const std::function<bool()>& cancelled = nullptr);
    std::vector<Space> listSpaces();
    OrvTrashRows trashedRows(std::string_view spaceId, const Session& as,
                             const std::function<bool()>& cancelled = nullptr);
    OrvTrashRows trashedRow(std::string_view spaceId, std::string_view rowId, bool folder, const Session& as,
                            const std::function<bool()>& cancelled = nullptr);
    std::set<std::string> writableProjects(const std::vector<std::string>& ids,
                                           const std::function<bool()>& cancelled = nullptr);
    bool documentMembershipRole(std::string_view spaceId, std::string_view accountId,
                                const std::function<bool()>& cancelled = nullptr);

    static Space parseSpaceRow(const nlohmann::json& row);
    static OrvTrashRows parseTrashRows(const nlohmann::json& files, const nlohmann::json& folders);
    static std::set<std::string> parseProjectLevels(std::string_view body, const std::set<std::string>& asked);
    static bool parseMembership(std::string_view body);

    // ---- app API ---------------------------------------------------------------------------
    // A GET of the app origin + path as `accountId`, with a valid session's bearer token.
    platform::HttpRequest appRequest(std::string_view path, std::string_view accountId);
    OrvDocumentRead readDocument(std::string_view docId, std::string_view accountId,
                                 const std::function<bool()>& cancelled = nullptr);
    // `cancelled`, asked while the request waits, ends it as a transport failure when it answers
    // true (its owner is stopping). Answered 401 (the service no longer takes the token), each is
    // sent once more after the single-flight renewal, while the session is still `accountId`'s.
    OrvDocumentEditBase exportEditBase(std::string_view docId, std::string_view spaceId, std::string_view accountId,
                                       std::function<bool()> cancelled = {});
    OrvDocumentSaveReceipt sendExternalSave(const OrvDocumentSaveRequest& request, std::function<bool()> cancelled = {});
    // How a multipart route answered 401 is taken: as its answer, or sent once more after the
    // single-flight renewal while the session is still the account's (the service refused the
    // token before it looked at the request, so the second is no repeat).
    enum class OnUnauthorized { answer, renewOnce };
    // One multipart upload route, "POST" (or "DELETE" on "complete"); the answer whatever its
    // status. Throws AuthError or OrvMultipartError. `cancelled`, asked while the request waits,
    // ends it as a transport failure when it answers true (the engine is stopping).
    platform::HttpResponse sendMultipart(std::string_view routeKey, std::string_view method, std::string body,
                                         std::string_view accountId, std::function<bool()> cancelled = {},
                                         OnUnauthorized unauthorized = OnUnauthorized::answer);
    static const std::map<std::string, std::string, std::less<>>& multipartRoutePath();
    std::vector<OrvRecentFileActivity> recentFileActivity(std::string_view spaceId, std::string_view accountId, int limit);

    // The usable app origin of a configuration ("https", a host, nothing else), without a
    // trailing "/"; none when it is not usable.
    static std::optional<std::string> usableAppOrigin(std::string_view appOrigin);

private:
    enum class Pending { none, write, remove };
    // Copies the cached session, reading the keychain first when it has not been read (or a
    // failed read is due for a retry) and retrying a pending keychain write or delete. Caller
    // holds lock_. Both keychain retries are paced by keychainRetryInterval. Sets `foundLater`
    // when a read found a session after an earlier failed read, or when a retried change found
    // another process's sign-in or sign-out instead and took it (the signed-in user changed).
    std::optional<Session> cachedLocked(bool& foundLater);
    std::optional<Session> currentSession();
    // The current session and its generation, read together under lock_.
    std::pair<std::optional<Session>, std::uint64_t> currentWithGeneration();
    // The keychain's session; on a failed read none, with the keychain's status in `failedStatus`.
    std::optional<Session> loadStoredSession(std::optional<std::int32_t>& failedStatus);
    std::int32_t keychainAdd(const Session& session);
    // The grant of a renewal of `session`, begun while `generation` was current: a refusal clears
    // the session only when it is still that generation's (never without one).
    Session renew(const Session& session, std::optional<std::uint64_t> generation);
    // Stores a renewal begun in `generation`; false (nothing stored) when a sign-in or sign-out
    // came in between, here or in another process (see keychainStillOurs).
    bool storeRenewal(const Session& renewed, std::uint64_t generation);
    // Clears the session when `generation` is still current. `onlyIfOurs`: a renewal's refusal
    // removes the keychain's item only while it is still the session refused (keychainStillOurs).
    void clearSession(std::uint64_t generation, bool onlyIfOurs);
    // The compare half of a renewal's compare-and-set, under lock_: reads the keychain just before
    // a renewal (or its paced retry) writes or removes the item. True when it still holds what this
    // process last read there or wrote (`lastKnownItem_`). False when another process signed out or
    // signed in meanwhile: that session is taken as it stands (the cache, a new generation, no
    // pending change, `changed` when the signed-in user changed) and the renewal is dropped. A
    // keychain that cannot be read throws AuthError::keychain with its status.
    bool keychainStillOurs(bool& changed);
    // Caller holds lock_: remembers a failed keychain change for a paced retry.
    void keychainChangeFailed(Pending change);
    void postChange();
    std::string authBase(const OrvDriveConfig& config, std::string_view path) const;
    nlohmann::json trashQuery(const OrvDriveConfig& config, std::string_view table, std::string_view select,
                              std::string_view spaceId,
                              const std::vector<std::pair<std::string, std::string>>& extraItems, int limit,
                              const Session& as, const std::function<bool()>& cancelled);
    Session signedInWith(const Session& session, std::string_view how);
    platform::HttpResponse sendApp(const platform::HttpRequest& request) const;
    // sendApp, and once more with the renewed token after a 401 (the service refused the token
    // before it looked at the request, so the request is no repeat).
    platform::HttpResponse sendAppRenewingOnce(platform::HttpRequest request, std::string_view accountId);
    void requireSameUserAfter(std::string_view accountId, bool foldCase);

    Options options_;
    platform::Logger& logger_;

    std::mutex refreshLock_;  // held across a renewal; taken before lock_
    std::mutex lock_;         // guards the members below
    std::optional<Session> cached_;
    bool loaded_ = false;
    std::optional<platform::MonoTime> lastFailedRead_;  // when the last keychain read failed
    bool sawFailedRead_ = false;                        // a read failed before the first success
    // The read behind sessionAsStored, under lock_: the session as it then stands, whether the
    // signed-in user changed (to be posted), and the generation after it.
    struct PastCache {
        std::optional<Session> session;
        bool post = false;
        std::uint64_t generation = 0;
    };
    PastCache readPastCache();
    // The session as this thread's request scope read it, while its generation is current.
    std::optional<std::optional<Session>> fromRequestRead();

    // The reads of sessionAsStored in flight, shared by callers (see there). Never held with lock_.
    mutable std::mutex readLock_;
    std::condition_variable readDone_;
    SharedReads reads_;
    std::optional<Session> lastRead_;            // what the last finished read answered
    std::uint64_t lastReadGeneration_ = 0;       // and the generation after it
    std::optional<platform::MonoTime> lastReadStart_;

    // A time `seconds` after 1970 on the wall clock; none for a value the clock cannot hold with
    // room for differences to any other time it holds (beyond about 146 years either way).
    static std::optional<platform::WallTime> clockTime(double seconds);

    Pending pending_ = Pending::none;  // a keychain change that failed and is retried
    // What this process last read from the keychain's item or wrote to it, as the item holds it
    // (none: no item); only meaningful once `loaded_`. A renewal writes only over this.
    std::optional<Session> lastKnownItem_;
    std::optional<platform::MonoTime> lastFailedChange_;  // when the pending change last failed
    // Advanced by every store and sign-out: a renewal stores or clears only while the generation
    // it began in is current, so it never undoes a sign-out or replaces another sign-in.
    std::uint64_t generation_ = 0;
};
