// The sync feed's neighbours in the running engine: the signed-in session client answering what
// the feed asks of it, signed-address reads over the process's HTTP client, and the feed
// environment made from the drive configuration.
#pragma once

#include "Server/documents/OrvDocumentEditTransport.h"
#include "Server/feed/OrvFeedAuth.h"
#include "Server/feed/OrvSyncFeed.h"

#include <filesystem>
#include <memory>
#include <optional>

class OrvAuth;
struct OrvDriveConfig;
namespace platform {
class HttpClient;
}

// The session client as the feed sees it: its errors become OrvFeedAuth::Error with the same
// case, description, status and body.
class OrvSessionFeedAuth final : public OrvFeedAuth {
public:
    explicit OrvSessionFeedAuth(std::shared_ptr<OrvAuth> auth);
    // The process's one session client.
    static std::shared_ptr<OrvSessionFeedAuth> shared();

    std::optional<Session> session() override;
    std::optional<Session> sessionAsStored() override;
    std::optional<Session> sessionAsStoredWithin(std::chrono::steady_clock::duration interval) override;
    Session validSession() override;
    Session renewAfterUnauthorized(const std::string& rejectedToken) override;
    Response bearerGET(const std::string& url, const std::optional<std::string>& pinnedToken,
                       const std::function<bool()>& beforeSend, const std::function<bool()>& cancelled) override;
    std::string restGET(const std::string& table, const std::vector<std::pair<std::string, std::string>>& query,
                        const Session& as, const std::function<bool()>& cancelled) override;
    OrvTrashRows trashedRows(const std::string& spaceId, const Session& as,
                             const std::function<bool()>& cancelled) override;
    OrvTrashRows trashedRow(const std::string& spaceId, const std::string& rowId, bool folder, const Session& as,
                            const std::function<bool()>& cancelled) override;
    OrvDocumentRead readDocument(const std::string& documentId, const std::string& accountUserId,
                                 const std::function<bool()>& cancelled) override;
    bool documentMembershipRole(const std::string& spaceId, const std::string& userId,
                                const std::function<bool()>& cancelled) override;
    // The session as document editing's transport asks it: the stored user, the edit export and
    // the external save, failures translated as above.
    std::shared_ptr<OrvDocumentEditTransport::Session> documentEditSession() const;

private:
    // Throws notSignedIn unless the keychain, read past the cache, holds `accountUserId`'s session.
    void requireStored(const std::string& accountUserId);

    std::shared_ptr<OrvAuth> auth_;
};

namespace orvfeed {

// GETs of signed storage addresses over `http`, with no credential of ours. A request that got no
// answer throws std::runtime_error with the client's description (which never names the path or
// query of the address).
OrvSyncFeed::SignedGET signedGETOver(std::shared_ptr<platform::HttpClient> http);

// The environment of a feed in the engine: the session client, signed reads over a client with
// the feed's user agent, the sync endpoint and app origin of `config`, network sockets with their
// own I/O thread, the system clocks, and document-edit transports over the session client with
// their journals in `container`.
OrvSyncFeed::Environment liveEnvironment(std::shared_ptr<OrvSessionFeedAuth> auth, const OrvDriveConfig& config,
                                         std::optional<std::filesystem::path> container);

}  // namespace orvfeed
