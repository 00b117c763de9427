// The sync feed against the emulator over TLS on a loopback port: the real session client on a
// private gnome-keyring (run by with-private-keyring), the network sockets, real files. The feed's
// clock is manual, so back-off waits are advanced by hand; everything else waits on conditions
// with deadlines.
#include "Server/feed/BeastSyncSockets.h"
#include "Server/feed/OrvFeedSession.h"
#include "Server/feed/OrvSyncFeed.h"
#include "Server/session/OrvAuth.h"
#include "Server/session/OrvDriveConfig.h"
#include "Server/journal/OrvFolderMutation.h"
#include "Server/journal/OrvUUID.h"
#include "platform/HttpClient.h"
#include "platform/Keychain.h"
#include "platform/Log.h"
#include "tests/emulator/EmulatorTestSupport.h"
#include "tests/session/DriveConfigFile.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using emulatortest::kAda;
using emulatortest::kBen;
using emulatortest::kFile;
using emulatortest::kFolder;
using emulatortest::kProject;
using emulatortest::kSpace;

namespace {

using testsupport::eventually;

class FeedEmulatorTest : public ::testing::Test {
protected:
    explicit FeedEmulatorTest(const std::string& extraSpaces = "") : emulator(extraSpaces) {
        ::setenv(std::string(platform::HttpClient::caFileVariable).c_str(), emulator.certificates.caFile().c_str(), 1);
        container = emulator.folder.path() / "container";
        std::filesystem::create_directories(container);
        config = sessiontest::emulatorDriveConfig(emulator);
        sessiontest::writeDriveConfig(container, config);

        OrvAuth::Options options = OrvAuth::systemOptions();
        options.container = container;
        options.keychain = std::make_shared<platform::SecretServiceKeychain>();
        options.notificationCenter = &notifications;
        options.wallClock = sessionClock;
        auth = std::make_shared<OrvAuth>(std::move(options));
        token = auth->signIn("ada@example.com", "correct horse").accessToken;
    }
    ~FeedEmulatorTest() override {
        if (feed) {
            feed->stop();
            feed->drainForTesting();
            feed.reset();
        }
        ::unsetenv(std::string(platform::HttpClient::caFileVariable).c_str());
    }

    void startFeed(const std::string& space = kSpace) {
        auto environment = orvfeed::liveEnvironment(std::make_shared<OrvSessionFeedAuth>(auth), config, container);
        environment.clock = clock;
        environment.notifications = &notifications;
        feed = OrvSyncFeed::make(space, std::move(environment));
        feed->start();
    }

    std::optional<OrvSpaceRows> rows() {
        try {
            return feed->rows(false);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    bool hasFileNamed(const std::string& name) {
        auto current = rows();
        return current && std::any_of(current->files.begin(), current->files.end(),
                                      [&](const OrvFile& f) { return f.name == name; });
    }
    std::int64_t cursor() { return feed->cursorForTesting().cursor.value_or(0); }

    // The requests of a route the emulator answered, by status.
    std::vector<long> answered(const std::string& route) {
        std::vector<long> out;
        for (const auto& request : emulator.control("GET", "requests").json())
            if (request["route"] == route) out.push_back(request["status"].get<long>());
        return out;
    }
    std::vector<long> upgrades() { return answered("sync.upgrade"); }
    // Advances the feed's clock a second at a time until the feed has started its `connectsWanted`th
    // connection (its back-off has run out), then waits for `condition` with the clock still: moving
    // it on while the new connection is being answered would fire that connection's reply watchdog.
    // The feed's own log lines are counted, not the emulator's requests: a step must be cheap, as a
    // reply watchdog takes a minute of clock to fire.
    template <class F>
    bool afterReconnect(std::size_t connectsWanted, F&& condition) {
        const bool reconnected = eventually([&] {
            if (logs.count("connecting (") >= connectsWanted) return true;
            clock->advance(1s);
            return false;
        });
        return reconnected && eventually(condition);
    }
    void addTeammateFile(const std::string& name) {
        auto reply = emulator.control("POST", "teammate-file",
                                      {{"spaceId", kSpace}, {"actorId", kBen}, {"itemId", kProject}, {"fileName", name}});
        ASSERT_EQ(reply.status, 200) << reply.body;
    }
    std::string resumeLog() {
        OrvResumeLog::flush();
        std::ifstream in(OrvResumeLog::fileIn(container));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    platform::LogCapture logs;
    emulatortest::EmulatorHarness emulator;
    std::filesystem::path container;
    OrvDriveConfig config;
    platform::NotificationCenter notifications{std::nullopt};
    std::shared_ptr<OrvAuth> auth;
    std::string token;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    // The session client's clock: it starts now, and moving it on makes the session need renewing.
    std::shared_ptr<platform::ManualWallClock> sessionClock =
        std::make_shared<platform::ManualWallClock>(std::chrono::system_clock::now());
    std::shared_ptr<OrvSyncFeed> feed;
};

TEST_F(FeedEmulatorTest, TakesTheSnapshotThenFollowsADeltaWithoutLoggingTheToken) {
    startFeed();
    ASSERT_TRUE(eventually([&] { return hasFileNamed("notes.txt"); }));
    auto snapshot = *rows();
    EXPECT_TRUE(snapshot.complete);
    ASSERT_EQ(snapshot.items.size(), 1u);
    EXPECT_EQ(snapshot.items[0].id, kProject);
    ASSERT_EQ(snapshot.files.size(), 1u);
    EXPECT_EQ(snapshot.files[0].id, kFile);
    EXPECT_EQ(upgrades(), std::vector<long>{101});
    const auto before = cursor();

    addTeammateFile("beat.wav");
    ASSERT_TRUE(eventually([&] { return hasFileNamed("beat.wav"); }));
    EXPECT_GT(cursor(), before);
    EXPECT_EQ(upgrades().size(), 1u);  // the change came over the open socket

    for (const auto& record : logs.records()) EXPECT_EQ(record.message.find(token), std::string::npos) << record.message;
}

TEST_F(FeedEmulatorTest, ResumesFromItsCursorAfterTheServerDropsTheSocket) {
    startFeed();
    ASSERT_TRUE(eventually([&] { return hasFileNamed("notes.txt"); }));
    addTeammateFile("first.txt");  // a cursor past the fixture's
    ASSERT_TRUE(eventually([&] { return hasFileNamed("first.txt") && cursor() > 0; }));

    // The server goes away; a teammate's change lands while the feed is down.
    ASSERT_EQ(emulator.control("POST", "sync-close", {{"spaceId", kSpace}, {"code", 1011}}).status, 200);
    ASSERT_TRUE(eventually([&] { return logs.contains("socket down"); }));
    addTeammateFile("while-away.txt");

    ASSERT_TRUE(afterReconnect(2, [&] { return hasFileNamed("while-away.txt"); }));
    EXPECT_EQ(upgrades(), (std::vector<long>{101, 101}));
    // The second hello carried the cursor, and the server answered with the missed delta.
    EXPECT_NE(resumeLog().find("reply-delta"), std::string::npos) << resumeLog();
    EXPECT_TRUE(hasFileNamed("notes.txt"));
}

TEST_F(FeedEmulatorTest, ADropMidSnapshotReconnectsAndTakesAWholeSnapshot) {
    // Every snapshot is held back until the first connection has given up waiting for one.
    ASSERT_EQ(emulator.control("POST", "faults", {{"frame", "snapshot"}, {"drop", true}, {"times", 0}}).status, 200);
    startFeed();
    ASSERT_TRUE(eventually([&] { return logs.contains("socket open"); }));
    ASSERT_TRUE(eventually([&] {
        if (logs.contains("snapshot response timed out")) return true;
        clock->advance(1s);
        return false;
    }));
    ASSERT_EQ(emulator.control("DELETE", "faults").status, 200);
    ASSERT_TRUE(afterReconnect(2, [&] { return hasFileNamed("notes.txt"); }));
    EXPECT_EQ(upgrades().size(), 2u);
    EXPECT_TRUE(rows()->complete);
}

TEST_F(FeedEmulatorTest, RevocationStopsTheFeedForGood) {
    std::promise<std::string> revoked;
    auto observer = notifications.addObserver(OrvSyncFeed::membershipRevoked, std::nullopt, [&](const auto& note) {
        revoked.set_value(std::any_cast<OrvSyncFeed::RevokedInfo>(note.payload).spaceId);
    });
    startFeed();
    ASSERT_TRUE(eventually([&] { return hasFileNamed("notes.txt"); }));

    ASSERT_EQ(emulator.control("POST", "revoke", {{"spaceId", kSpace}, {"userId", kAda}}).status, 200);
    auto announced = revoked.get_future();
    ASSERT_EQ(announced.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(announced.get(), kSpace);
    EXPECT_TRUE(feed->isRevoked());
    EXPECT_THROW(feed->rows(false), OrvFeedError);

    clock->advance(120s);  // past every back-off
    feed->drainForTesting();
    EXPECT_EQ(upgrades().size(), 1u);
}

TEST_F(FeedEmulatorTest, AWriteIsAcknowledgedThenConfirmedByASnapshotAndARefusalIsRejected) {
    startFeed();
    ASSERT_TRUE(eventually([&] { return hasFileNamed("notes.txt"); }));
    ASSERT_TRUE(eventually([&] { return feed->folderWritesAvailable(); }));

    auto operation = feed->prepare(OrvFolderMutation{OrvFolderMutation::Rename{*OrvUUID::parse(kFolder), "Stems 2"}},
                                   "req-emulator-rename");
    const auto syncId = feed->dispatchAndWait(operation, false);
    EXPECT_GT(syncId, 0);
    auto current = rows();
    ASSERT_TRUE(current);
    EXPECT_GE(current->syncId.value_or(0), syncId);
    ASSERT_EQ(current->folders.size(), 1u);
    EXPECT_EQ(current->folders[0].name, "Stems 2");
    EXPECT_EQ(feed->acknowledgedReceipt("req-emulator-rename")->syncId, syncId);

    auto missing = feed->prepare(
        OrvFolderMutation{OrvFolderMutation::Rename{*OrvUUID::parse("0f000000-0000-4000-8000-00000000beef"), "X"}},
        "req-emulator-missing");
    try {
        feed->dispatchAndWait(missing, false);
        ADD_FAILURE() << "a rename of a missing folder was accepted";
    } catch (const OrvWriteError& error) {
        EXPECT_EQ(error, OrvWriteError::rejected("invalid_op"));
    }
}

TEST_F(FeedEmulatorTest, StopWaitsForAConnectThatIsRenewingTheSessionAndLeavesNothingRunning) {
    // The connect renews the session first, over TLS, and the service holds that renewal.
    ASSERT_EQ(emulator.control("POST", "faults", {{"route", "auth.token"}, {"hold", true}}).status, 200);
    sessionClock->advance(2h);
    startFeed();
    auto stopping = std::async(std::launch::async, [&] {
        feed->stop();
        auto session = auth->session();
        return session && session->accessToken != token;  // renewed before stop() returned
    });
    EXPECT_EQ(stopping.wait_for(200ms), std::future_status::timeout);
    // A release frees the renewals held so far; the renewal may not have arrived yet.
    ASSERT_TRUE(eventually([&] {
        EXPECT_EQ(emulator.control("POST", "release").status, 200);
        return stopping.wait_for(10ms) == std::future_status::ready;
    }));
    EXPECT_TRUE(stopping.get());

    // Nothing of the feed runs on: the test's release ends it here, its threads joined.
    std::weak_ptr<OrvSyncFeed> weak = feed;
    feed.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_LE(upgrades().size(), 1u);
}

// A space with one project of 20,000 files: the snapshot is cut, the project's page comes back
// at the row limit, and the feed reads the project's rows from the REST tables in pages.
class FeedEmulatorBigProject : public FeedEmulatorTest {
protected:
    static constexpr const char* kArchive = "5ace0000-0000-4000-8000-000000000006";
    FeedEmulatorBigProject()
        : FeedEmulatorTest(std::string(R"({"id":")") + kArchive + R"(","name":"Archive","members":[{"userId":")" + kAda +
                           R"(","role":"owner"}],"generate":{"projects":1,"filesPerProject":20000,"foldersPerProject":3}})") {}
};

TEST_F(FeedEmulatorBigProject, AProjectOf20000FilesIsCompletedThroughPagedReads) {
    startFeed(kArchive);
    // Waits on the log: a read of the rows copies 20,000 of them. A checked build on a busy
    // machine takes about half a minute here.
    ASSERT_TRUE(eventually([&] { return logs.contains("all attachment pages in"); }, 240s));
    auto complete = *rows();
    EXPECT_TRUE(complete.complete);
    EXPECT_EQ(complete.files.size(), 20000u);
    EXPECT_EQ(complete.folders.size(), 3u);
    EXPECT_TRUE(logs.contains("attachment page reached the server row limit"));
    EXPECT_EQ(upgrades(), std::vector<long>{101});  // completed on the first connection
    EXPECT_EQ(answered("rest.task_attachments"), std::vector<long>(21, 200));  // 20 full pages and an empty one
    EXPECT_EQ(answered("rest.attachment_folders"), std::vector<long>{200});
}

// ---- the network sockets alone ----

struct SocketOutcome {
    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
    std::optional<std::optional<std::string>> completed;

    SyncSocket::Events events() {
        SyncSocket::Events events;
        events.opened = [this](SyncSocket&) {
            std::lock_guard lock(mutex);
            opened = true;
            changed.notify_all();
        };
        events.completed = [this](SyncSocket&, const std::optional<std::string>& error) {
            std::lock_guard lock(mutex);
            completed = error;
            changed.notify_all();
        };
        return events;
    }
    // The error the connection ended with (empty optional: a clean end); none when it did not end.
    std::optional<std::optional<std::string>> waitForEnd() {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 20s, [&] { return completed.has_value(); });
        return completed;
    }
};

class SyncSocketTest : public ::testing::Test {
protected:
    SyncSocket::Request request(const std::string& base) {
        SyncSocket::Request r;
        r.url = base.starts_with("wss://") ? *OrvSyncFeed::socketURL(base, kSpace, "c0ffee00-0000-4000-8000-000000000000")
                                           : base;
        r.headers = {{"Authorization", "Bearer " + emulator.tokenOf("ada@example.com")}, {"Origin", emulator.origin()}};
        r.timeoutSeconds = 10;
        return r;
    }
    emulatortest::EmulatorHarness emulator;
};

TEST_F(SyncSocketTest, TheTestAuthorityIsTrustedAndHelloQueuedBeforeTheUpgradeIsAnswered) {
    auto sockets = BeastSyncSockets::make({emulator.certificates.caFile()});
    SocketOutcome outcome;
    auto socket = sockets(request(emulator.syncURL()), outcome.events());
    std::promise<std::optional<std::string>> sent;
    socket->send(json::dump({{"type", "hello"}, {"clientId", "c0ffee00-0000-4000-8000-000000000000"}, {"lastSyncId", 0}}),
                 [&](const std::optional<std::string>& error) { sent.set_value(error); });
    std::promise<SyncSocket::Received> first;
    socket->receive([&](SyncSocket::Received received) { first.set_value(std::move(received)); });
    auto answer = first.get_future();
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    auto received = answer.get();
    ASSERT_TRUE(received.message) << received.error.value_or("");
    EXPECT_EQ(json::parse(received.message->joined())["type"], "welcome");
    EXPECT_EQ(sent.get_future().get(), std::nullopt);
    {
        std::lock_guard lock(outcome.mutex);
        EXPECT_TRUE(outcome.opened);
    }
    socket->close(1000);
    auto end = outcome.waitForEnd();
    ASSERT_TRUE(end);
}

// A refused connection says why, down to the certificate check's reason.
TEST_F(SyncSocketTest, RefusesUntrustedAndWrongHostCertificatesAndPlainTextOffThisMachine) {
    // Emulators serving another host's certificate and an expired one, both signed by the trusted authority.
    auto serving = [&](const testsupport::CertificateFiles& files) {
        auto model = std::make_shared<emulator::EmulatorModel>(emulator.clock);
        model->loadFixture(emulatortest::fixtureText(emulator.passkey));
        emulator::ServerOptions options;
        options.tlsCertificate = files.certificate;
        options.tlsKey = files.key;
        auto server = std::make_unique<emulator::EmulatorServer>(model, options);
        server->start();
        return server;
    };
    auto otherHost = serving(emulator.certificates.otherHost());
    auto expired = serving(emulator.certificates.expiredLoopback());

    struct Case {
        const char* name;
        std::string url;
        std::filesystem::path trusted;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"foreign authority", emulator.syncURL(), emulator.certificates.foreignCaFile(),
         "TLS handshake failed: the server's certificate was refused: unable to get local issuer certificate"},
        {"other host name", otherHost->syncURL(), emulator.certificates.caFile(),
         "TLS handshake failed: the server's certificate was refused: IP address mismatch"},
        {"expired", expired->syncURL(), emulator.certificates.caFile(),
         "TLS handshake failed: the server's certificate was refused: certificate has expired"},
        {"plain text to another machine", "ws://sync.example.test", emulator.certificates.caFile(),
         "not a usable WebSocket address"},
        {"unreadable authority file", emulator.syncURL(), emulator.folder.path() / "missing.pem",
         "cannot read the trusted certificates"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sockets = BeastSyncSockets::make({c.trusted});
        SocketOutcome outcome;
        auto socket = sockets(request(c.url), outcome.events());
        auto end = outcome.waitForEnd();
        ASSERT_TRUE(end);
        ASSERT_TRUE(*end);
        EXPECT_NE((*end)->find(c.error), std::string::npos) << **end;
        std::lock_guard lock(outcome.mutex);
        EXPECT_FALSE(outcome.opened);
    }
    otherHost->stop();
    expired->stop();
}

}  // namespace
