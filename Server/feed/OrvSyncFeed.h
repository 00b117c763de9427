// The sync feed of one shown space: one WebSocket to the service that greets it, takes snapshots
// and attachment pages into the row store, follows deltas in order with the resume cursor,
// reconnects with back-off and resumes from its cursor, follows the signed-in session, and stops
// for good when the user's membership is revoked.
//
// Held by shared_ptr (make()); every callback, timer and completion holds it weakly. Every state
// change runs on `queue_`; the fields marked "locked" are also read from other threads under
// `mutex_`, which is a leaf: it is never held while calling out of the feed (the session, the
// socket, the log, notifications, onChange).
#pragma once

#include "Server/contract/OrvFeed.h"
#include "Server/contract/OrvUsageAnswer.h"
#include "Server/feed/OrvFeedAuth.h"
#include "Server/feed/OrvFeedWriting.h"
#include "Server/feed/OrvFrameLog.h"
#include "Server/feed/OrvFrameReader.h"
#include "Server/feed/OrvResumeCursor.h"
#include "Server/feed/OrvResumeLog.h"
#include "Server/feed/SyncSocket.h"
#include "platform/Clock.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "Server/journal/OrvWriteJournal.h"
#include "Server/journal/OrvWriteTracker.h"
#include "Server/uploads/OrvThumbnailAnswer.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>

class OrvDocumentEditTransport;
namespace platform {
class WorkerPool;
}

class OrvSyncFeed : public OrvAttachmentWriting,
                    public OrvDocumentStructureWriting,
                    public OrvDocumentEditing,
                    public OrvThumbnailing,
                    public OrvDocumentMembership,
                    public std::enable_shared_from_this<OrvSyncFeed> {
public:
    using WriteCompletion = std::function<void(const OrvWriteResult&)>;

    static constexpr const char* membershipRevoked = "io.orvale.drive.spaceMembershipRevoked";
    static constexpr const char* teammateFilesAdded = "io.orvale.drive.teammateFilesAdded";
    static constexpr const char* backendAvailable = "io.orvale.drive.backendAvailable";
    static constexpr const char* sessionDidChange = "io.orvale.drive.sessionDidChange";
    // The same as the session client's (OrvAuth::userAgent).
    static constexpr const char* userAgent = "orvale-drive/0.2 (Linux; drive engine)";

    // Every delay of the feed, in seconds.
    struct Timings {
        double keepaliveInterval = 25;
        double keepaliveTimeout = 10;
        double backoffStart = 1;
        double backoffCap = 30;
        double pageTimeout = 60;       // reply watchdog of a hello, floor of the page watchdog
        double pageSpacing = 0.04;     // between two attachment page requests
        double pageWatchdogBase = 30;  // plus pageSpacing per requested page
        double refusedSnapshotDelay = 5;
        double resnapshotDelay = 1.5;
        double changeNoticeDelay = 0.25;
        double connectTimeout = 30;
        double writeTimeout = 30;
        double writeWaitGrace = 2;
        double confirmationWindow = 15;
        double confirmationInterval = 2;
        // While the socket is open, how often the keychain is looked at for a sign-out or another
        // sign-in made by another process (one read per interval for all the process's feeds).
        double sessionCheckInterval = 3;
    };

    // The bounds of the write tracker: writes in flight at once (one more is deferred until one
    // settles), and settled answers kept for writes sent again.
    struct WriteLimits {
        std::int64_t inFlight = OrvWriteTracker::standardCapacity;
        std::int64_t settledKept = OrvWriteTracker::standardRetention;
    };

    // What the last welcome granted.
    struct Capabilities {
        bool durableFileWrites = false;
        bool durableAttachmentWrites = false;
        bool durableDocRenames = false;
        bool durableDocWrites = false;
        bool crossSpaceAttachmentMoves = false;
        bool clientModifiedTimes = false;
        bool newVersionExpectedOwner = false;
        bool durableWriteVerdicts = false;
        bool metadataCompareAndSwap = false;
    };

    // The membership-revoked notification's payload.
    struct RevokedInfo {
        std::string spaceId;
    };

    // A GET of a signed storage address, sent without credentials.
    struct SignedRequest {
        std::string url;
        std::vector<std::pair<std::string, std::string>> headers;
        double timeoutSeconds = 60;
        // When set, a 2xx answer's body goes here in pieces (the response's body stays empty),
        // bounded by `maxBodyBytes`; `cancelled` ends the request once it answers true.
        std::function<void(std::string_view)> sink;
        std::optional<std::uint64_t> maxBodyBytes;
        std::function<bool()> cancelled;
    };
    struct SignedResponse {
        int status = 0;
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
    };
    // Answers any HTTP status; throws std::exception with a description on a transport failure.
    using SignedGET = std::function<SignedResponse(const SignedRequest&)>;

    // The content revision of a file whose current version is `versionId`: the tree's own
    // (OrvItemIdentity::contentRevision), so save bases fence what Finder was shown.
    static std::int64_t contentRevisionOf(const std::string& versionId);

    struct Environment {
        std::shared_ptr<OrvFeedAuth> auth;
        SignedGET signedGET;
        // The sync endpoint (only its scheme, host and port are used) and the service's web origin.
        std::string syncURL;
        std::string appOrigin;
        // The application-group container: journals and the resume log live there.
        std::optional<std::filesystem::path> container;
        SyncSocketFactory sockets;
        std::shared_ptr<platform::MonotonicClock> clock = platform::systemMonotonicClock();
        std::shared_ptr<platform::WallClock> wallClock = platform::systemWallClock();
        platform::NotificationCenter* notifications = &platform::NotificationCenter::shared();
        // The journal's clock and identifiers; a save's version id to its content revision.
        OrvWriteJournalEnvironment journalEnvironment;
        std::function<std::int64_t(const std::string&)> contentRevision = &OrvSyncFeed::contentRevisionOf;
        // Opens the document-edit journal `file` of the account user and the space (ids as the
        // feed holds them) and makes the space's document-edit transport over it; throws what
        // opening the journal throws. Absent: documents cannot be edited.
        std::function<std::shared_ptr<OrvDocumentEditTransport>(
            const std::filesystem::path& file, const std::string& accountUserId, const std::string& spaceId)>
            documentEdits;
        Timings timings;
        WriteLimits writeLimits;
    };

    static std::shared_ptr<OrvSyncFeed> make(std::string spaceId, Environment environment);
    ~OrvSyncFeed() override;
    OrvSyncFeed(const OrvSyncFeed&) = delete;
    OrvSyncFeed& operator=(const OrvSyncFeed&) = delete;

    // The socket URL for a sync endpoint setting: its scheme, host and port with the path
    // "/space/<space>" and the one query item "clientId". None when the setting is not a usable
    // endpoint: wss, or ws only to localhost, 127.0.0.1 or ::1, and a space id that is a UUID.
    static std::optional<std::string> socketURL(std::string_view syncURL, std::string_view spaceId,
                                                std::string_view clientId);

    // ---- OrvFeed ----
    std::string spaceId() const override { return spaceId_; }
    bool pushesChanges() const override { return true; }
    bool isSignedOut() const override;
    std::function<void()> onChange() const override;
    void setOnChange(std::function<void()> callback) override;
    void start() override;
    // Stops for good. From any thread but the feed's queue it returns once the stop has run: after
    // a connect that was in progress (the socket it opened is closed with 1001) and with every
    // write in flight answered; from then on nothing but the feed's owners holds the feed. On the
    // feed's queue (inside its own callbacks) the stop is queued.
    void stop() override;
    OrvSpaceRows rows(bool includeVersions) override;
    void requestSnapshot() override;
    void requestResume() override;
    OrvSignedURL downloadURL(const std::string& fileId) override;
    OrvSignedURL downloadURL(const std::string& fileId, const std::optional<std::string>& expectedVersionId) override;
    std::optional<OrvVersionMedia> versionMedia(const std::string& versionId) override;
    std::optional<std::int64_t> probeSize(const std::string& url) override;
    std::string fetch(const std::string& url, const std::optional<DomainService::ByteRange>& range) override;
    // Ends as well once the feed stops or its user signs out.
    void fetchInto(const std::string& url, const std::optional<DomainService::ByteRange>& range, std::uint64_t limit,
                   const std::function<void(std::string_view)>& sink, const std::function<bool()>& cancelled) override;
    std::optional<std::string> contentHash(const std::string& fileId, const std::optional<std::string>& versionId) override;

    // ---- the writing roles (OrvFolderWriting ... OrvDocumentMembership) ----
    // Document editing: the transport is made on the queue, its calls run on the caller's thread.
    // The usage read never throws.
#include "Server/feed/OrvFeedWritingOverrides.inc"

    // ---- sending writes ----
    // Sends a prepared write and answers its outcome once, on the worker pool, never before this
    // call returns. `recovering`: a write whose outcome stayed unknown is sent again.
    void dispatch(const OrvWriteOperation& operation, bool recovering, WriteCompletion completion);
    // Sends a journaled write again, unless it is a Put Back whose item was deleted again.
    void retryWrite(const std::string& opId, WriteCompletion completion);
    // Closes an uncertain write the user dismissed; answers whether it did, or the error.
    void dismissWrite(const std::string& opId, std::int64_t expectedAttempts,
                      std::function<void(std::variant<bool, OrvWriteError>)> completion);
    void forgetSettledWrite(const std::string& opId);

    // ---- the write gates, for callers already on the feed's queue ----
    // The service granted the capability in its welcome, the socket is open, the feed has not
    // stopped and the signed-in user is the feed's account user. They read the queue's own state,
    // so anywhere else they throw std::logic_error: there, folderWritesAvailable() and its kin
    // ask the same on the queue.
    bool acceptsFileWrites();
    bool acceptsAttachmentWrites();
    bool acceptsDocumentRenames();
    // The feed's serial queue, for asking several gates at once (queue().sync(...)).
    platform::SerialQueue& queue() { return queue_; }

    bool isRevoked() const;
    const std::string& clientId() const { return clientId_; }

    // For tests, in every build (they read, and change nothing):
    // Waits until the work queued so far on the feed's queue has run.
    void drainForTesting() { queue_.sync([] {}); }
    // A copy of the resume cursor (rows included), read under the lock.
    OrvResumeCursor cursorForTesting() const;
    std::int64_t generationForTesting() const;
    Capabilities capabilitiesForTesting();

private:
    OrvSyncFeed(std::string spaceId, Environment environment);
    void installObserver();

    // ---- connection (queue only) ----
    void connect(const std::string& reason);
    // No usable sign-in: logged, the feed signed out until the session changes.
    void cannotConnect(const std::string& description);
    // The session `ask` answers; none when it failed: signed out for a failure of the sign-in
    // itself, else logged and a reconnect scheduled.
    std::optional<OrvFeedAuth::Session> askSession(const std::function<OrvFeedAuth::Session()>& ask);
    void upgradeUnauthorized(const std::string& reason);
    void sendHello(bool resume, const std::string& reason, std::int64_t generation, bool anyGeneration);
    bool beginSnapshotWait();
    void resetPageStateLocked();
    void forgetConnection();
    void stopOnQueue();
    void receive(const std::shared_ptr<SyncSocket>& socket, std::int64_t generation);
    void handleFrame(SyncSocket::Message message);
    void handleWelcome(const json::Json& frame);
    void socketDown(const std::string& reason, bool reconnect);
    void scheduleReconnect();
    void revokeMembership(const std::string& reason);
    void sessionChanged();
    void signOut();
    void keepaliveActivity();
    void armKeepalive(std::int64_t generation);
    void keepaliveTick(std::int64_t generation);
    void keepaliveCheck(std::int64_t generation, std::int64_t token);
    void armSessionCheck(std::int64_t generation);
    void sessionCheck(std::int64_t generation);
    bool pagesPending() const;
    void send(const std::string& text, const char* failureFormat);
    void clearCapabilities();

    // ---- snapshots, pages, deltas (queue only) ----
    void handleSnapshot(const json::Json& frame, OrvFrame::State state);
    void refuseSnapshot(const std::string& reason);
    void requestAttachmentPages(const std::vector<std::string>& ids);
    void armPageWatchdog(double seconds);
    void handleAttachmentsPage(const json::Json& frame);
    void mergePage(const std::string& id, std::vector<OrvFile> files, std::vector<OrvFolder> folders);
    // A project whose page reached the server's row limit: its rows are read from the REST tables
    // off the queue, and merged as its page when the same batch still waits for it.
    struct ProjectRows {
        std::vector<OrvFile> files;
        std::vector<OrvFolder> folders;
    };
    void startProjectRowsRead(const std::string& projectId);
    void projectRowsRead(std::int64_t batch, const std::string& projectId, std::variant<ProjectRows, std::string> result);
    // On a thread of the blocking pool; throws with the reason the rows cannot be had.
    static ProjectRows readProjectRows(OrvFeedAuth& auth, const std::string& spaceId, const std::string& projectId,
                                       const std::string& account, const std::function<bool()>& stopped);
    // Where the feed's work that blocks a thread runs (REST reads, retries), never on the pool
    // that delivers completions.
    static platform::WorkerPool& blockingPool();
    void handleDeltaFrame(OrvResumeCursor::DeltaFrame frame);
    void handleResumeOutcome(const OrvResumeCursor::Outcome& outcome, bool answeredHello);
    void scheduleResnapshot(const std::string& reason, double delay);
    void scheduleChangeNotice();
    void announceBackAvailable();
    void announceTeammateFiles(const OrvResumeCursor::DeltaFrame& frame, std::optional<std::int64_t> cursorBefore);
    void notifyChange();
    void logResumeEvent(const std::string& event, std::optional<std::int64_t> sentCursor,
                        std::optional<std::int64_t> replySyncId, std::optional<std::string> resumeOutcome,
                        const OrvResumeCursor::Outcome* outcome, std::optional<std::string> note);

    // ---- writes (queue only) ----
    // Settles a tracked write from an "ack" or "err" frame; true when it did.
    bool applyWriteReply(const json::Json& frame);
    void failInFlight();
    std::int64_t inFlightWrites() const;
    OrvWriteJournal& openJournal();
    bool usableForAccount();
    // The write gate of a capability (and a second one), on the queue; gate() asks it from elsewhere.
    bool acceptsWrites(bool Capabilities::*flag, bool Capabilities::*second = nullptr);
    // Throws std::logic_error naming `gate` anywhere but on the feed's queue.
    void requireQueue(const char* gate) const;
    bool gate(bool Capabilities::*flag, bool Capabilities::*second = nullptr);
    bool capabilityGranted(const OrvWriteOperation& operation) const;
    OrvWriteOperation prepareCore(OrvWriteJournal& journal, const std::string& requestIdentifier,
                                  const json::Json& fields, const std::optional<json::Json>& expectation);
    OrvWriteOperation prepareMutation(const std::function<json::Json()>& build,
                                      const std::optional<OrvMetadataBase>& expecting,
                                      const std::string& requestIdentifier, bool Capabilities::*capability);
    template <class F>
    auto withJournal(F&& query);
    void onQueueOrClosed(const WriteCompletion& closed, std::function<void(OrvSyncFeed&)> work);
    void dispatchOnQueue(const OrvWriteOperation& operation, bool recovering, const WriteCompletion& completion);
    void completeWrite(const OrvWriteOperation& operation, const OrvWriteResult& result,
                       const WriteCompletion& completion);
    void confirmationSnapshot(std::int64_t syncId);
    void retryOnWorker(const std::string& opId, const WriteCompletion& completion);
    bool isSupersededPutBack(const std::string& message, const std::string& requestId);
    OrvTrashRows readTrash(const std::function<OrvTrashRows(const OrvFeedAuth::Session&)>& read);
    // Wakes the threads waiting for a snapshot or a write's confirmation.
    void notifyProgress();
    // Waits (with mutex_ held by `lock`) for progress or the deadline; false once it has passed.
    bool waitForProgress(std::unique_lock<std::mutex>& lock, platform::MonoTime deadline);
    double uptime() const;

    // ---- REST reads (caller's thread) ----
    struct Presign {
        std::string url;
        std::optional<double> expiresAt;
        std::string fileName;
        std::optional<std::string> versionId;
    };
    Presign presignGET(const std::string& path);
    static Presign parsePresignAnswer(const std::string& body);
    SignedResponse performRequest(const SignedRequest& request);
    void markSignedOut();

    // ---- reaching the feed ----
    // Timers, queued work, the socket's threads and session notifications hold the feed weakly
    // and take a strong hold only until a stop has run (the flag is set and read under `mutex`).
    // So once stop() has returned only the feed's owners hold it, and the last of them destroys
    // it, joining its queue and socket threads, on its own thread.
    struct Reach {
        std::mutex mutex;
        bool stopped = false;
        // Set as stop() begins, before it waits for the queue (and so before `stopped`): the
        // service reads made for callers and for the feed's own page reads end on it, and a frame
        // being read then is left unread, so a stop never waits for the rest of a snapshot of
        // hundreds of megabytes.
        std::atomic<bool> stopping{false};
    };
    // The cancel test of a service read: true once a stop began. It holds only `reach_`, so it
    // may outlive the feed.
    std::function<bool()> stopTest() const {
        return [reach = reach_] { return reach->stopping.load(); };
    }
    // From any thread but the queue's: queues `work` unless the feed is gone or stopped. The
    // strong hold lasts only while `reach`'s mutex is held, so a stop waits it out.
    static void reachFrom(const std::weak_ptr<OrvSyncFeed>& weak, const std::shared_ptr<Reach>& reach,
                          std::function<void(OrvSyncFeed&)> work);
    // Queued work and timers: `work` runs on the queue unless the feed is gone or stopped by then.
    void onQueue(std::function<void(OrvSyncFeed&)> work);
    platform::WorkItem after(double seconds, std::function<void(OrvSyncFeed&)> work);

    // ---- helpers ----
    std::string prefix() const;  // the first eight characters of the space id
    platform::Duration seconds(double value) const;

    const std::string spaceId_;
    const Environment env_;
    const Timings& timings_;
    const std::string clientId_;
    const std::optional<std::filesystem::path> resumeLedgerURL_;
    const std::shared_ptr<Reach> reach_ = std::make_shared<Reach>();
    platform::SerialQueue queue_;
    platform::ObserverToken sessionObserver_;
    OrvFrameLog frameLog_;  // lines about what the server sent, bounded per kind

    // ---- queue side ----
    Capabilities capabilities_;
    bool socketOpen_ = false;
    std::optional<std::string> accountUserId_;
    std::int64_t pageGeneration_ = 0;
    std::map<std::string, std::int64_t> restReads_;  // project id → batch (pageGeneration_) read page by page
    int watchdogExtensions_ = 0;                     // of the current batch's page watchdog
    bool resnapshotAfterPages_ = false;
    bool awaitingSnapshot_ = false;
    std::int64_t keepaliveEpoch_ = 0;
    std::optional<std::int64_t> awaitedPing_;
    std::shared_ptr<SyncSocket> task_;
    std::int64_t taskSerial_ = 0;        // serial of `task_`; each connect makes a new one
    std::int64_t retiredTaskSerial_ = -1;  // serial of the task taken down last
    std::int64_t generation_ = 0;
    std::string upgradeToken_;                       // the access token of the last upgrade
    std::optional<std::string> renewedForUpgrade_;  // the token a refused upgrade was renewed to
    bool stopped_ = false;
    double backoff_;
    platform::WorkItem reconnectWork_, resnapshotWork_, completenessWork_, changeWork_;
    bool wasDown_ = false;
    bool revoked_ = false;
    std::optional<std::int64_t> welcomeSyncId_;
    OrvWriteTracker writes_;
    std::unordered_map<std::string, std::string> sentMessages_;  // in-flight opId → dispatch frame
    std::unique_ptr<OrvWriteJournal> journal_;
    std::shared_ptr<OrvDocumentEditTransport> documentEdits_;

    // ---- locked: guarded by mutex_ ----
    mutable std::mutex mutex_;
    std::function<void()> onChange_;
    OrvResumeCursor resume_;
    bool revokedFlag_ = false;
    std::optional<std::int64_t> snapshotSyncId_;
    std::int64_t snapshotGeneration_ = 0;
    std::set<std::string> pendingPages_;
    bool snapshotInvalidated_ = false;
    bool signedOut_ = false;
    std::condition_variable progress_;  // with mutex_: snapshots, pages, sign-out, clock advances
};
