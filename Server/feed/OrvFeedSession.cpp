/*
 * Connects the sync feed to the session client and to HTTP. Calls that can fail with the session
 * client's own exceptions run inside one wrapper, which rethrows them as the feed's error types,
 * so the feed handles a single family of errors. Sessions cross the boundary as an access token
 * and a user id. Document reads first confirm that the stored account is still the one asked for.
 * The functions at the end wrap an HTTP client for signed reads and assemble the feed's
 * environment from the session adapter, the drive configuration and new sockets.
 */
#include "Server/feed/OrvFeedSession.h"

#include "Server/contract/OrvDocumentRead.h"
#include "Server/contract/OrvRows.h"
#include "Server/documents/OrvDocumentEditTransport.h"
#include "Server/feed/BeastSyncSockets.h"
#include "Server/session/OrvAuth.h"
#include "platform/AsciiText.h"
#include "platform/HttpClient.h"

#include <stdexcept>

// The service sees one client: the feed's requests name it as the session client's do.
static_assert(std::string_view(OrvSyncFeed::userAgent) == OrvAuth::userAgent);

namespace {

// Maps case to case by name, so the two enums may order their values differently. A case added to
// the session client's enum needs a line here, or the feed will see it as a transport failure.
OrvFeedAuth::Error::Kind kindOf(OrvAuth::AuthError::Kind kind) {
    using In = OrvAuth::AuthError::Kind;
    using Out = OrvFeedAuth::Error::Kind;
    switch (kind) {
        case In::http: return Out::http;
        case In::transport: return Out::transport;
        case In::keychain: return Out::keychain;
        case In::decode: return Out::decode;
        case In::notConfigured: return Out::notConfigured;
        case In::notSignedIn: return Out::notSignedIn;
        case In::sessionRevoked: return Out::sessionRevoked;
    }
    // Reached only for a value that matches none of the cases above; it also gives the function a
    // return on every path.
    return Out::transport;
}

// Runs a call of the session client, its errors translated for the feed.
template <class F>
auto translated(F&& call) -> decltype(call()) {
    // Exceptions other than the two caught here pass through unchanged. The result is returned by
    // the type the callable declares, so a lambda with a deduced return type hands back a value,
    // not a reference into its locals.
    try {
        return call();
    } catch (const OrvAuth::AuthError& error) {
        // Status and body are taken only for an http error. For example, an http failure with
        // status 404 keeps 404 and its text, while a transport failure carries 0 and an empty
        // body.
        const bool http = error.kind() == OrvAuth::AuthError::Kind::http;
        throw OrvFeedAuth::Error(kindOf(error.kind()), error.description(), http ? static_cast<int>(error.status()) : 0,
                                 http ? error.text() : std::string());
    } catch (const OrvAuth::SendRefused&) {
        throw OrvFeedAuth::SendRefused();
    }
}

// The session client's session for a call made "as" the feed's account.
OrvAuth::Session asSession(const OrvFeedAuth::Session& as) {
    // Only the token and the user id are known here; the other members, if used by a call, hold
    // whatever a default-constructed session gives them.
    OrvAuth::Session session;
    session.accessToken = as.accessToken;
    session.userId = as.userId;
    return session;
}

// Document editing's view of the session client, its failures translated like the feed's.
class DocumentEditSession final : public OrvDocumentEditTransport::Session {
public:
    explicit DocumentEditSession(std::shared_ptr<OrvAuth> auth) : auth_(std::move(auth)) {}

    // Read past the cache at every call: a sign-out or another sign-in made by another process
    // ends the export or save as not signed in instead of sending it with the old token.
    std::optional<std::string> storedUserId() override {
        auto session = auth_->sessionAsStored();
        if (!session) return std::nullopt;
        return session->userId;
    }
    [[noreturn]] void failNotSignedIn() override {
        // Built directly as the feed's error because this call does not run inside translated();
        // the description is borrowed from the session client so both report the same text.
        throw OrvFeedAuth::Error(OrvFeedAuth::Error::Kind::notSignedIn, OrvAuth::AuthError::notSignedIn().description());
    }
    OrvDocumentEditBase exportEditBase(const std::string& documentId, const std::string& space,
                                       const std::string& account, const std::function<bool()>& cancelled) override {
        return translated([&] { return auth_->exportEditBase(documentId, space, account, cancelled); });
    }
    OrvDocumentSaveReceipt sendExternalSave(const OrvDocumentSaveRequest& request,
                                            const std::function<bool()>& cancelled) override {
        return translated([&] { return auth_->sendExternalSave(request, cancelled); });
    }

private:
    // Shared ownership keeps the session client alive for as long as an edit transport holds this
    // object.
    std::shared_ptr<OrvAuth> auth_;
};

}  // namespace

std::shared_ptr<OrvDocumentEditTransport::Session> OrvSessionFeedAuth::documentEditSession() const {
    return std::make_shared<DocumentEditSession>(auth_);
}

OrvSessionFeedAuth::OrvSessionFeedAuth(std::shared_ptr<OrvAuth> auth) : auth_(std::move(auth)) {}

std::shared_ptr<OrvSessionFeedAuth> OrvSessionFeedAuth::shared() {
    // The deleter does nothing because the session client is a process-wide object that this
    // pointer must not destroy. The static is initialised once, even when several threads make the
    // first call together.
    static auto instance = std::make_shared<OrvSessionFeedAuth>(std::shared_ptr<OrvAuth>(&OrvAuth::shared(), [](OrvAuth*) {}));
    return instance;
}

std::optional<OrvFeedAuth::Session> OrvSessionFeedAuth::session() {
    auto session = auth_->session();
    if (!session) return std::nullopt;
    return Session{session->accessToken, session->userId};
}

std::optional<OrvFeedAuth::Session> OrvSessionFeedAuth::sessionAsStored() {
    auto session = auth_->sessionAsStored();
    if (!session) return std::nullopt;
    return Session{session->accessToken, session->userId};
}

std::optional<OrvFeedAuth::Session> OrvSessionFeedAuth::sessionAsStoredWithin(std::chrono::steady_clock::duration interval) {
    auto session = auth_->sessionAsStoredWithin(interval);
    if (!session) return std::nullopt;
    return Session{session->accessToken, session->userId};
}

OrvFeedAuth::Session OrvSessionFeedAuth::validSession() {
    return translated([&] {
        auto session = auth_->validSession();
        return Session{session.accessToken, session.userId};
    });
}

OrvFeedAuth::Session OrvSessionFeedAuth::renewAfterUnauthorized(const std::string& rejectedToken) {
    return translated([&] {
        auto session = auth_->renewAfterUnauthorized(rejectedToken);
        return Session{session.accessToken, session.userId};
    });
}

OrvFeedAuth::Response OrvSessionFeedAuth::bearerGET(const std::string& url, const std::optional<std::string>& pinnedToken,
                                                    const std::function<bool()>& beforeSend,
                                                    const std::function<bool()>& cancelled) {
    return translated([&] {
        // The second argument is the place where restGET passes the publishable key; a bearer read
        // passes none.
        auto response = auth_->bearerGET(url, std::nullopt, pinnedToken, beforeSend, cancelled);
        return Response{static_cast<int>(response.status), std::move(response.body)};
    });
}

std::string OrvSessionFeedAuth::restGET(const std::string& table,
                                        const std::vector<std::pair<std::string, std::string>>& query,
                                        const Session& as, const std::function<bool()>& cancelled) {
    return translated([&] {
        auto config = auth_->config();
        // Thrown as the session client's error on purpose: translated() turns it into the feed's
        // notConfigured, which counts as signed out.
        if (!config) throw OrvAuth::AuthError::notConfigured();
        std::string url = config->supabaseURL + "/rest/v1/" + table;
        if (!query.empty()) url += "?" + platform::HttpClient::queryString(query);
        // Checked on the finished address and before sending, so the token does not go to an
        // address the HTTP client does not permit. The base comes from the configuration, hence
        // the same error as for a missing one.
        if (!platform::HttpClient::isPermittedURL(url)) throw OrvAuth::AuthError::notConfigured();
        // Pins the caller's token, so the read is made as that account even if the current session
        // has changed meanwhile. The body is moved out of the temporary response, and the lambda's
        // deduced type makes it a string of its own before that temporary ends.
        return std::move(auth_->bearerGET(url, config->supabasePublishableKey, as.accessToken, nullptr, cancelled).body);
    });
}

OrvTrashRows OrvSessionFeedAuth::trashedRows(const std::string& spaceId, const Session& as,
                                             const std::function<bool()>& cancelled) {
    return translated([&] { return auth_->trashedRows(spaceId, asSession(as), cancelled); });
}

OrvTrashRows OrvSessionFeedAuth::trashedRow(const std::string& spaceId, const std::string& rowId, bool folder,
                                            const Session& as, const std::function<bool()>& cancelled) {
    return translated([&] { return auth_->trashedRow(spaceId, rowId, folder, asSession(as), cancelled); });
}

// A document call goes out only while the keychain still holds the account: a sign-out or another
// sign-in made by another process answers not signed in here instead of a call with the old token.
void OrvSessionFeedAuth::requireStored(const std::string& accountUserId) {
    const auto stored = auth_->sessionAsStored();
    // No stored session and another user's session end the same way. This throws the session
    // client's error type, so callers must run it inside translated().
    if (!stored || stored->userId != accountUserId) throw OrvAuth::AuthError::notSignedIn();
}

OrvDocumentRead OrvSessionFeedAuth::readDocument(const std::string& documentId, const std::string& accountUserId,
                                                 const std::function<bool()>& cancelled) {
    return translated([&] {
        // Must come before the read: it is what stops a call for an account that is no longer the
        // stored one.
        requireStored(accountUserId);
        return auth_->readDocument(documentId, accountUserId, cancelled);
    });
}

bool OrvSessionFeedAuth::documentMembershipRole(const std::string& spaceId, const std::string& userId,
                                                const std::function<bool()>& cancelled) {
    return translated([&] {
        // The user whose role is asked for must also be the stored account.
        requireStored(userId);
        return auth_->documentMembershipRole(spaceId, userId, cancelled);
    });
}

namespace orvfeed {

OrvSyncFeed::SignedGET signedGETOver(std::shared_ptr<platform::HttpClient> http) {
    // The returned function owns a share of the client, so the client lives as long as any copy of
    // the function.
    return [http = std::move(http)](const OrvSyncFeed::SignedRequest& request) {
        platform::HttpRequest out;
        out.url = request.url;
        for (const auto& [name, value] : request.headers) out.setHeader(name, value);
        // Seconds become whole milliseconds, with any remainder cut off: 2.5 gives 2500. The value
        // is set as the idle time-out, not as a limit on the whole transfer.
        out.idleTimeout = std::chrono::milliseconds(static_cast<long long>(request.timeoutSeconds * 1000));
        out.bodySink = request.sink;
        out.maxBodyBytes = request.maxBodyBytes;
        out.cancelled = request.cancelled;
        platform::HttpResponse response;
        try {
            response = http->send(out);
        } catch (const platform::HttpError& error) {
            // Rethrown as a standard exception so that the feed need not know the HTTP client's
            // error type.
            throw std::runtime_error(error.what());
        }
        OrvSyncFeed::SignedResponse answer;
        answer.status = static_cast<int>(response.status);
        for (auto& header : response.headers) {
            // HTTP header names are case-insensitive; lowercasing them lets the feed look one up
            // by a single spelling, so "ETag" and "etag" are both stored as "etag".
            answer.headers.emplace(platform::asciiLowercased(header.name), std::move(header.value));
        }
        answer.body = std::move(response.body);
        return answer;
    };
}

OrvSyncFeed::Environment liveEnvironment(std::shared_ptr<OrvSessionFeedAuth> auth, const OrvDriveConfig& config,
                                         std::optional<std::filesystem::path> container) {
    platform::HttpClient::Profile profile;
    profile.userAgent = OrvSyncFeed::userAgent;
    profile.idleTimeout = std::chrono::seconds(60);
    // The hour bounds a whole request, leaving room for large downloads; signedGETOver sets only
    // the idle time-out per request.
    profile.totalTimeout = std::chrono::seconds(3600);
    OrvSyncFeed::Environment environment;
    // The edit session is taken from `auth` here, before `auth` is moved into the environment
    // below; after that move the pointer is empty and this call would dereference null.
    environment.documentEdits = [session = auth->documentEditSession()](const std::filesystem::path& file,
                                                                        const std::string& account,
                                                                        const std::string& space) {
        // Each call makes a new transport with a journal of its own, both bound to the same
        // account and space. The session client behind them is shared.
        return std::make_shared<OrvDocumentEditTransport>(
            session, account, space, std::make_unique<OrvDocumentEditJournal>(file, account, space));
    };
    environment.auth = std::move(auth);
    environment.signedGET = signedGETOver(std::make_shared<platform::HttpClient>(profile));
    environment.syncURL = config.syncURL;
    environment.appOrigin = config.appOrigin;
    environment.container = std::move(container);
    environment.sockets = BeastSyncSockets::make();
    return environment;
}

}  // namespace orvfeed
