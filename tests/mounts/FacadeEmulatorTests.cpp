// The facade's write repairs against the emulator over TLS: the real session client on a private
// gnome-keyring, a tree builder holding a real sync feed, real journals. The feed's clock and the
// wall clock of the journal and the reconcile are manual; everything else waits on conditions
// with deadlines.
#include "Common/CommonError.h"
#include "Server/feed/OrvFeedSession.h"
#include "Server/feed/OrvSyncFeed.h"
#include "Server/journal/OrvFolderMutation.h"
#include "Server/journal/OrvParkedWrites.h"
#include "Server/journal/OrvUUID.h"
#include "Server/documents/OrvDocumentEditTransport.h"
#include "Server/mounts/OrvDocumentRepairs.h"
#include "Server/mounts/OrvFacadeBackend.h"
#include "Server/mounts/OrvMounts.h"
#include "Server/mounts/OrvFacadeScope.h"
#include "Server/mounts/OrvPendingWrites.h"
#include "Server/mounts/OrvReconcileWrites.h"
#include "Server/session/OrvAuth.h"
#include "Server/session/OrvDriveConfig.h"
#include "Server/tree/OrvSource.h"
#include "platform/AtomicFile.h"
#include "platform/HttpClient.h"
#include "platform/Keychain.h"
#include "platform/SharedDefaults.h"
#include "tests/emulator/EmulatorTestSupport.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iostream>

using namespace std::chrono_literals;
using emulatortest::kAda;
using emulatortest::kDoc;
using emulatortest::kFolder;
using emulatortest::kSpace;

namespace {

using testsupport::eventually;

class FacadeEmulatorTest : public ::testing::Test {
protected:
    FacadeEmulatorTest() {
        ::setenv(std::string(platform::HttpClient::caFileVariable).c_str(), emulator.certificates.caFile().c_str(), 1);
        container = emulator.folder.path() / "container";
        std::filesystem::create_directories(container);
        config.supabaseURL = emulator.origin();
        config.supabasePublishableKey = emulatortest::kPublishableKey;
        config.appOrigin = emulator.origin();
        config.syncURL = emulator.syncURL();
        std::ofstream(container / std::string(OrvDriveConfig::fileName))
            << json::dump({{"supabaseURL", config.supabaseURL},
                           {"supabasePublishableKey", config.supabasePublishableKey},
                           {"appOrigin", config.appOrigin},
                           {"syncURL", config.syncURL}});
        OrvAuth::Options options = OrvAuth::systemOptions();
        options.container = container;
        options.keychain = keychain;
        options.notificationCenter = &notifications;
        auth = std::make_shared<OrvAuth>(std::move(options));
        auth->signIn("ada@example.com", "correct horse");

        auto environment = orvfeed::liveEnvironment(std::make_shared<OrvSessionFeedAuth>(auth), config, container);
        environment.clock = clock;
        environment.wallClock = wall;
        environment.journalEnvironment.clock = wall;
        environment.notifications = &notifications;
        environment.timings.keepaliveInterval = 1e9;  // the clock jumps: no keepalive may time out
        feed = OrvSyncFeed::make(kSpace, std::move(environment));

        OrvSource::Setup setup;
        setup.domainIdentifier = OrvUUID(kAda).upperText();  // found ignoring case
        setup.rootId = OrvSource::ItemIdentifier(1);
        setup.trashId = OrvSource::ItemIdentifier(2);
        setup.container = container;
        setup.wallClock = wall;
        setup.monotonicClock = clock;
        setup.notificationCenter = &notifications;
        source = OrvSource::make(std::move(setup));
        {
            std::lock_guard guard(source->lock);
            source->feeds[kSpace] = feed;
        }
        feed->start();

        scope.container = container;
        scope.signedInUser = [auth = auth]() -> std::optional<std::string> {
            auto session = auth->session();
            return session ? std::optional(session->userId) : std::nullopt;
        };
        scope.liveSources = [this] { return std::vector<std::shared_ptr<OrvSource>>{source}; };
        scope.wallClock = wall;
        scope.defaults = std::make_shared<platform::SharedDefaults>(container / "shared-defaults.json");

        parkedObserver = platform::NotificationCenter::shared().addObserver(
            OrvParkedWrites::mayProceed, std::nullopt, [this](const auto&) { ++parkedPosts; });
    }
    ~FacadeEmulatorTest() override {
        source->stop();
        ::unsetenv(std::string(platform::HttpClient::caFileVariable).c_str());
    }

    // A folder rename dispatched while `frame` ("dispatch": lost on its way; "ack": lost on its
    // way back) is dropped; answers its opId once its outcome is known to be unknown.
    std::string lostRename(const std::string& name, const std::string& frame) {
        EXPECT_TRUE(eventually([&] { return feed->folderWritesAvailable(); }));
        EXPECT_EQ(emulator.control("POST", "faults", {{"frame", frame}, {"drop", true}, {"times", 1}}).status, 200);
        auto operation = feed->prepare(OrvFolderMutation{OrvFolderMutation::Rename{OrvUUID(kFolder), name}},
                                       "req-" + name);
        auto answered = sendUnanswered([&](auto completion) { feed->dispatch(operation, false, completion); });
        EXPECT_EQ(answered, OrvWriteResult::failure(OrvWriteError::outcomeUnknown(operation.opId)));
        return operation.opId;
    }

    // Runs `send` with a completion and moves the feed's clock on until it is answered (a write
    // nobody answers times out on that clock).
    template <class Send>
    OrvWriteResult sendUnanswered(Send&& send) {
        auto answer = std::make_shared<std::promise<OrvWriteResult>>();
        auto result = answer->get_future();
        send([answer](const OrvWriteResult& r) { answer->set_value(r); });
        EXPECT_TRUE(eventually([&] {
            if (result.wait_for(0s) == std::future_status::ready) return true;
            clock->advance(1s);
            return false;
        }));
        return result.get();
    }

    OrvPendingWrite rowOf(const std::string& opId) {
        for (const auto& row : OrvPendingWrites::report(scope).writes)
            if (row.id == opId) return row;
        ADD_FAILURE() << opId << " is not in the report";
        return {};
    }

    // The service's folder name and how many logged ops carry `opId`.
    std::string folderName() {
        const auto state = emulator.control("GET", "state").json();
        for (const auto& space : state["spaces"])
            for (const auto& folder : space["folders"])
                if (folder["id"] == kFolder) return folder["name"];
        return "<none>";
    }
    int opsLogged(const std::string& opId) {
        int count = 0;
        const auto state = emulator.control("GET", "state").json();
        for (const auto& space : state["spaces"])
            for (const auto& op : space["ops"])
                if (op.dump().find(opId) != std::string::npos) ++count;
        return count;
    }

    std::filesystem::path journalFile() {
        return OrvWriteJournal::fileURL(container / OrvWriteJournal::folderName, kAda, kSpace);
    }

    emulatortest::EmulatorHarness emulator;
    std::filesystem::path container;
    OrvDriveConfig config;
    platform::NotificationCenter notifications{std::nullopt};
    std::shared_ptr<platform::SecretServiceKeychain> keychain = std::make_shared<platform::SecretServiceKeychain>();
    std::shared_ptr<OrvAuth> auth;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::ManualWallClock> wall =
        std::make_shared<platform::ManualWallClock>(std::chrono::system_clock::now());
    std::shared_ptr<OrvSyncFeed> feed;
    std::shared_ptr<OrvSource> source;
    OrvFacadeScope scope;
    std::atomic<int> parkedPosts{0};
    platform::ObserverToken parkedObserver;
};

TEST_F(FacadeEmulatorTest, ARenameLostOnItsWayIsSettledOnlyOnceTenMinutesHavePassed) {
    const auto opId = lostRename("Stems 2", "dispatch");
    EXPECT_EQ(rowOf(opId).title, "Stems 2");

    // Too recent to tell a lost write from one still being applied.
    auto outcomes = OrvReconcileWrites::reconcileWrites(scope, false);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].verdict, OrvReconcileOutcome::Verdict::leftAlone);
    EXPECT_NE(outcomes[0].reason.find("too recent"), std::string::npos) << outcomes[0].reason;

    // Ten minutes on, a dry run proves it unapplied and writes nothing.
    wall->advance(600s);
    const auto before = platform::AtomicFile::read(journalFile());
    OrvParkedWrites::park();
    outcomes = OrvReconcileWrites::reconcileWrites(scope, false);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].opId, opId);
    EXPECT_EQ(outcomes[0].verdict, OrvReconcileOutcome::Verdict::wouldSettle) << outcomes[0].reason;
    EXPECT_EQ(platform::AtomicFile::read(journalFile()), before);
    EXPECT_EQ(parkedPosts.load(), 0);

    // Applied: closed in the journal, parked writes released once, the list empty.
    outcomes = OrvReconcileWrites::reconcileWrites(scope, true);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].verdict, OrvReconcileOutcome::Verdict::settled) << outcomes[0].reason;
    EXPECT_EQ(parkedPosts.load(), 1);
    EXPECT_TRUE(OrvPendingWrites::report(scope).writes.empty());
    EXPECT_EQ(folderName(), "Stems");
    EXPECT_EQ(opsLogged(opId), 0);

    // Nothing is left to settle.
    EXPECT_TRUE(OrvReconcileWrites::reconcileWrites(scope, true).empty());
    EXPECT_EQ(parkedPosts.load(), 1);
}

TEST_F(FacadeEmulatorTest, ARetryAppliesTheRenameOnceAndADismissalClosesOnlyWhatTheUserSaw) {
    // The service applied it; its answer was lost.
    const auto applied = lostRename("Stems 2", "ack");
    const auto row = rowOf(applied);
    EXPECT_FALSE(row.canDismiss);  // sent once: it may still be answered
    auto result = sendUnanswered([&](auto completion) { OrvPendingWrites::retryWrite(scope, row, completion); });
    ASSERT_TRUE(result.isSuccess()) << result.error().description();
    EXPECT_EQ(result.receipt().opId, applied);
    EXPECT_EQ(folderName(), "Stems 2");
    EXPECT_EQ(opsLogged(applied), 1);
    EXPECT_TRUE(OrvPendingWrites::report(scope).writes.empty());

    // Lost twice on its way: it may be dismissed, but only as it was listed.
    const auto lost = lostRename("Stems 3", "dispatch");
    ASSERT_EQ(emulator.control("POST", "faults", {{"frame", "dispatch"}, {"drop", true}, {"times", 1}}).status, 200);
    const auto once = rowOf(lost);
    result = sendUnanswered([&](auto completion) { OrvPendingWrites::retryWrite(scope, once, completion); });
    EXPECT_EQ(result, OrvWriteResult::failure(OrvWriteError::outcomeUnknown(lost)));
    auto twice = rowOf(lost);
    ASSERT_TRUE(twice.canDismiss);
    EXPECT_EQ(twice.attempts, 2);

    auto dismiss = [&](const OrvPendingWrite& row) {
        std::promise<std::variant<bool, OrvWriteError>> answer;
        OrvPendingWrites::dismissWrite(scope, row, [&](const auto& a) { answer.set_value(a); });
        auto future = answer.get_future();
        EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
        return future.get();
    };
    auto stale = twice;
    stale.attempts = 1;  // a row from before the second send
    EXPECT_EQ(dismiss(stale), (std::variant<bool, OrvWriteError>(false)));
    EXPECT_EQ(rowOf(lost).attempts, 2);
    OrvParkedWrites::park();
    EXPECT_EQ(dismiss(twice), (std::variant<bool, OrvWriteError>(true)));
    EXPECT_EQ(parkedPosts.load(), 1);
    EXPECT_TRUE(OrvPendingWrites::report(scope).writes.empty());
    EXPECT_EQ(folderName(), "Stems 2");
    EXPECT_EQ(opsLogged(lost), 0);
}

TEST_F(FacadeEmulatorTest, WithoutALiveFeedOrSignedOutNothingIsReconciledOrRetried) {
    const auto opId = lostRename("Stems 2", "dispatch");
    wall->advance(600s);
    const auto row = rowOf(opId);

    // The space switched off: its records are left alone with the reason.
    {
        std::lock_guard guard(source->lock);
        source->feeds.clear();
    }
    auto outcomes = OrvReconcileWrites::reconcileWrites(scope, true);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].verdict, OrvReconcileOutcome::Verdict::leftAlone);
    EXPECT_NE(outcomes[0].reason.find("no fresh server read for space 5ace0000: "), std::string::npos);
    EXPECT_NE(outcomes[0].reason.find("is not mounted on a live Orv connection"), std::string::npos);
    {
        std::lock_guard guard(source->lock);
        source->feeds[kSpace] = feed;
    }

    // Signed out: the reconcile refuses and retry refuses with the sign-in text; the write stays listed.
    auth->signOut();
    EXPECT_THROW(OrvReconcileWrites::reconcileWrites(scope, false), CommonError);
    std::optional<OrvWriteResult> retried;
    OrvPendingWrites::retryWrite(scope, row, [&](const OrvWriteResult& r) { retried = r; });
    EXPECT_EQ(retried, OrvWriteResult::failure(OrvWriteError::notSent(OrvPendingWrites::signInToActMessage)));
    scope.defaults->set(OrvMounts::accountKey, kAda);
    EXPECT_EQ(OrvPendingWrites::report(scope).writes.size(), 1u);
}

TEST_F(FacadeEmulatorTest, ARetryInFlightWhenTheDriveStopsIsAnsweredOnceAndStaysListed) {
    const auto opId = lostRename("Stems 2", "dispatch");
    const auto row = rowOf(opId);
    // The service holds the resent write's answer; the drive stops meanwhile.
    ASSERT_EQ(emulator.control("POST", "faults", {{"frame", "ack"}, {"hold", true}, {"times", 1}}).status, 200);
    std::atomic<int> answers{0};
    auto answer = std::make_shared<std::promise<OrvWriteResult>>();
    OrvPendingWrites::retryWrite(scope, row, [&, answer](const OrvWriteResult& result) {
        if (++answers == 1) answer->set_value(result);
    });
    ASSERT_TRUE(eventually([&] { return opsLogged(opId) == 1; }));  // applied, its answer held
    source->stop();
    auto future = answer->get_future();
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(future.get(), OrvWriteResult::failure(OrvWriteError::outcomeUnknown(opId)));
    EXPECT_EQ(emulator.control("POST", "release").status, 200);
    // Still unconfirmed on this machine, now sent twice: it may be dismissed or retried later.
    const auto after = rowOf(opId);
    EXPECT_EQ(after.attempts, 2);
    EXPECT_TRUE(after.canDismiss);
    EXPECT_EQ(answers.load(), 1);
}

TEST_F(FacadeEmulatorTest, ADocumentSaveLostOnItsWayIsListedExportedRetriedAndCleared) {
    ASSERT_TRUE(eventually([&] { return feed->folderWritesAvailable(); }));
    scope.websiteOrigin = "https://orvale.example.test";
    const auto base = feed->exportEditBase(kDoc);
    const auto request =
        feed->documentEditTransport()->journal().prepareSave("req-doc-save", kDoc, base.journalKey(), "# Lyrics\n\nNew verse\n");
    ASSERT_EQ(emulator.control("POST", "faults", {{"route", "api.docs.external-save"}, {"drop", true}, {"times", 1}}).status,
              200);
    EXPECT_THROW(feed->sendDocumentSave(request), OrvWriteError);

    auto rows = OrvDocumentRepairs::documentRecovery(scope);
    ASSERT_EQ(rows.size(), 1u);
    auto row = rows[0];
    EXPECT_EQ(row.id, std::string(kSpace) + ":" + request.saveId);
    EXPECT_TRUE(row.canRetry);
    EXPECT_FALSE(row.canClear);
    EXPECT_EQ(OrvDocumentRepairs::documentRecoveryMarkdown(scope, row), "# Lyrics\n\nNew verse\n");
    try {
        OrvDocumentRepairs::clearDocumentSave(scope, row);
        ADD_FAILURE() << "an unconfirmed save was cleared";
    } catch (const OrvWriteError& error) {
        EXPECT_EQ(error, OrvWriteError::notSent(OrvDocumentRepairs::mustKeep));
    }

    EXPECT_EQ(OrvDocumentRepairs::retryDocumentSave(scope, row), std::nullopt);  // applied as it was
    rows = OrvDocumentRepairs::documentRecovery(scope);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].canRetry);
    EXPECT_TRUE(rows[0].canClear);
    try {
        OrvDocumentRepairs::retryDocumentSave(scope, rows[0]);
        ADD_FAILURE() << "a confirmed save was sent again";
    } catch (const OrvWriteError& error) {
        EXPECT_EQ(error, OrvWriteError::notSent(OrvDocumentRepairs::cannotRetry));
    }
    OrvDocumentRepairs::clearDocumentSave(scope, rows[0]);
    EXPECT_TRUE(OrvDocumentRepairs::documentRecovery(scope).empty());

    // The service took the text once.
    bool found = false;
    const auto state = emulator.control("GET", "state").json();
    for (const auto& space : state["spaces"])
        for (const auto& doc : space["docs"])
            if (doc["id"] == kDoc) found = doc["markdown"].get<std::string>().find("New verse") != std::string::npos;
    EXPECT_TRUE(found);
}

// The checks of who is signed in that one request makes share keychain reads (each a D-Bus round
// trip to the secret service): a document read or save reads once before its export or save goes
// out and once after it, whatever it checks meanwhile; a facade command reads once.
TEST_F(FacadeEmulatorTest, TheChecksOfOneRequestShareItsKeychainReads) {
    ASSERT_TRUE(eventually([&] { return feed->folderWritesAvailable(); }));
    auto reads = [&] { return keychain->readsMade(); };
    // A document read with editing on, in the drive's order: the membership, the export between
    // two account checks, the base tied to the file's revision.
    std::int64_t revision = 0;  // the file's, as the drive would tie it: one per revision read
    auto readDocument = [&] {
        EXPECT_TRUE(feed->memberRole());
        const auto base = feed->exportEditBase(kDoc);
        revision = base.baseContentRev;
        feed->verifyEditBase(base, revision);
    };
    // A save in the drive's order: membership, the base, the account, the journal, both again, the
    // save between two account checks.
    int saves = 0;
    auto save = [&] {
        EXPECT_TRUE(feed->memberRole());
        const auto base = feed->prepareDocumentSave(kDoc, revision);
        auto transport = feed->documentEditTransport();
        transport->checkAccount();
        const std::string n = std::to_string(++saves);
        const auto request =
            transport->journal().prepareSave("req-save-" + n, kDoc, base.journalKey(), "# Lyrics\n\nVerse " + n + "\n");
        EXPECT_TRUE(feed->memberRole());
        feed->sendDocumentSave(request);
    };
    struct Cost {
        std::uint64_t alone = 0;
        std::uint64_t inRequest = 0;
    };
    auto cost = [&](const std::function<void()>& step, const std::function<void()>& before = {}) {
        Cost out;
        if (before) before();
        auto start = reads();
        step();
        out.alone = reads() - start;
        if (before) before();
        OrvAuth::RequestScope request;
        start = reads();
        step();
        out.inRequest = reads() - start;
        return out;
    };
    const auto read = cost(readDocument);
    EXPECT_EQ(read.inRequest, 2u);
    EXPECT_GT(read.alone, read.inRequest);
    const auto saved = cost(save, readDocument);
    EXPECT_EQ(saved.inRequest, 2u);
    EXPECT_GT(saved.alone, saved.inRequest);
    std::cout << "keychain reads: document read " << read.alone << " -> " << read.inRequest << ", document save "
              << saved.alone << " -> " << saved.inRequest << std::endl;

    // A facade command, as the engine runs it: who is signed in read from the keychain past the
    // cache by the process's session client, at each of the command's checks.
    OrvMounts::Environment environment = scope;
    environment.signedInUser = nullptr;
    OrvMounts::setEnvironment(environment);
    struct Reset {
        ~Reset() { OrvMounts::setEnvironment({}); }
    } reset;
    const auto system = std::dynamic_pointer_cast<platform::SecretServiceKeychain>(platform::systemKeychain());
    ASSERT_TRUE(system);
    OrvFacadeBackend facade;
    const auto start = system->readsMade();
    facade.pending({});
    // The report's checks before it reads the journals share one read; its closing check reads
    // again (see below).
    EXPECT_EQ(system->readsMade() - start, 2u);
}

// A report's closing check of the account reads the keychain afresh, past the request's shared
// read: another process that signs Ben in while the report is being made fails the report instead
// of handing Ada's rows to whoever is signed in now.
TEST_F(FacadeEmulatorTest, AReportsClosingAccountCheckSeesAnotherProcesssSignIn) {
    platform::NotificationCenter elsewhereCenter{std::nullopt};
    OrvAuth::Options options = OrvAuth::systemOptions();
    options.container = container;
    options.keychain = keychain;
    options.notificationCenter = &elsewhereCenter;
    OrvAuth elsewhere(std::move(options));  // another process on the same keyring
    const std::vector<std::pair<const char*, std::function<void(const OrvFacadeScope&)>>> reports = {
        {"pending writes", [](const OrvFacadeScope& s) { OrvPendingWrites::report(s); }},
        {"document recovery", [](const OrvFacadeScope& s) { OrvDocumentRepairs::documentRecovery(s); }},
    };
    for (const auto& [name, report] : reports) {
        SCOPED_TRACE(name);
        elsewhere.signIn("ada@example.com", "correct horse");
        int asked = 0;
        OrvFacadeScope reading = scope;
        reading.signedInUser = [&]() -> std::optional<std::string> {
            auto session = auth->sessionAsStored();
            // Ben signs in elsewhere once the report has read who is signed in.
            if (++asked == 1) elsewhere.signIn("ben@example.com", "correct horse");
            return session ? std::optional(session->userId) : std::nullopt;
        };
        OrvAuth::RequestScope oneKeychainRead;
        EXPECT_THROW(report(reading), CommonError);
        EXPECT_GE(asked, 2);
    }
}

}  // namespace
