// The feed's lifecycle and connection: start and stop, the socket URL and headers, the hello,
// frame reception, keepalive, teardown and reconnect, the session, revocation and the row read.
#include "Server/feed/OrvSyncFeed.h"

#include "Common/OrvCrashReporting.h"
#include "Common/OrvItemIdentity.h"
#include "Server/contract/OrvContract.h"
#include "Server/contract/OrvText.h"
#include "Server/documents/OrvDocumentEditTransport.h"
#include "Server/feed/OrvFeedJson.h"
#include "platform/Log.h"

#include <algorithm>
#include <cmath>

namespace {

using json::Json;
using orvfeed::member;

platform::Logger& feedLog() {
    static platform::Logger& logger = platform::Log::logger("sync-feed");
    return logger;
}

// Rounds half away from zero, so 2.5 gives "3". The result goes only into log and reason texts;
// the timers keep the unrounded value.
std::string wholeSeconds(double seconds) { return std::to_string(static_cast<long long>(std::llround(seconds))); }

// Compares exactly, so the caller must pass a lowercased host without a port and with the brackets
// of an IPv6 literal kept, as socketURL does.
bool isLoopbackHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

}  // namespace

// ---- construction -------------------------------------------------------------------------------

std::shared_ptr<OrvSyncFeed> OrvSyncFeed::make(std::string spaceId, Environment environment) {
    // The crash writer is set once per process, by whichever feed is made first; later feeds skip
    // the block.
    static std::once_flag crashLine;
    std::call_once(crashLine, [] {
        OrvCrashReporting::setWriter([](const std::string& line) { platform::Log::logger("sync").log("%{public}s", line); });
    });
    std::shared_ptr<OrvSyncFeed> feed(new OrvSyncFeed(std::move(spaceId), std::move(environment)));
    // Has to wait until the shared_ptr owns the feed: inside the constructor weak_from_this()
    // would still be empty, and the observer would never reach the feed.
    feed->installObserver();
    return feed;
}

// The parameters are moved into spaceId_ and env_, so the later initialisers read the members, not
// the parameters. Members are initialised in declaration order, which means both must stay
// declared ahead of everything built from them. Without a container there is no ledger file, and
// logResumeEvent then does nothing.
OrvSyncFeed::OrvSyncFeed(std::string spaceId, Environment environment)
    : spaceId_(std::move(spaceId)),
      env_(std::move(environment)),
      timings_(env_.timings),
      clientId_(OrvText::randomUUID()),
      resumeLedgerURL_(env_.container ? std::optional(OrvResumeLog::fileIn(*env_.container)) : std::nullopt),
      queue_("io.orvale.drive.sync." + spaceId_.substr(0, 8), env_.clock),
      frameLog_(env_.clock),
      backoff_(env_.timings.backoffStart),
      writes_(env_.writeLimits.inFlight, env_.writeLimits.settledKept),
      resume_(orvfeed::asciiLowercased(spaceId_)) {}

// The observer holds a weak pointer and the shared reach block rather than the feed itself, so
// being registered does not keep the feed alive.
void OrvSyncFeed::installObserver() {
    std::weak_ptr<OrvSyncFeed> weak = weak_from_this();
    sessionObserver_ = env_.notifications->addObserver(
        sessionDidChange, std::nullopt, [weak, reach = reach_](const platform::Notification&) {
            reachFrom(weak, reach, [](OrvSyncFeed& f) { f.sessionChanged(); });
        });
}

OrvSyncFeed::~OrvSyncFeed() {
    sessionObserver_.reset();
    if (task_) task_->close(1001);
}

std::int64_t OrvSyncFeed::contentRevisionOf(const std::string& versionId) {
    return OrvItemIdentity::contentRevision(versionId);
}

std::string OrvSyncFeed::prefix() const { return spaceId_.substr(0, 8); }

// duration_cast truncates towards zero, so a fraction finer than the platform's tick is dropped.
platform::Duration OrvSyncFeed::seconds(double value) const {
    return std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(value));
}

namespace {

// A strong hold on the feed, unless it is gone or a stop has run.
template <class Reach>
std::shared_ptr<OrvSyncFeed> holdUnlessStopped(const std::weak_ptr<OrvSyncFeed>& weak, Reach& reach) {
    // The mutex is released on return, before the caller runs its work. That matters because
    // stopOnQueue itself runs as such work and takes the same mutex. The returned strong pointer
    // keeps the feed alive until the work is done.
    std::lock_guard lock(reach.mutex);
    return reach.stopped ? nullptr : weak.lock();
}

}  // namespace

// The way in for callbacks from outside, such as socket events and notifications. It only queues
// the work and does not run it here. The stopped flag is tested now and again when the work comes
// up, so a stop that falls between the two still drops it.
void OrvSyncFeed::reachFrom(const std::weak_ptr<OrvSyncFeed>& weak, const std::shared_ptr<Reach>& reach,
                            std::function<void(OrvSyncFeed&)> work) {
    std::lock_guard lock(reach->mutex);
    if (reach->stopped) return;
    if (auto feed = weak.lock()) feed->onQueue(std::move(work));
}

// Queued work does not extend the feed's life: it holds a weak pointer and is skipped if the feed
// has gone or stopped by the time its turn comes.
void OrvSyncFeed::onQueue(std::function<void(OrvSyncFeed&)> work) {
    std::weak_ptr<OrvSyncFeed> weak = weak_from_this();
    queue_.async([weak, reach = reach_, work = std::move(work)] {
        if (auto feed = holdUnlessStopped(weak, *reach)) work(*feed);
    });
}

// Like onQueue, but delayed. The returned item lets a caller cancel the work. Callers that drop
// the item, such as the keepalive and session timers, capture the generation instead and compare
// it when the timer fires.
platform::WorkItem OrvSyncFeed::after(double delay, std::function<void(OrvSyncFeed&)> work) {
    std::weak_ptr<OrvSyncFeed> weak = weak_from_this();
    return queue_.asyncAfter(seconds(delay), [weak, reach = reach_, work = std::move(work)] {
        if (auto feed = holdUnlessStopped(weak, *reach)) work(*feed);
    });
}

// ---- public surface ----------------------------------------------------------------------------

bool OrvSyncFeed::isSignedOut() const {
    std::lock_guard lock(mutex_);
    return signedOut_;
}

bool OrvSyncFeed::isRevoked() const {
    std::lock_guard lock(mutex_);
    return revokedFlag_;
}

std::function<void()> OrvSyncFeed::onChange() const {
    std::lock_guard lock(mutex_);
    return onChange_;
}

void OrvSyncFeed::setOnChange(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    onChange_ = std::move(callback);
}

// The callback is copied under the mutex and called after its release, so it may itself call
// rows() or isSignedOut(), which take the same mutex.
void OrvSyncFeed::notifyChange() {
    auto callback = onChange();
    if (callback) callback();
}

void OrvSyncFeed::start() {
    onQueue([](OrvSyncFeed& f) { f.connect("start"); });
}

void OrvSyncFeed::stop() {
    // Set before anything is queued. handleFrame hands this flag to the frame reader, which can
    // abandon a long parse that would otherwise hold up the stop behind it on the queue.
    reach_->stopping = true;
    // A caller waiting for a fresh read or a write's confirming snapshot ends now: no snapshot
    // comes after a stop.
    notifyProgress();
    // Already on the queue, a sync would wait for itself. The stop is queued instead, so in this
    // case the call returns before the feed has stopped; from any other thread it returns
    // afterwards.
    if (queue_.isCurrent()) return onQueue([](OrvSyncFeed& f) { f.stopOnQueue(); });
    queue_.sync([this] { stopOnQueue(); });
}

// With anyGeneration true the 0 passed as generation is not looked at. Without a socket the
// request has no effect, as connect sends a hello of its own. While a reply or pages are
// outstanding, sendHello only records that a new snapshot is wanted.
void OrvSyncFeed::requestSnapshot() {
    onQueue([](OrvSyncFeed& f) {
        if (!f.revoked_) f.sendHello(false, "requested", 0, true);
    });
}

// Skipped while a reply or pages are outstanding, unlike requestSnapshot: going through sendHello
// then would mark the cursor stale and turn the cheap resume into a full snapshot.
void OrvSyncFeed::requestResume() {
    onQueue([](OrvSyncFeed& f) {
        if (f.task_ && !f.awaitingSnapshot_ && !f.pagesPending()) f.sendHello(true, "requested resume", 0, true);
    });
}

// The order of the checks decides which error the caller sees: a signed-out feed reports that even
// if it is also revoked, and notReady comes only when neither holds and no snapshot has been taken
// in yet.
OrvSpaceRows OrvSyncFeed::rows(bool includeVersions) {
    std::lock_guard lock(mutex_);
    if (signedOut_) throw OrvFeedError::notAuthenticated();
    if (revokedFlag_) throw OrvFeedError::unavailable("membership revoked");
    if (!snapshotSyncId_) throw OrvFeedError::notReady();
    // The second argument tells whether the rows are complete. It is false while attachment pages
    // are still due or after a snapshot was invalidated, but the rows held so far are returned all
    // the same.
    return resume_.rows.spaceRows(includeVersions, pendingPages_.empty() && !snapshotInvalidated_, resume_.cursor);
}

OrvResumeCursor OrvSyncFeed::cursorForTesting() const {
    std::lock_guard lock(mutex_);
    return resume_;
}
std::int64_t OrvSyncFeed::generationForTesting() const {
    // generation_ belongs to the queue, so it is read there. The const_cast is needed only because
    // sync is not const.
    return const_cast<platform::SerialQueue&>(queue_).sync([this] { return generation_; });
}
OrvSyncFeed::Capabilities OrvSyncFeed::capabilitiesForTesting() {
    return queue_.sync([this] { return capabilities_; });
}

// ---- the socket URL -------------------------------------------------------------------------------

std::optional<std::string> OrvSyncFeed::socketURL(std::string_view syncURL, std::string_view spaceId,
                                                  std::string_view clientId) {
    if (!OrvContract::isUUID(spaceId)) return std::nullopt;
    const auto schemeEnd = syncURL.find("://");
    if (schemeEnd == std::string_view::npos) return std::nullopt;
    const std::string scheme = orvfeed::asciiLowercased(syncURL.substr(0, schemeEnd));
    std::string_view rest = syncURL.substr(schemeEnd + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // User information is refused because the host test below would misread it: in "localhost:1@h"
    // the text before the first colon is localhost, while the connection would go to h.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    // Refuses spaces, control characters and backslashes. The unsigned cast matters where char is
    // signed: bytes of 0x80 and above would otherwise be negative and be refused as well.
    for (char c : authority)
        if (static_cast<unsigned char>(c) <= 0x20 || c == '\\') return std::nullopt;
    std::string_view host = authority;
    // An IPv6 literal contains colons, so its port must be looked for after the bracket.
    // "[::1]:9000" leaves ":9000" as the remainder and "[::1]" as the host, brackets included,
    // which is the form isLoopbackHost compares with.
    if (host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view after = host.substr(close + 1);
        if (!after.empty() && after.front() != ':') return std::nullopt;
        host = host.substr(0, close + 1);
    } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    // Catches an authority that is only a port, such as ":8080".
    if (host.empty()) return std::nullopt;
    const std::string lowerHost = orvfeed::asciiLowercased(host);
    if (scheme != "wss" && !(scheme == "ws" && isLoopbackHost(lowerHost))) return std::nullopt;
    // Uses the whole authority, not the host cut out above, so the port survives. The client id is
    // appended without escaping and must therefore hold only characters a query allows.
    return scheme + "://" + std::string(authority) + "/space/" + OrvContract::percentEncodePathSegment(spaceId) +
           "?clientId=" + std::string(clientId);
}

// ---- connect and hello ------------------------------------------------------------------------------

void OrvSyncFeed::cannotConnect(const std::string& description) {
    feedLog().error("space %{public}s: cannot connect — %{public}s", prefix(), description);
    {
        std::lock_guard lock(mutex_);
        signedOut_ = true;
    }
    notifyChange();
}

// Runs a session request and settles its failure before returning nullopt, so callers just return.
// A signed-out error ends in cannotConnect with no retry; any other failure is taken as passing
// and goes to the back-off.
std::optional<OrvFeedAuth::Session> OrvSyncFeed::askSession(const std::function<OrvFeedAuth::Session()>& ask) {
    try {
        return ask();
    } catch (const OrvFeedAuth::Error& error) {
        if (error.isSignedOut()) {
            cannotConnect(error.description);
            return std::nullopt;
        }
        feedLog().error("space %{public}s: token refresh failed — %{public}s", prefix(), error.description);
    } catch (const std::exception& error) {
        feedLog().error("space %{public}s: token refresh failed — %{public}s", prefix(), error.what());
    }
    scheduleReconnect();
    return std::nullopt;
}

void OrvSyncFeed::connect(const std::string& reason) {
    // An existing socket makes this a no-op, so start, a session change and the reconnect timer
    // may all call it without opening a second one.
    if (stopped_ || revoked_ || task_) return;
    const auto valid = askSession([this] {
        // The keychain first, past the cache: a sign-out or another sign-in made by another process
        // since the last connect ends here, before a renewal could store the old session again or
        // the upgrade could carry its token.
        auto stored = env_.auth->sessionAsStored();
        if (!stored || (accountUserId_ && *accountUserId_ != stored->userId))
            throw OrvFeedAuth::Error(OrvFeedAuth::Error::Kind::notSignedIn, "not signed in");
        // Getting a valid session may take a renewal, so the stored one is examined again
        // afterwards. If it vanished or changed user in the meantime, the token is not used.
        auto valid = env_.auth->validSession();
        stored = env_.auth->session();
        if (!stored || (accountUserId_ && *accountUserId_ != stored->userId))
            throw OrvFeedAuth::Error(OrvFeedAuth::Error::Kind::notSignedIn, "not signed in");
        // Ties the feed to the first user it connects as. From then on a session of a different
        // user is treated as not signed in, here as well as in sessionCheck and sessionChanged.
        accountUserId_ = stored->userId;
        std::lock_guard lock(mutex_);
        signedOut_ = false;
        return valid;
    });
    if (!valid) return;

    // A setting that would send the bearer token in the clear, or to a path built from an
    // identifier that is not one, counts as no configuration at all.
    auto url = socketURL(env_.syncURL, spaceId_, clientId_);
    if (!url) return cannotConnect("the sync endpoint is not a usable wss address for this space");
    if (!env_.appOrigin.starts_with("https://") || env_.appOrigin.size() <= 8)
        return cannotConnect("the app origin is not a usable https origin");

    SyncSocket::Request request;
    request.url = *url;
    request.headers = {{"Authorization", "Bearer " + valid->accessToken},
                       {"Origin", env_.appOrigin},
                       {"User-Agent", userAgent}};
    request.timeoutSeconds = timings_.connectTimeout;
    // Kept so that upgradeUnauthorized can say which token was refused.
    upgradeToken_ = valid->accessToken;

    // Two counters with different jobs. The generation guards frames and timers and also moves on
    // when a connection is forgotten. The serial changes only here, so it names one socket, and a
    // late event can still be matched to the socket just retired.
    ++generation_;
    const std::int64_t serial = ++taskSerial_;
    auto hop = [weak = weak_from_this(), reach = reach_](std::function<void(OrvSyncFeed&)> work) {
        reachFrom(weak, reach, std::move(work));
    };
    SyncSocket::Events events;
    events.opened = [hop, serial](SyncSocket&) {
        hop([serial](OrvSyncFeed& f) {
            if (!f.task_ || serial != f.taskSerial_) return;
            // This upgrade was accepted, so a later 401 may renew the token once more.
            f.renewedForUpgrade_.reset();
            f.socketOpen_ = true;
            f.keepaliveActivity();
            f.armKeepalive(f.generation_);
            f.armSessionCheck(f.generation_);
            feedLog().info("space %{public}s: socket open", f.prefix());
        });
    };
    events.closed = [hop, serial](SyncSocket&, int code, const std::string& reasonBytes) {
        // Bytes that are not UTF-8 are replaced by an empty reason, since the text goes into log
        // lines and the resume ledger.
        std::string reasonText = json::isValidUtf8(reasonBytes) ? reasonBytes : std::string();
        hop([serial, code, reasonText](OrvSyncFeed& f) {
            const bool current = f.task_ && serial == f.taskSerial_;
            // A 4001 counts even from the socket just retired: a receive error can reach the queue
            // first and take the socket down, and the revocation would be lost if the late close
            // were ignored. Other codes matter only for the current socket.
            if (code == 4001 && (current || serial == f.retiredTaskSerial_))
                f.revokeMembership("closed 4001 " + reasonText);
            else if (current)
                f.socketDown("closed " + std::to_string(code) + " " + reasonText, true);
        });
    };
    events.completed = [hop, serial](SyncSocket& socket, const std::optional<std::string>& error) {
        std::string description = error ? *error : std::string("no error");
        // Read here, while the socket is at hand; the queued work gets just the number.
        const int refused = socket.refusedUpgradeStatus();
        hop([serial, description, refused](OrvSyncFeed& f) {
            if (!f.task_ || serial != f.taskSerial_) return;
            if (refused == 401) return f.upgradeUnauthorized("task completed: " + description);
            f.socketDown("task completed: " + description, true);
        });
    };
    // Events raised before the factory returns are merely queued behind this call, so by the time
    // they run task_ is set.
    task_ = env_.sockets(request, std::move(events));
    feedLog().info("space %{public}s: connecting (%{public}s)", prefix(), reason);
    // Cleared so that the hello logged next carries no lag worked out from the previous
    // connection's welcome.
    welcomeSyncId_.reset();
    // Handed to the socket without waiting for the opened event, which is handled later on this
    // same queue.
    sendHello(true, "open", generation_, false);
    if (task_) receive(task_, generation_);
}

bool OrvSyncFeed::pagesPending() const {
    std::lock_guard lock(mutex_);
    return !pendingPages_.empty();
}

// Returns true when a hello may go out now. Only one reply can be awaited at a time, so otherwise
// the wish is recorded, rows() reports its rows as incomplete, and the stale cursor makes the next
// hello ask for a full snapshot.
bool OrvSyncFeed::beginSnapshotWait() {
    if (!awaitingSnapshot_ && !pagesPending()) {
        awaitingSnapshot_ = true;
        resnapshotAfterPages_ = false;
        return true;
    }
    resnapshotAfterPages_ = true;
    std::lock_guard lock(mutex_);
    snapshotInvalidated_ = true;
    resume_.stale = true;
    return false;
}

// Asks the server for a resume when lastSyncId is positive and for a full snapshot when it is 0. A
// cursor of 120 is sent as 120 only if it is neither stale nor missing pages; otherwise the hello
// carries 0 even though resume was asked for. Callers not tied to one connection pass
// anyGeneration, the others are dropped once the generation has moved on.
void OrvSyncFeed::sendHello(bool resume, const std::string& reason, std::int64_t generation, bool anyGeneration) {
    if (!task_ || (!anyGeneration && generation != generation_)) return;
    if (!beginSnapshotWait()) return;
    std::int64_t lastSyncId = 0;
    if (resume) {
        std::lock_guard lock(mutex_);
        if (resume_.cursor && *resume_.cursor >= 1 && !resume_.stale && !resume_.pagesOutstanding)
            lastSyncId = *resume_.cursor;
    }
    // One watchdog covers the latest hello. It captures the generation, so a timer left from an
    // earlier connection finds a mismatch and does nothing.
    completenessWork_.cancel();
    completenessWork_ = after(timings_.pageTimeout, [armed = generation_, lastSyncId](OrvSyncFeed& f) {
        if (f.generation_ == armed && f.awaitingSnapshot_)
            f.socketDown(lastSyncId != 0 ? "resume response timed out" : "snapshot response timed out", true);
    });
    resnapshotWork_.cancel();
    resnapshotWork_ = {};
    send(json::dump(Json{{"type", "hello"}, {"clientId", clientId_}, {"lastSyncId", lastSyncId}}),
         "send failed: %{public}s");
    {
        // Recording the expectation after the send is early enough: replies are handled on this
        // same queue and cannot run before this method returns.
        std::lock_guard lock(mutex_);
        resume_.awaiting = lastSyncId != 0 ? OrvResumeCursor::Awaiting::resume(lastSyncId)
                                           : OrvResumeCursor::Awaiting::full();
        resume_.resetOnReply = false;
    }
    feedLog().info("space %{public}s: hello{%lld} (%{public}s)", prefix(), static_cast<long long>(lastSyncId), reason);
    logResumeEvent(lastSyncId == 0 ? "hello0" : "helloN", lastSyncId, std::nullopt, std::nullopt, nullptr, reason);
}

// A failed send is only logged and does not take the socket down; that is left to the receive and
// completion events and the timeouts. The format pointer is kept until completion, so it must be a
// string literal or live as long.
void OrvSyncFeed::send(const std::string& text, const char* failureFormat) {
    if (!task_) return;
    task_->send(text, [reach = reach_, failureFormat](const std::optional<std::string>& error) {
        if (!error) return;
        std::lock_guard lock(reach->mutex);
        if (!reach->stopped) feedLog().error(failureFormat, *error);
    });
}

// The caller must hold mutex_. Pages cut off midway leave gaps, so the rows are marked incomplete,
// and if the cursor still had pages outstanding it turns stale, which makes the next hello ask for
// everything.
void OrvSyncFeed::resetPageStateLocked() {
    if (!pendingPages_.empty()) snapshotInvalidated_ = true;
    pendingPages_.clear();
    resume_.awaiting.reset();
    resume_.resetOnReply = false;
    resume_.buffer.clear();
    if (resume_.pagesOutstanding) resume_.stale = true;
}

// Capabilities hold for one connection only; the next welcome states them anew.
void OrvSyncFeed::clearCapabilities() {
    socketOpen_ = false;
    capabilities_ = {};
}

// Ends what belonged to the current connection: frames, pages and timers of an older generation
// are ignored from here on, and writes still in flight fail.
void OrvSyncFeed::forgetConnection() {
    ++generation_;
    awaitingSnapshot_ = false;
    resnapshotAfterPages_ = false;
    ++pageGeneration_;
    {
        std::lock_guard lock(mutex_);
        resetPageStateLocked();
    }
    clearCapabilities();
    failInFlight();
    completenessWork_.cancel();
    resnapshotWork_.cancel();
}

void OrvSyncFeed::stopOnQueue() {
    {
        // From here on reachFrom, onQueue and after drop their work, including whatever is already
        // queued behind this stop.
        std::lock_guard lock(reach_->mutex);
        reach_->stopped = true;
    }
    stopped_ = true;
    // A document save or export waiting for the service ends now instead of at its time-out.
    if (documentEdits_) documentEdits_->stop();
    keepaliveActivity();
    forgetConnection();
    reconnectWork_.cancel();
    if (task_) task_->close(1001);
    task_.reset();
}

// ---- reception ------------------------------------------------------------------------------------

void OrvSyncFeed::receive(const std::shared_ptr<SyncSocket>& socket, std::int64_t generation) {
    // Weak, because the socket keeps this callback: a strong pointer would make it hold itself
    // alive.
    std::weak_ptr<SyncSocket> weakSocket = socket;
    socket->receive([weak = weak_from_this(), reach = reach_, weakSocket, generation](SyncSocket::Received received) {
        reachFrom(weak, reach, [weakSocket, generation, received = std::move(received)](OrvSyncFeed& f) mutable {
            if (generation != f.generation_) return;
            auto socket = weakSocket.lock();
            if (received.error) {
                // The cause is picked from the most final to the least: 4001 revokes for good, a
                // 401 on the upgrade tries a new token, and anything else reconnects after the
                // back-off.
                if (socket && socket->closeCode() == 4001) {
                    std::string reason = socket->closeReason();
                    f.revokeMembership("closed 4001 " + (json::isValidUtf8(reason) ? reason : std::string()));
                } else if (socket && socket->refusedUpgradeStatus() == 401) {
                    f.upgradeUnauthorized("receive: " + *received.error);
                } else {
                    f.socketDown("receive: " + *received.error, true);
                }
                return;
            }
            // Runs before the message is examined, so even a binary message dropped below as
            // invalid UTF-8 proves the connection alive.
            f.keepaliveActivity();
            if (received.message && (!received.binary || OrvFrameReader::isUtf8(*received.message)))
                f.handleFrame(std::move(*received.message));
            // Each receive delivers one message, so the next is asked for only after this one has
            // been handled, which keeps frames in order. The generation is compared again because
            // handling the frame may have ended the connection.
            if (socket && generation == f.generation_) f.receive(socket, generation);
        });
    });
}

void OrvSyncFeed::handleFrame(SyncSocket::Message message) {
    // Taken before the move below, which may leave the message empty.
    const auto bytes = message.size();
    OrvFrame read;
    try {
        read = OrvFrameReader::read(std::move(message), &reach_->stopping);
    } catch (const OrvFrameReader::Abandoned&) {
        return;  // the feed is stopping
    } catch (const std::exception&) {  // not JSON, or more than memory holds: dropped
        read = {};
        // Without members the lookup of "type" fails, so a bad frame takes the same path as one
        // without a type: it is logged and the connection stays up.
        read.members = nullptr;
    }
    Json& frame = read.members;
    const Json* type = member(frame, "type");
    if (!type || !type->is_string()) {
        frameLog_.write(feedLog(), platform::LogLevel::error, "unparsable frame",
                        "space %{public}s: unparsable frame (%ld bytes)", prefix(), static_cast<long>(bytes));
        return;
    }
    const std::string& kind = type->get_ref<const std::string&>();
    if (kind == "welcome") {
        // Only the number 1 switches a capability on; a missing key or another number gives false.
        // Every flag is rewritten, so nothing carries over from an earlier welcome.
        auto flag = [&frame](const char* key) {
            const Json* value = member(frame, key);
            return value && value->is_number() && value->get<double>() == 1.0;
        };
        capabilities_.durableFileWrites = flag("durableFileWrites");
        capabilities_.durableAttachmentWrites = flag("durableAttachmentWrites");
        capabilities_.durableDocRenames = flag("durableDocRenames");
        capabilities_.durableDocWrites = flag("durableDocWrites");
        capabilities_.crossSpaceAttachmentMoves = flag("crossSpaceAttachmentMove");
        capabilities_.clientModifiedTimes = flag("attachmentClientModified");
        capabilities_.newVersionExpectedOwner = flag("attachmentNewVersionExpectedOwner");
        capabilities_.durableWriteVerdicts = flag("durableWriteVerdicts");
        capabilities_.metadataCompareAndSwap = flag("metadataCompareAndSwap");
        handleWelcome(frame);
    } else if (kind == "ping") {
        const Json* ts = member(frame, "ts");
        // Echoes the server's ts value as it came, or 0 if there was none.
        send(json::dump(Json{{"type", "pong"}, {"ts", ts ? *ts : Json(0)}}), "send failed: %{public}s");
    } else if (kind == "snapshot") {
        handleSnapshot(frame, std::move(read.state));
    } else if (kind == "attachments.page") {
        handleAttachmentsPage(frame);
    } else if (kind == "delta") {
        // kind refers to a string inside frame, so neither may be read once the frame has been
        // moved here.
        handleDeltaFrame(OrvResumeCursor::DeltaFrame(std::move(frame), std::move(read.ops)));
    } else if (kind == "err") {
        // When applyWriteReply returns true a full snapshot is requested, since a resume is not
        // asked for here; ack below does the same.
        if (applyWriteReply(frame)) sendHello(false, "write outcome reconciliation", 0, true);
        const Json* code = member(frame, "code");
        const Json* message = member(frame, "message");
        frameLog_.write(feedLog(), platform::LogLevel::error, "server err", "space %{public}s: server err %{public}s: %{public}s",
                        prefix(),
                        code && code->is_string() ? OrvFrameLog::quote(code->get_ref<const std::string&>()) : std::string("?"),
                        message && message->is_string() ? OrvFrameLog::quote(message->get_ref<const std::string&>())
                                                        : std::string());
    } else if (kind == "ack") {
        if (applyWriteReply(frame)) sendHello(false, "write acknowledged", 0, true);
    } else if (kind != "presence" && kind != "publish" && kind != "pong") {
        // Presence, publish and pong frames are dropped silently; any other unknown type is
        // logged, with its name quoted because it is server text.
        frameLog_.write(feedLog(), platform::LogLevel::info, "ignoring", "space %{public}s: ignoring %{public}s", prefix(),
                        OrvFrameLog::quote(kind));
    }
}

void OrvSyncFeed::handleWelcome(const Json& frame) {
    auto current = int64FromJSON(member(frame, "currentSyncId"));
    if (!current) {
        frameLog_.write(feedLog(), platform::LogLevel::error, "welcome",
                        "space %{public}s: welcome without an integer currentSyncId — contract drift?", prefix());
        return;
    }
    // The server speaks the protocol: the next failure starts the back-off afresh. An upgrade
    // alone does not count, or a server that accepts and then breaks the protocol would get a
    // connection a second for ever.
    backoff_ = timings_.backoffStart;
    welcomeSyncId_ = current;
    OrvResumeCursor::Outcome outcome;
    {
        std::lock_guard lock(mutex_);
        // The outcome is worked out under the mutex but acted on after its release. One that
        // carries a note without a reset is only logged, and the connection goes on.
        outcome = resume_.handleWelcome(*current);
    }
    if (outcome.action.kind == OrvResumeCursor::Action::Kind::reset) {
        handleResumeOutcome(outcome, false);
    } else if (outcome.note) {
        frameLog_.write(feedLog(), platform::LogLevel::error, "welcome", "space %{public}s: %{public}s", prefix(),
                        *outcome.note);
        logResumeEvent("reset", outcome.sentCursor, *current, std::nullopt, &outcome, outcome.note);
    }
}

// ---- keepalive ------------------------------------------------------------------------------------

void OrvSyncFeed::keepaliveActivity() {
    ++keepaliveEpoch_;
    awaitedPing_.reset();
}

void OrvSyncFeed::armKeepalive(std::int64_t generation) {
    after(timings_.keepaliveInterval, [generation](OrvSyncFeed& f) { f.keepaliveTick(generation); });
}

void OrvSyncFeed::keepaliveTick(std::int64_t generation) {
    if (generation != generation_ || stopped_ || !socketOpen_ || !task_) return;
    // No ping while a snapshot or pages are on their way; the tick stays armed so pings resume
    // once they are in (the reply watchdogs cover that time).
    if (!awaitingSnapshot_ && !pagesPending()) {
        send(json::dump(Json{{"type", "ping"}}), "keepalive send failed: %{public}s");
        // Further pings do not push the deadline back. With an interval of 20 s and a timeout of
        // 30 s, pings at 0 and 20 share the check armed at 0, which fires at 30.
        if (!awaitedPing_) {
            awaitedPing_ = keepaliveEpoch_;
            after(timings_.keepaliveTimeout,
                  [generation, token = keepaliveEpoch_](OrvSyncFeed& f) { f.keepaliveCheck(generation, token); });
        }
    }
    armKeepalive(generation);
}

void OrvSyncFeed::keepaliveCheck(std::int64_t generation, std::int64_t token) {
    if (generation != generation_ || !task_ || !awaitedPing_ || *awaitedPing_ != token || token != keepaliveEpoch_)
        return;
    // Cleared before the early return, so that the next tick can arm a fresh check once the
    // snapshot or pages are in.
    awaitedPing_.reset();
    if (awaitingSnapshot_ || pagesPending()) return;
    const auto timeout = static_cast<std::int64_t>(std::llround(timings_.keepaliveTimeout));
    OrvCrashReporting::breadcrumb("sync", "keepalive timeout",
                                  {{"timeoutSeconds", timeout}, {"inFlightWrites", inFlightWrites()}}, true);
    OrvCrashReporting::report(OrvDriveSignal::keepaliveTimeout(timeout, inFlightWrites()), env_.wallClock->now());
    socketDown("keepalive timeout: nothing received " + wholeSeconds(timings_.keepaliveTimeout) + " s after a ping",
               true);
}

// ---- the session while the socket is open ----------------------------------------------------------

// The socket carries the token it was opened with for as long as it stays open, so a sign-out or
// another user's sign-in made by another process would otherwise show only at the next reconnect.
// The keychain is looked at every sessionCheckInterval meanwhile (the session client shares one
// read among the process's feeds), and a change signs the feed out as a reconnect would.
void OrvSyncFeed::armSessionCheck(std::int64_t generation) {
    after(timings_.sessionCheckInterval, [generation](OrvSyncFeed& f) { f.sessionCheck(generation); });
}

// Each check arms the next, so the chain ends by itself when the generation moves on or the feed
// signs out. The stored session may be up to one interval old.
void OrvSyncFeed::sessionCheck(std::int64_t generation) {
    if (generation != generation_ || stopped_ || revoked_ || !socketOpen_ || !task_) return;
    const auto stored = env_.auth->sessionAsStoredWithin(seconds(timings_.sessionCheckInterval));
    if (!stored || (accountUserId_ && stored->userId != *accountUserId_)) {
        feedLog().error("space %{public}s: %{public}s in the keychain — closing the socket", prefix(),
                        stored ? "another user is signed in" : "signed out");
        return signOut();
    }
    armSessionCheck(generation);
}

// ---- teardown, reconnect, revocation, session ----------------------------------------------------

void OrvSyncFeed::socketDown(const std::string& reason, bool reconnect) {
    // One failure can be reported several times, by the receive callback, the closed event and the
    // completed event. The first report clears task_, and the rest end here.
    if (!task_) return;
    feedLog().error("space %{public}s: socket down — %{public}s", prefix(), reason);
    // The count is taken before forgetConnection fails the writes, or the breadcrumb would not
    // show what was in flight.
    OrvCrashReporting::breadcrumb("sync", "socket down", {{"inFlightWrites", inFlightWrites()}}, true);
    keepaliveActivity();
    // Lets a 4001 that arrives after this teardown still be recognised as this socket's.
    retiredTaskSerial_ = taskSerial_;
    auto old = std::move(task_);
    task_.reset();
    forgetConnection();
    resnapshotWork_ = {};
    old->close(1001);
    wasDown_ = true;
    if (reconnect) scheduleReconnect();
}

// The service refused the token the socket was opened with. It may have ended the access token
// before its expiry, so the session is renewed once (one grant for every feed and reader that saw
// the refusal) and the feed reconnects with the new token at once. A refused renewal signs the
// user out; a token that was itself just renewed for an upgrade and is refused again is not
// renewed again, the feed backs off instead.
void OrvSyncFeed::upgradeUnauthorized(const std::string& reason) {
    // A copy, because connect overwrites upgradeToken_ with the new token.
    const std::string rejected = upgradeToken_;
    socketDown(reason, false);
    // While no renewal has been made for an upgrade the optional is empty and equals no token, so
    // the first refusal goes on to renew.
    if (renewedForUpgrade_ == rejected) return scheduleReconnect();
    const auto renewed = askSession([&] { return env_.auth->renewAfterUnauthorized(rejected); });
    if (!renewed) return;
    renewedForUpgrade_ = renewed->accessToken;
    if (stopped_ || revoked_ || reconnectWork_) return;
    connect("token renewed");
}

// At most one reconnect is pending. The delay used is the value before doubling: a start of 1 s
// and a cap of 30 s give waits of 1, 2, 4, 8, 16, 30 and then 30 again, until a welcome or a
// session change resets it.
void OrvSyncFeed::scheduleReconnect() {
    if (stopped_ || revoked_ || reconnectWork_) return;
    const double delay = backoff_;
    backoff_ = std::min(backoff_ * 2, timings_.backoffCap);
    reconnectWork_ = after(delay, [delay](OrvSyncFeed& f) {
        // Cleared before connecting, because scheduleReconnect refuses while an item is set and a
        // failure inside connect could then plan no further attempt.
        f.reconnectWork_ = {};
        f.connect("reconnect after " + wholeSeconds(delay) + " s");
    });
}

void OrvSyncFeed::revokeMembership(const std::string& reason) {
    if (revoked_) return;
    // revoked_ is read on the queue, revokedFlag_ under mutex_ by callers on other threads. Both
    // are set before the teardown, so nothing below can schedule a reconnect.
    revoked_ = true;
    {
        std::lock_guard lock(mutex_);
        revokedFlag_ = true;
    }
    // A 4001 from a socket already taken down finds its reconnect planned, so that timer has to go
    // too. In that case the socketDown below usually has nothing left to do.
    reconnectWork_.cancel();
    reconnectWork_ = {};
    socketDown(reason, false);
    feedLog().error("space %{public}s: membership revoked — not reconnecting (%{public}s)", prefix(), reason);
    logResumeEvent("revoked", std::nullopt, std::nullopt, std::nullopt, nullptr, reason);
    env_.notifications->post(membershipRevoked, spaceId_, RevokedInfo{spaceId_});
    notifyChange();
}

// An open socket of the same user is left alone. Without one the feed connects at once with a
// fresh back-off; a reconnect timer still pending then finds the socket in place and does nothing.
void OrvSyncFeed::sessionChanged() {
    if (stopped_) return;
    auto session = env_.auth->session();
    if (!session || (accountUserId_ && session->userId != *accountUserId_)) return signOut();
    if (!task_) {
        backoff_ = timings_.backoffStart;
        connect("session changed");
    }
}

// Plans no reconnect. The generation moves on and task_ is cleared, so later events of the closed
// socket are ignored, while waiting callers are woken to see the signed-out state.
void OrvSyncFeed::signOut() {
    {
        std::lock_guard lock(mutex_);
        signedOut_ = true;
    }
    forgetConnection();
    if (task_) task_->close(1001);
    task_.reset();
    notifyProgress();
    notifyChange();
}

// ---- resume log ----------------------------------------------------------------------------------

void OrvSyncFeed::logResumeEvent(const std::string& event, std::optional<std::int64_t> sentCursor,
                                 std::optional<std::int64_t> replySyncId, std::optional<std::string> resumeOutcome,
                                 const OrvResumeCursor::Outcome* outcome, std::optional<std::string> note) {
    if (!resumeLedgerURL_) return;
    // The server's texts (a resume verdict, an op type in a note) are quoted, never copied whole.
    if (resumeOutcome) resumeOutcome = OrvFrameLog::quote(*resumeOutcome);
    if (note) note = OrvFrameLog::quote(*note);
    OrvResumeLog::Event line{event, sentCursor, replySyncId, std::move(resumeOutcome), std::nullopt, std::nullopt,
                             std::move(note)};
    if (outcome) line.counts = OrvResumeLog::Counts{outcome->received, outcome->applied, outcome->forcing};
    // How far the server was ahead of the cursor sent: a welcome at 150 and a cursor of 120 give
    // 30. It is left out before the connection's first welcome or when no cursor is given.
    if (welcomeSyncId_ && sentCursor) line.lag = *welcomeSyncId_ - *sentCursor;
    OrvResumeLog::append(*resumeLedgerURL_, OrvResumeLog::line(env_.wallClock->now(), spaceId_, line));
}
