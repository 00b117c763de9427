// A sync feed on a manual clock, with a scripted session and fake sockets, for driving its state
// machine frame by frame.
#pragma once

#include "Server/feed/OrvSyncFeed.h"
#include "tests/platform/TestFolder.h"
#include "tests/support/FakeSyncSocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

namespace feedtest {

inline constexpr const char* kSpace = "6f1c2b8e-0d4a-4c53-9a77-1f2e3d4c5b6a";
inline constexpr const char* kUser = "aaaaaaaa-1111-4a2b-9c3d-000000000001";
inline constexpr const char* kOtherUser = "bbbbbbbb-1111-4a2b-9c3d-000000000002";

// A session client whose answers the test sets.
class FakeFeedAuth : public OrvFeedAuth {
public:
    void signIn(const std::string& userId, const std::string& token = "token-1") {
        std::lock_guard lock(mutex);
        stored = Session{token, userId};
        validError.reset();
    }
    void signOut() {
        std::lock_guard lock(mutex);
        stored.reset();
    }
    void failValid(Error error) {
        std::lock_guard lock(mutex);
        validError = std::move(error);
    }
    // The answer of the next bearer reads of `url` (kept for later calls).
    void answer(const std::string& url, std::function<Response()> reply) {
        std::lock_guard lock(mutex);
        replies[url] = std::move(reply);
    }
    std::vector<std::string> requested() const {
        std::lock_guard lock(mutex);
        return urls;
    }

    // Holds every session() call until release(); for keeping the feed's queue busy.
    void hold() {
        std::lock_guard lock(mutex);
        gate = std::make_shared<std::promise<void>>();
        held = gate->get_future().share();
        waiting = false;
    }
    void release() {
        std::shared_ptr<std::promise<void>> opened;
        {
            std::lock_guard lock(mutex);
            opened = std::move(gate);
            held = {};
        }
        if (opened) opened->set_value();
    }
    bool isHolding() const {
        std::lock_guard lock(mutex);
        return waiting;
    }
    // The Recently Deleted answer of the next trash reads (kept for later calls).
    void answerTrash(std::function<OrvTrashRows()> reply) {
        std::lock_guard lock(mutex);
        trash = std::move(reply);
    }

    std::optional<Session> session() override {
        std::shared_future<void> wait;
        {
            std::lock_guard lock(mutex);
            wait = held;
            if (wait.valid()) waiting = true;
        }
        if (wait.valid()) wait.wait();
        std::lock_guard lock(mutex);
        return stored;
    }
    // Another process's change to the keychain: `session` (none: signed out there) is what the next
    // sessionAsStored finds and takes; session() goes on answering what this process knew.
    void changeElsewhere(std::optional<Session> session) {
        std::lock_guard lock(mutex);
        keychain = std::move(session);
    }
    int keychainReads() const {
        std::lock_guard lock(mutex);
        return storedReads;
    }
    std::optional<Session> sessionAsStored() override {
        std::lock_guard lock(mutex);
        ++storedReads;
        if (keychain) {
            stored = *keychain;
            keychain.reset();
        }
        return stored;
    }
    Session validSession() override {
        std::lock_guard lock(mutex);
        if (validError) throw *validError;
        if (!stored) throw Error(Error::Kind::notSignedIn, "not signed in");
        return *stored;
    }
    // The answer of renewAfterUnauthorized: a new token, or a failure; every call is recorded.
    void answerRenewal(std::function<Session(const std::string& rejected)> reply) {
        std::lock_guard lock(mutex);
        renewal = std::move(reply);
    }
    Session renewAfterUnauthorized(const std::string& rejectedToken) override {
        std::function<Session(const std::string&)> reply;
        {
            std::lock_guard lock(mutex);
            renewals.push_back(rejectedToken);
            reply = renewal;
        }
        if (!reply) throw Error(Error::Kind::notSignedIn, "not signed in");
        return reply(rejectedToken);
    }
    Response bearerGET(const std::string& url, const std::optional<std::string>& pinned,
                       const std::function<bool()>& beforeSend, const std::function<bool()>& cancelled) override {
        if (beforeSend && !beforeSend()) throw SendRefused();
        waitIfHeld(cancelled);
        std::function<Response()> reply;
        {
            std::lock_guard lock(mutex);
            urls.push_back(url);
            pinnedTokens.push_back(pinned);
            auto found = replies.find(url);
            if (found == replies.end()) throw Error(Error::Kind::http, "http 404", 404, "not found");
            reply = found->second;
        }
        return reply();
    }
    using Query = std::vector<std::pair<std::string, std::string>>;
    // The answer of the next REST reads (kept for later calls); none: 404.
    void answerRest(std::function<std::string(const std::string& table, const Query& query)> reply) {
        std::lock_guard lock(mutex);
        rest = std::move(reply);
    }
    std::vector<std::pair<std::string, Query>> restRequested() const {
        std::lock_guard lock(mutex);
        return restReads;
    }
    std::string restGET(const std::string& table, const Query& query, const Session& as,
                        const std::function<bool()>& cancelled) override {
        waitIfHeld(cancelled);
        std::function<std::string(const std::string&, const Query&)> reply;
        {
            std::lock_guard lock(mutex);
            restReads.emplace_back(table, query);
            pinnedTokens.push_back(as.accessToken);
            reply = rest;
        }
        if (!reply) throw Error(Error::Kind::http, "http 404", 404, "not found");
        return reply(table, query);
    }
    OrvTrashRows trashedRows(const std::string&, const Session&, const std::function<bool()>& cancelled) override {
        waitIfHeld(cancelled);
        return trashAnswer();
    }
    OrvTrashRows trashedRow(const std::string&, const std::string&, bool, const Session&,
                            const std::function<bool()>& cancelled) override {
        waitIfHeld(cancelled);
        return trashAnswer();
    }
    OrvTrashRows trashAnswer() {
        std::function<OrvTrashRows()> reply;
        {
            std::lock_guard lock(mutex);
            reply = trash;
        }
        return reply ? reply() : OrvTrashRows{};
    }
    OrvDocumentRead readDocument(const std::string&, const std::string&, const std::function<bool()>& cancelled) override {
        waitIfHeld(cancelled);
        throw OrvFeedError::notReady();
    }
    bool documentMembershipRole(const std::string&, const std::string&, const std::function<bool()>& cancelled) override {
        waitIfHeld(cancelled);
        return true;
    }

    // From now on every read is held as a service holding its answer would hold it: until the
    // read's cancel test answers true (it then fails as a cut transfer does), or for at most
    // `holdLimit`, after which it fails with 504.
    void holdReads() {
        std::lock_guard lock(mutex);
        holdingReads = true;
    }
    // Waits until `count` reads have been held, or the deadline passes.
    bool awaitHeldReads(int count, std::chrono::milliseconds within = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex);
        return heldChanged.wait_for(lock, within, [&] { return heldReadCount >= count; });
    }
    int heldReads() const {
        std::lock_guard lock(mutex);
        return heldReadCount;
    }
    void waitIfHeld(const std::function<bool()>& cancelled) {
        std::unique_lock lock(mutex);
        if (!holdingReads) return;
        ++heldReadCount;
        heldChanged.notify_all();
        const auto deadline = std::chrono::steady_clock::now() + holdLimit;
        // The cancel test is asked over and over while the answer is awaited, as the HTTP
        // client's transfer callback asks it.
        while (!(cancelled && cancelled())) {
            if (std::chrono::steady_clock::now() >= deadline)
                throw Error(Error::Kind::http, "held past the test's limit", 504, "held");
            heldChanged.wait_for(lock, std::chrono::milliseconds(5));
        }
        throw Error(Error::Kind::transport, "the read was cancelled");
    }

    mutable std::mutex mutex;
    std::optional<Session> stored;
    std::optional<std::optional<Session>> keychain;  // a change made elsewhere, not yet read
    int storedReads = 0;
    std::optional<Error> validError;
    std::map<std::string, std::function<Response()>> replies;
    std::vector<std::string> urls;
    std::vector<std::optional<std::string>> pinnedTokens;
    std::function<OrvTrashRows()> trash;
    std::function<Session(const std::string&)> renewal;
    std::vector<std::string> renewals;  // the tokens renewAfterUnauthorized was called with
    std::function<std::string(const std::string&, const Query&)> rest;
    std::vector<std::pair<std::string, Query>> restReads;
    std::shared_ptr<std::promise<void>> gate;
    std::shared_future<void> held;
    bool waiting = false;
    bool holdingReads = false;
    int heldReadCount = 0;
    std::chrono::milliseconds holdLimit{10'000};
    std::condition_variable heldChanged;
};

// A snapshot frame with the given rows per bucket (missing buckets empty); defined below.
inline json::Json snapshot(std::int64_t syncId, json::Json buckets = json::Json::object(),
                    json::Json extra = json::Json::object());

class FeedHarness : public ::testing::Test {
protected:
    FeedHarness() {
        auth->signIn(kUser);
        environment.auth = auth;
        environment.syncURL = "wss://sync.example.test:8443/ignored/path?x=1";
        environment.appOrigin = "https://app.example.test";
        environment.container = folder.path();
        environment.sockets = sockets.factory();
        environment.clock = clock;
        environment.wallClock = wallClock;
        environment.notifications = &notifications;
    }
    ~FeedHarness() override {
        if (feed) {
            feed->stop();
            feed->drainForTesting();
        }
    }

    void makeFeed(std::string space = kSpace) { feed = OrvSyncFeed::make(std::move(space), environment); }
    void startFeed() {
        if (!feed) makeFeed();
        feed->start();
        settle();
    }
    // A new feed signed in as kUser, its socket open and its first snapshot in: connected and idle.
    void openIdleFeed() {
        auth->signIn(kUser);
        makeFeed();
        startFeed();
        socket()->open();
        deliver({{"type", "welcome"}, {"currentSyncId", 5}});
        deliver(snapshot(5));
    }
    // Runs the feed's queue until the frames delivered so far have all been handled: a frame
    // waiting in the socket is taken by a receive armed on the queue and handled one hop later.
    void settle() {
        for (int round = 0; round < 100000; ++round) {
            feed->drainForTesting();
            feed->drainForTesting();
            auto current = sockets.last();
            if (!current || current->undelivered() == 0 || current->closedWith()) return;
        }
    }
    void advance(double seconds) {
        clock->advance(std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds)));
        settle();
    }
    std::shared_ptr<FakeSyncSocket> socket() const { return sockets.last(); }
    void deliver(const json::Json& frame) {
        socket()->deliver(frame.dump());
        settle();
    }
    // The frames the current socket sent, parsed.
    std::vector<json::Json> sentFrames(std::shared_ptr<FakeSyncSocket> s = nullptr) const {
        std::vector<json::Json> out;
        for (const auto& text : (s ? s : socket())->sent()) out.push_back(json::parse(text));
        return out;
    }
    std::vector<json::Json> sentOfType(const std::string& type) const {
        std::vector<json::Json> out;
        for (auto& frame : sentFrames())
            if (frame["type"] == type) out.push_back(frame);
        return out;
    }
    json::Json lastHello() const {
        auto hellos = sentOfType("hello");
        return hellos.empty() ? json::Json() : hellos.back();
    }
    std::string resumeLog() {
        OrvResumeLog::flush();
        std::ifstream in(OrvResumeLog::fileIn(folder.path()));
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }

    // The journal syncs its whole file at every change: in memory, a few hundred writes stay cheap.
    platform::testing::TestFolder folder{"orvale-feed", testsupport::memoryBackedRoot()};
    std::shared_ptr<FakeFeedAuth> auth = std::make_shared<FakeFeedAuth>();
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::ManualWallClock> wallClock = std::make_shared<platform::ManualWallClock>();
    platform::NotificationCenter notifications{std::nullopt};
    FakeSyncSockets sockets;
    OrvSyncFeed::Environment environment;
    std::shared_ptr<OrvSyncFeed> feed;
};

inline json::Json snapshot(std::int64_t syncId, json::Json buckets, json::Json extra) {
    json::Json state = {{"episodes", json::Json::array()}, {"folders", json::Json::array()},
                        {"attachments", json::Json::array()}, {"versions", json::Json::array()},
                        {"docs", json::Json::array()}, {"docFolders", json::Json::array()}};
    for (auto& [key, value] : buckets.items()) state[key] = value;
    json::Json frame = {{"type", "snapshot"}, {"syncId", syncId}, {"state", state}};
    for (auto& [key, value] : extra.items()) frame[key] = value;
    return frame;
}

inline json::Json project(const std::string& id) { return {{"id", id}, {"title", id}, {"parentId", nullptr}}; }

inline json::Json file(const std::string& id, const std::string& item) {
    return {{"id", id}, {"itemId", item}, {"fileName", id + ".txt"}, {"fileSize", 1}};
}

}  // namespace feedtest
