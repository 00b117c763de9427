// The account drive's pass against a real engine in the process (its account routes on an
// ephemeral port), a real domain registry, shared defaults, secret files and snapshots in a
// temporary container. The session's answers are scripted, and the registry scripts failures.
#include "app/drive/AccountDrive.h"

#include "Server/backends/AccountBackend.h"
#include "Server/backends/StandaloneServer.h"
#include "Server/feed/OrvSyncFeed.h"
#include "Server/journal/OrvParkedWrites.h"
#include "Server/mounts/OrvMounts.h"
#include "Server/session/OrvAuth.h"
#include "app/drive/AccountConnection.h"
#include "app/drive/DomainSignals.h"
#include "app/drive/OrvRefusalNotifier.h"
#include "platform/AtomicFile.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/SharedDefaults.h"
#include "platform/WorkerPool.h"
#include "tests/app/drive/DriveTestSupport.h"
#include "tests/app/drive/DriveWorld.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

using namespace std::chrono_literals;
using accountdrive::AccountDrive;
using accountdrive::ListedSpace;
using drivetest::FakeAlerts;
using drivetest::FakeSession;
using drivetest::ScriptedDomainManager;
using drivetest::World;
using drivetest::lower;
using drivetest::spaces;
using drivetest::upper;
using testing::ElementsAre;
using testing::HasSubstr;
using Path = AccountDrive::PassReport::Path;

namespace {

constexpr const char* ada = "aaaaaaaa-0000-4000-8000-00000000000a";
constexpr const char* ben = "bbbbbbbb-0000-4000-8000-00000000000b";
constexpr const char* studio = "5ace0000-0000-4000-8000-000000000001";
constexpr const char* archive = "5ace0000-0000-4000-8000-000000000002";
constexpr const char* podcast = "5ace0000-0000-4000-8000-000000000003";
constexpr const char* oldSpace = "5ace0000-0000-4000-8000-0000000000ff";

void listTheSpaces(World& w) {
    w.session.setSpaces({{studio, "Studio", false}, {archive, "Archive", true}, {podcast, "Podcast", false}});
}

class AccountDriveTest : public ::testing::Test {
protected:
    AccountDriveTest() { listTheSpaces(w); }
    platform::LogCapture log_;
    std::unique_ptr<World> world_ = std::make_unique<World>();
    World& w = *world_;
};

// Another user's drive goes first (its domain, server account, secret and snapshot; the rank
// floor stays), then the new account is recorded and its domain made ready and signalled.
TEST_F(AccountDriveTest, AnotherUsersDriveIsRemovedThenTheSignedInAccountIsMounted) {
    w.earlierDomain(ben);
    w.defaults->set(OrvMounts::accountKey, ben);
    w.session.signIn(ada);

    const auto report = w.pass();
    EXPECT_EQ(report.path, Path::session);
    EXPECT_TRUE(report.domainReady);
    EXPECT_EQ(w.domainIds(), std::vector<std::string>{ada});
    EXPECT_EQ(w.registry->platform::DomainManager::domains().at(0).displayName, "Orvale");
    EXPECT_EQ(w.accountIds(), std::vector<std::string>{ada});
    EXPECT_EQ(w.secret(ben), std::nullopt);
    EXPECT_EQ(w.secret(ada), w.accounts->listAccounts().accounts.at(0).secret);
    EXPECT_FALSE(std::filesystem::exists(w.snapshot(ben)));
    EXPECT_TRUE(std::filesystem::exists(w.rankFloor(ben)));
    EXPECT_EQ(w.defaults->stringValue(OrvMounts::accountKey), ada);
    EXPECT_EQ(w.shown(), spaces({{studio, "Studio"}, {podcast, "Podcast"}}));
    EXPECT_EQ(w.spacesChanged, 1);
    EXPECT_THAT(w.registry->signals(),
                ElementsAre(std::string(ada) + ":errorResolved:-1000", std::string(ada) + ":errorResolved:-1004",
                            std::string(ada) + ":errorResolved:-2005", std::string(ada) + ":enumerator:workingSet"));
    EXPECT_TRUE(log_.contains(platform::LogLevel::info, std::string("removed domain ") + ben));
    EXPECT_TRUE(log_.contains(platform::LogLevel::info, "domain ready: Orvale"));
    EXPECT_TRUE(log_.contains(platform::LogLevel::info, "account drive: 2 of 3 spaces shown (0 switched off)"));
    EXPECT_THAT(w.posts(), ElementsAre(platform::DomainManager::didChange, AccountBackend::accountsDidChange));
    EXPECT_EQ(w.alerts.removalAlerts(), 0);
}

// What is shown and what is removed, by the stored ids and switches.
TEST(AccountDrivePass, ShownSpacesAndRemovalsFollowTheStoredIdsAndSwitches) {
    struct Case {
        const char* name;
        std::function<void(World&)> arrange;
        nlohmann::json shown;
        std::vector<std::string> domains;  // after the pass
        std::size_t switchedOff;
    };
    const std::vector<Case> cases = {
        {"the stored id in other case: no removal, the session's spelling",
         [](World& w) {
             w.registry->addAndWait({upper(ada), "Orvale", true, {}});
             w.defaults->set(OrvMounts::accountKey, upper(ada));
         },
         spaces({{studio, "Studio"}, {podcast, "Podcast"}}), {upper(ada)}, 0},
        {"an archived space is hidden and its domain removed, with the recorded legacy ones",
         [](World& w) {
             w.earlierDomain(upper(archive));
             w.earlierDomain(oldSpace);
             w.defaults->set(OrvMounts::legacyMountedSpacesKey, nlohmann::json::array({upper(oldSpace)}));
         },
         spaces({{studio, "Studio"}, {podcast, "Podcast"}}), {ada}, 0},
        {"a space switched off in capitals stays shown",
         [](World& w) { w.defaults->set(OrvMounts::disabledSpacesKey, nlohmann::json::array({upper(studio), "unlisted"})); },
         spaces({{studio, "Studio"}, {podcast, "Podcast"}}), {ada}, 2},
        {"every space switched off: an empty list, the domain still set up",
         [](World& w) { w.defaults->set(OrvMounts::disabledSpacesKey, nlohmann::json::array({studio, podcast})); },
         nlohmann::json::array(), {ada}, 2},
        {"wrong kinds under the disabled, legacy and pending keys read as empty",
         [](World& w) {
             w.defaults->set(OrvMounts::disabledSpacesKey, "all");
             w.defaults->set(OrvMounts::legacyMountedSpacesKey, nlohmann::json::object({{"id", studio}}));
             w.defaults->set(OrvDomainRemoval::pendingKey, nlohmann::json::array({1, 2}));
         },
         spaces({{studio, "Studio"}, {podcast, "Podcast"}}), {ada}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        listTheSpaces(w);
        w.session.signIn(ada);
        c.arrange(w);

        const auto report = w.pass();
        EXPECT_EQ(report.path, Path::session);
        EXPECT_TRUE(report.domainReady);
        EXPECT_EQ(report.switchedOff, c.switchedOff);
        EXPECT_EQ(w.shown(), c.shown);
        EXPECT_EQ(w.domainIds(), c.domains);
        EXPECT_EQ(w.accountIds(), std::vector<std::string>{ada});
        EXPECT_EQ(w.defaults->stringValue(OrvMounts::accountKey), ada);
        EXPECT_FALSE(w.defaults->contains(OrvMounts::legacyMountedSpacesKey));
        EXPECT_EQ(w.alerts.removalAlerts(), 0);
    }
}

// Signed out, the drive stays as it was; the end of the pass is still announced.
TEST_F(AccountDriveTest, SignedOutTheDriveStaysAsItIs) {
    w.earlierDomain(ben);
    w.defaults->set(OrvMounts::accountKey, ben);
    w.defaults->set(OrvMounts::spacesKey, spaces({{studio, "Studio"}}));
    for (bool configured : {true, false}) {
        w.session.setConfigured(configured);
        w.session.signIn(configured ? std::nullopt : std::optional<std::string>(ada));
        const auto report = w.pass();
        EXPECT_EQ(report.path, Path::noSession);
    }
    EXPECT_EQ(w.session.listings(), 0);
    EXPECT_EQ(log_.count("no session — the drive stays as it is; sign in from Orvale → Settings…"), 2u);
    EXPECT_EQ(w.posts().size(), 4u);
    EXPECT_EQ(w.domainIds(), std::vector<std::string>{ben});
    EXPECT_EQ(w.defaults->stringValue(OrvMounts::accountKey), ben);
    EXPECT_EQ(w.shown(), spaces({{studio, "Studio"}}));
    EXPECT_TRUE(w.secret(ben));
}

// Nobody signed in and nothing stored: the test space's domain when it is configured, only
// under a UUID.
TEST_F(AccountDriveTest, WithoutAnAccountTheTestSpaceIsMountedUnderAUuidOnly) {
    auto spike = [&](const std::string& space) {
        platform::AtomicFile::write(w.folder.path() / "orvale-spike.json",
                                    nlohmann::json{{"origin", "https://mcp.example"}, {"apiKey", "k"}, {"spaceId", space},
                                                   {"spaceName", "Lab"}}
                                        .dump());
    };
    spike("../../etc");
    EXPECT_FALSE(w.pass().domainReady);
    EXPECT_TRUE(w.domainIds().empty());
    EXPECT_TRUE(log_.contains(platform::LogLevel::error, "../../etc is no UUID — no domain is set up for it"));

    spike(studio);
    const auto report = w.pass();
    EXPECT_TRUE(report.domainReady);
    EXPECT_TRUE(log_.contains("no session — mounting the spike space through MCP"));
    EXPECT_EQ(w.domainIds(), std::vector<std::string>{studio});
    EXPECT_EQ(w.registry->platform::DomainManager::domains().at(0).displayName, "Orvale — Lab");
    EXPECT_FALSE(w.defaults->contains(OrvMounts::accountKey));
}

// A session whose user id is no UUID mounts nothing and removes nothing.
TEST_F(AccountDriveTest, AUserIdThatIsNoUuidChangesNothing) {
    w.earlierDomain(ben);
    w.defaults->set(OrvMounts::accountKey, ben);
    for (const char* user : {"../ben", "ada", ""}) {
        w.session.signIn(std::string(user));
        const auto report = w.pass();
        EXPECT_EQ(report.path, *user ? Path::unusableUser : Path::noSession) << user;
    }
    EXPECT_EQ(w.session.listings(), 0);
    EXPECT_EQ(w.domainIds(), std::vector<std::string>{ben});
    EXPECT_EQ(w.defaults->stringValue(OrvMounts::accountKey), ben);
    EXPECT_TRUE(log_.contains(platform::LogLevel::error, "the signed-in user id ../ben is no UUID — nothing changed"));
}

// A failed listing writes and removes nothing and announces nothing; a removal that failed
// again stays silent on a pass nobody asked for, and shows the alert when the user asked.
TEST_F(AccountDriveTest, AFailedListingChangesNothingAndRepeatedRemovalFailuresAlertOnlyWhenAsked) {
    w.earlierDomain(ben);
    w.registry->refuseRemovalOf(ben);
    w.defaults->set(OrvDomainRemoval::pendingKey, nlohmann::json::array({ben}));
    w.session.signIn(ada);
    w.session.failListing("HTTP 503: busy");

    auto report = w.pass(false);
    EXPECT_EQ(report.path, Path::listingFailed);
    EXPECT_EQ(report.failures, std::vector<std::string>{ben});
    EXPECT_EQ(w.alerts.removalAlerts(), 0);
    EXPECT_TRUE(w.posts().empty());
    EXPECT_FALSE(w.defaults->contains(OrvMounts::accountKey));
    EXPECT_TRUE(log_.contains(platform::LogLevel::error, "listing spaces failed — nothing changed: HTTP 503: busy"));
    EXPECT_TRUE(log_.contains(platform::LogLevel::error, std::string("domain ") + ben + " may still be mounted"));

    report = w.pass(true);
    EXPECT_TRUE(report.removalAlertShown);
    EXPECT_EQ(w.alerts.removalAlerts(), 1);
    EXPECT_TRUE(w.posts().empty());

    // "Try Again" runs a pass the user asked for: still mounted, the alert again.
    w.session.failListing(std::nullopt);
    w.queue.sync([&] { w.alerts.tryAgain(); });
    EXPECT_TRUE(testsupport::eventually([&] { return w.alerts.removalAlerts() == 2; }));
    EXPECT_EQ(w.pending(), std::vector<std::string>{ben});
    // It keeps working meanwhile: secret, account and snapshot stay.
    EXPECT_TRUE(w.secret(ben));
    EXPECT_TRUE(std::filesystem::exists(w.snapshot(ben)));
}

// A previous account whose domain cannot be removed: pending, the alert at once, and the new
// account set up all the same; a removal that kept edits offers them.
TEST_F(AccountDriveTest, APreviousDomainThatStaysIsPendingAndKeptEditsAreOffered) {
    w.earlierDomain(ben);
    w.earlierDomain(archive);
    w.defaults->set(OrvMounts::accountKey, ben);
    w.registry->refuseRemovalOf(ben);
    const auto kept = w.folder.path() / "preserved" / (std::string(archive) + "-1");
    w.registry->keepEditsOf(archive, kept);
    w.session.signIn(ada);

    const auto report = w.pass();
    EXPECT_TRUE(report.previousAccountStillMounted);
    EXPECT_EQ(report.failures, std::vector<std::string>{ben});
    EXPECT_EQ(w.alerts.removalAlerts(), 1);
    EXPECT_THAT(w.alerts.unsyncedAlerts(), ElementsAre(std::vector<std::filesystem::path>{kept}));
    EXPECT_EQ(w.pending(), std::vector<std::string>{ben});
    EXPECT_EQ(w.domainIds(), (std::vector<std::string>{ben, ada}));
    EXPECT_TRUE(w.secret(ben));
    EXPECT_EQ(w.defaults->stringValue(OrvMounts::accountKey), ada);
}

// The removal of one domain by its outcome: gone or never there, everything of it goes, also
// when the engine cannot remove its account (then it is not pending); a pending id in use again
// is dropped; a pending name that is no UUID touches no file.
TEST_F(AccountDriveTest, RemovalsClearWhatBelongsToTheDomainOnlyOnceItIsGone) {
    w.earlierDomain(ben);
    w.accounts->failRemoves = true;
    auto outcome = w.drive->removePreviousDomain(ben);
    EXPECT_EQ(outcome.kind, OrvDomainRemoval::Outcome::Kind::removed);
    EXPECT_TRUE(log_.contains(platform::LogLevel::error, std::string("removing server account ") + ben + " failed: the database is locked"));
    EXPECT_EQ(w.accountIds(), std::vector<std::string>{ben});
    EXPECT_EQ(w.secret(ben), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(w.snapshot(ben)));
    EXPECT_TRUE(w.pending().empty());

    w.accounts->failRemoves = false;
    platform::SecretFile::write(platform::SecretFile::pathFor(w.folder.path(), ben), "s");
    platform::AtomicFile::write(w.snapshot(ben), "{}");
    OrvDomainRemoval::markPending(upper(ben), *w.defaults);
    outcome = w.drive->removePreviousDomain(ben);
    EXPECT_EQ(outcome.kind, OrvDomainRemoval::Outcome::Kind::notMounted);
    EXPECT_TRUE(log_.contains(platform::LogLevel::info, std::string("domain ") + ben + " is not mounted"));
    EXPECT_TRUE(w.accountIds().empty());
    EXPECT_EQ(w.secret(ben), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(w.snapshot(ben)));
    EXPECT_TRUE(w.pending().empty());

    // "x/../victim" would name "orv-snapshot-x/../victim.json", which is "victim.json" once a
    // folder "orv-snapshot-x" exists.
    const auto victim = w.folder.path() / "victim.json";
    platform::AtomicFile::write(victim, "{}");
    std::filesystem::create_directories(w.folder.path() / "orv-snapshot-x");
    w.defaults->set(OrvDomainRemoval::pendingKey, nlohmann::json::array({"x/../victim", upper(ada), archive}));
    w.earlierDomain(archive);
    w.earlierDomain(ada);
    EXPECT_TRUE(w.drive->retryPendingRemovals({ada}).empty());
    EXPECT_TRUE(w.pending().empty());
    EXPECT_TRUE(std::filesystem::exists(victim));
    EXPECT_TRUE(log_.contains(platform::LogLevel::error, "x/../victim names no domain of the drive — nothing removed"));
    EXPECT_EQ(w.domainIds(), std::vector<std::string>{ada});
    EXPECT_TRUE(w.secret(ada));
}

// Setting up: an account record in other case is used, an equal secret is not written again, a
// missing one is written from the record; twice gives one account and two adds; a failed add
// keeps the account and the secret.
TEST_F(AccountDriveTest, SetUpReusesTheAccountAndWritesTheSecretOnlyWhenItChanged) {
    AccountService::CreateAccountParameter create;
    create.displayName = "Orvale";
    create.identifier = upper(ada);
    create.callerManagesDomain = true;
    const auto record = w.accounts->createAccount(create).account;

    EXPECT_TRUE(w.drive->setUpAccountDomain(ada, "Orvale"));
    EXPECT_TRUE(w.drive->setUpAccountDomain(ada, "Orvale"));
    EXPECT_EQ(w.accounts->creates, 1);
    EXPECT_EQ(w.accountIds(), std::vector<std::string>{upper(ada)});
    EXPECT_EQ(w.registry->adds(), 2);  // the second finds the domain and updates it
    EXPECT_EQ(w.domainIds(), std::vector<std::string>{ada});
    EXPECT_EQ(w.secret(ada), record.secret);
    EXPECT_EQ(log_.count("stored the extension secret for Orvale"), 1u);
    EXPECT_EQ(log_.count("created server account for space"), 0u);
    for (const auto& line : log_.records()) EXPECT_EQ(line.message.find(record.secret), std::string::npos) << line.message;

    // A domain the user switched off stays off.
    w.registry->platform::DomainManager::addOrUpdate({ada, "Orvale", false, {}}, [](auto) {});
    EXPECT_TRUE(w.drive->setUpAccountDomain(ada, "Orvale"));
    EXPECT_FALSE(w.registry->platform::DomainManager::domains().at(0).enabled);

    platform::SecretFile::remove(platform::SecretFile::pathFor(w.folder.path(), ada));
    w.registry->failAdds(true);
    EXPECT_FALSE(w.drive->setUpAccountDomain(ada, "Orvale"));
    EXPECT_TRUE(log_.contains(platform::LogLevel::error, "domain add failed for Orvale: the registry is busy"));
    EXPECT_EQ(w.secret(ada), record.secret);

    w.accounts->failLists = true;
    EXPECT_FALSE(w.drive->setUpAccountDomain(ben, "Orvale"));
    EXPECT_TRUE(log_.contains(platform::LogLevel::error,
                              std::string("account lookup/create failed for ") + ben + ": couldn't connect to host"));
}

// One pass at a time: a pass whose listing is out when another user signs in ends without
// writing or removing; the calls made meanwhile share the one pass after it, which mounts the
// new user and keeps that domain.
TEST_F(AccountDriveTest, APassThatListedForAnotherUserChangesNothingAndOnePassFollows) {
    w.defaults->set(OrvMounts::accountKey, ada);
    w.earlierDomain(ada);
    w.session.signIn(ada);
    w.session.holdListing();
    auto first = w.start();
    ASSERT_TRUE(w.session.waitUntilListing());

    w.session.signIn(ben);
    auto second = w.start();
    auto third = w.start(true);
    w.session.release();

    const auto adas = w.await(std::move(first));
    EXPECT_EQ(adas.path, Path::userChanged);
    const auto bens = w.await(std::move(second));
    EXPECT_EQ(bens.path, Path::session);
    EXPECT_EQ(bens.user, ben);
    EXPECT_EQ(w.await(std::move(third)).user, ben);
    EXPECT_EQ(w.session.listings(), 2);
    EXPECT_EQ(w.defaults->stringValue(OrvMounts::accountKey), ben);
    EXPECT_EQ(w.domainIds(), std::vector<std::string>{ben});
    EXPECT_TRUE(w.pending().empty());

    // Signed out while the listing is out: nothing is written either.
    w.session.holdListing();
    auto fourth = w.start();
    ASSERT_TRUE(w.session.waitUntilListing());
    w.session.signIn(std::nullopt);
    w.session.release();
    EXPECT_EQ(w.await(std::move(fourth)).path, Path::userChanged);
    EXPECT_EQ(w.defaults->stringValue(OrvMounts::accountKey), ben);
    EXPECT_EQ(w.domainIds(), std::vector<std::string>{ben});
}

// ---- the engine's notifications ----

class EngineObserversTest : public AccountDriveTest {
protected:
    EngineObserversTest() {
        OrvRefusalNotifier::Ports ports;
        ports.center = notices_;
        ports.clock = platform::systemWallClock();
        ports.ui = &w.ui;
        notifier_ = OrvRefusalNotifier::make(ports);
        auto drivePorts = w.ports();
        drivePorts.notifier = notifier_;
        w.drive = AccountDrive::make(drivePorts);
        w.session.signIn(ada);
    }
    std::shared_ptr<drivetest::FakeUserNotificationCenter> notices_ = std::make_shared<drivetest::FakeUserNotificationCenter>();
    std::shared_ptr<OrvRefusalNotifier> notifier_;
};

// Installed by the first pass and once only: one refusal gives one notice; a payload of another
// kind gives none.
TEST_F(EngineObserversTest, ObserversAreInstalledOnceByTheFirstPass) {
    w.center.post(OrvRefusal::posted, std::nullopt, OrvRefusal{"7:rename", "a.txt"});
    EXPECT_TRUE(notices_->added().empty());
    w.pass();
    w.queue.sync([&] { w.drive->installEngineObservers(); });
    w.center.post(OrvRefusal::posted, std::nullopt, OrvRefusal{"7:rename", "a.txt"});
    w.center.post(OrvRefusal::posted, std::nullopt, std::string("7:rename"));
    w.center.post(OrvUncheckedDeletes::posted, std::nullopt, OrvUncheckedDeletes{"d-1", 2});
    w.center.post(OrvUncheckedDeletes::posted);
    ASSERT_EQ(notices_->added().size(), 2u);
    EXPECT_EQ(notices_->added()[0].title, "Couldn't rename \u201Ca.txt\u201D");
    EXPECT_EQ(notices_->added()[1].body, "You can restore them from Deleted files in Orvale.");
}

// Session changes, switched spaces and revoked memberships start passes; a revocation names the
// space by its first 8 characters, or "?" without one.
TEST_F(EngineObserversTest, SessionSpacesAndRevocationsStartPasses) {
    w.pass();
    struct Case {
        std::string name;
        std::any payload;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {std::string(OrvAuth::sessionDidChange), {}, nullptr},
        {OrvRefusalNotifier::mountPreferencesDidChangeNotification, {}, nullptr},
        {OrvSyncFeed::membershipRevoked, {}, "space ?: membership revoked — re-reading the space list"},
        {OrvSyncFeed::membershipRevoked, OrvSyncFeed::RevokedInfo{studio},
         "space 5ace0000: membership revoked — re-reading the space list"},
    };
    for (const auto& c : cases) {
        const int before = w.session.listings();
        w.center.post(c.name, std::nullopt, c.payload);
        EXPECT_TRUE(testsupport::eventually([&] { return w.session.listings() == before + 1; })) << c.name;
        if (c.logged) {
            EXPECT_TRUE(log_.contains(platform::LogLevel::error, c.logged));
        }
    }
}

// The service answering again reaches the account's and the test space's domains; parked writes
// that may proceed reach the account's only; other domains hear neither.
TEST_F(EngineObserversTest, BackendAndParkedWritesSignalTheirDomains) {
    platform::AtomicFile::write(w.folder.path() / "orvale-spike.json",
                                nlohmann::json{{"origin", "https://mcp.example"}, {"apiKey", "k"}, {"spaceId", upper(podcast)},
                                               {"spaceName", "Lab"}}
                                    .dump());
    w.pass();
    w.registry->addAndWait({podcast, "Lab", true, {}});
    w.registry->addAndWait({"io.orvale.drive.plain", "Plain", true, {}});
    w.registry->clearSignals();

    w.center.postDistributed(OrvRefusalNotifier::backendAvailableNotification);
    EXPECT_TRUE(testsupport::eventually([&] { return w.registry->signals().size() == 4; }));
    EXPECT_THAT(w.registry->signals(),
                ElementsAre(std::string(ada) + ":errorResolved:-1004", std::string(ada) + ":enumerator:workingSet",
                            std::string(podcast) + ":errorResolved:-1004", std::string(podcast) + ":enumerator:workingSet"));
    EXPECT_TRUE(testsupport::eventually([&] { return log_.contains("signalled serverUnreachable resolved for Lab"); }));

    w.registry->clearSignals();
    w.center.post(OrvParkedWrites::mayProceed);
    EXPECT_TRUE(testsupport::eventually([&] { return !w.registry->signals().empty(); }));
    EXPECT_TRUE(testsupport::eventually([&] { return log_.contains("signalled cannotSynchronize resolved for Orvale"); }));
    EXPECT_THAT(w.registry->signals(), ElementsAre(std::string(ada) + ":errorResolved:-2005"));

    // The ignore list: the account's domain only, on the worker pool.
    w.registry->clearSignals();
    w.queue.sync([&] { w.drive->signalExcludedFromSyncResolved(); });
    EXPECT_TRUE(testsupport::eventually([&] { return log_.contains("signalled excludedFromSync resolved for Orvale"); }));
    EXPECT_THAT(w.registry->signals(), ElementsAre(std::string(ada) + ":errorResolved:-2010"));
}

// A signal that fails: after a pass the rest still go; when the service's answers come back the
// working set is not signalled and one line says why.
TEST_F(EngineObserversTest, AFailingSignalStopsOnlyWhatDependsOnIt) {
    w.registry->failSignal(-1000);
    w.pass();
    EXPECT_EQ(w.registry->signals().size(), 4u);

    w.registry->clearSignals();
    w.registry->failSignal(-1004);
    accountdrive::signalServerReachable(*w.registry, w.registry->platform::DomainManager::domains().at(0),
                                        AccountDrive::logger());
    EXPECT_THAT(w.registry->signals(), ElementsAre(std::string(ada) + ":errorResolved:-1004"));
    EXPECT_EQ(log_.count("signalErrorResolved failed: signal refused"), 1u);

    // No stored account: nothing is signalled.
    w.registry->clearSignals();
    w.defaults->remove(OrvMounts::accountKey);
    accountdrive::signalSyncUnblocked(*w.registry, w.defaults, AccountDrive::logger());
    accountdrive::signalExcludedFromSyncResolved(*w.registry, w.defaults);
    EXPECT_TRUE(w.registry->signals().empty());
}

}  // namespace
