// What the sync feed asks of the signed-in session: the stored session, a valid one, bearer reads
// of the service's app API and the reads it passes through. The session client answers it in the
// engine; tests of the feed's state machine script it.
#pragma once

#include "Server/contract/OrvDocumentRead.h"
#include "Server/contract/OrvRows.h"

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class OrvFeedAuth {
public:
    struct Session {
        std::string accessToken;
        std::string userId;
        friend bool operator==(const Session&, const Session&) = default;
    };

    // A failure of the session client, by the cases the feed tells apart.
    class Error : public std::exception {
    public:
        enum class Kind { http, transport, keychain, decode, notConfigured, notSignedIn, sessionRevoked };
        Error(Kind kind, std::string description, int status = 0, std::string body = {})
            : kind(kind), status(status), body(std::move(body)), description(std::move(description)) {}
        const char* what() const noexcept override { return description.c_str(); }
        // notConfigured, notSignedIn or sessionRevoked: no usable sign-in at all.
        bool isSignedOut() const noexcept {
            return kind == Kind::notConfigured || kind == Kind::notSignedIn || kind == Kind::sessionRevoked;
        }

        Kind kind;
        int status;         // http only
        std::string body;   // http only
        std::string description;
    };

    // The send guard of a bearer read answered no: nothing was sent.
    struct SendRefused : std::exception {
        const char* what() const noexcept override { return "send refused"; }
    };

    struct Response {
        int status = 0;
        std::string body;
    };

    virtual ~OrvFeedAuth() = default;

    // The stored session as last known; never refreshes.
    virtual std::optional<Session> session() = 0;
    // The session as the keychain holds it now, read past what this process knows: a sign-out or
    // another user's sign-in made by another process is taken (and announced as a session
    // change). A keychain read each time: the feed asks it once per connect, never per frame; an
    // open socket asks sessionAsStoredWithin on a timer.
    virtual std::optional<Session> sessionAsStored() { return session(); }
    // sessionAsStored, unless the process read the keychain within `interval`: then the session as
    // that read left it. An open feed asks it on a timer; one read serves every feed.
    virtual std::optional<Session> sessionAsStoredWithin(std::chrono::steady_clock::duration) {
        return sessionAsStored();
    }
    // A session valid for more than 60 s, refreshed when needed. Throws Error.
    virtual Session validSession() = 0;
    // The renewal after the service refused `rejectedToken` (the sync socket's upgrade answered
    // 401): one grant however many callers saw the refusal; a caller whose token was already
    // replaced gets the current session without a grant. Throws Error: sessionRevoked when the
    // service refused the renewal, which signs the user out.
    virtual Session renewAfterUnauthorized(const std::string& rejectedToken) = 0;
    // Every read below ends once `cancelled` answers true (its owner stopped), as a transport
    // failure; an empty test never ends one.
    //
    // GET with the bearer token (the pinned one, else the valid session's). Answers a 2xx
    // response; throws Error (http with the final status) or SendRefused.
    virtual Response bearerGET(const std::string& url, const std::optional<std::string>& pinnedToken,
                               const std::function<bool()>& beforeSend, const std::function<bool()>& cancelled) = 0;
    // A GET of the service's REST table "/rest/v1/" + `table` with `query` (names and values,
    // encoded by the call) as `as`: the publishable key, `as`'s token pinned (a 401 is not
    // renewed). Answers the body of a 2xx answer; throws Error.
    virtual std::string restGET(const std::string& table, const std::vector<std::pair<std::string, std::string>>& query,
                                const Session& as, const std::function<bool()>& cancelled) = 0;
    virtual OrvTrashRows trashedRows(const std::string& spaceId, const Session& as,
                                     const std::function<bool()>& cancelled) = 0;
    virtual OrvTrashRows trashedRow(const std::string& spaceId, const std::string& rowId, bool folder,
                                    const Session& as, const std::function<bool()>& cancelled) = 0;
    virtual OrvDocumentRead readDocument(const std::string& documentId, const std::string& accountUserId,
                                         const std::function<bool()>& cancelled) = 0;
    virtual bool documentMembershipRole(const std::string& spaceId, const std::string& userId,
                                        const std::function<bool()>& cancelled) = 0;
};
