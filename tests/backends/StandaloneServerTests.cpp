#include "BackendTestSupport.h"

#include "Server/api/BackendDispatch.h"
#include "Server/backends/StandaloneServer.h"
#include "Extension/DomainConnection.h"

namespace backendtest {
namespace {

class StandaloneServerTest : public BackendTest {
protected:
    StandaloneServer::Options options() { return serverOptions(scheduler); }
    std::shared_ptr<StandaloneServer> start() {
        auto server = StandaloneServer::make(options());
        server->run();
        return server;
    }
    // Waits for the account-list updates the database has queued so far.
    static void settle(StandaloneServer& server) { server.queue().sync([] {}); }

    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
};

TEST_F(StandaloneServerTest, RunOnAnEmptyDatabaseServesWithoutBackends) {
    db.reset();
    std::filesystem::remove(container() / "files.db");
    auto server = StandaloneServer::make(options());
    EXPECT_THROW(server->port(), std::logic_error);
    server->run();
    EXPECT_TRUE(server->dispatch()->backends().empty());
    EXPECT_EQ(server->databaseURL(), container() / "files.db");
    EXPECT_NE(server->port(), 0);
    EXPECT_TRUE(logs.contains(platform::LogLevel::info, "serving from " + (container() / "files.db").string() + ":" +
                                                            std::to_string(server->port()) + "..."));
}

TEST_F(StandaloneServerTest, ASecondEngineOnTheSameContainerIsRefused) {
    db.reset();
    auto first = start();
    auto second = StandaloneServer::make(options());
    EXPECT_THROW(second->run(), StandaloneServer::InstanceLockError);
    EXPECT_EQ(second->dispatch(), nullptr);
    EXPECT_EQ(second->itemDB(), nullptr);
    first.reset();
    auto third = StandaloneServer::make(options());
    EXPECT_NO_THROW(third->run());
    third.reset();

    // The instance lock is what refuses: held by anyone, it keeps an engine out of a container
    // no engine serves, and the same engine starts once it is released.
    auto held = platform::FileLock::tryAcquire(container() / StandaloneServer::instanceLockName,
                                               platform::FileLock::Mode::exclusive);
    ASSERT_TRUE(held);
    auto blocked = StandaloneServer::make(options());
    EXPECT_THROW(blocked->run(), StandaloneServer::InstanceLockError);
    EXPECT_TRUE(logs.contains(platform::LogLevel::error, "another engine is serving " + container().string()));
    held.reset();
    auto fourth = StandaloneServer::make(options());
    EXPECT_NO_THROW(fourth->run());
}

TEST_F(StandaloneServerTest, ATakenPortFailsBeforeAnythingIsWritten) {
    auto taken = api::LocalListener::open(0);
    auto o = options();
    o.container = container() / "fresh";
    o.defaults = nullptr;
    o.domainManager = nullptr;
    o.port = taken.port();
    auto server = StandaloneServer::make(o);
    EXPECT_THROW(server->run(), api::LocalHttpServer::PortInUse);
    EXPECT_FALSE(std::filesystem::exists(container() / "fresh")) << "the failed start wrote into its container";

    // A listener made beforehand is the one the engine serves on.
    auto own = std::make_shared<api::LocalListener>(api::LocalListener::open(0));
    const auto port = own->port();
    o.port = taken.port();
    o.listener = own;
    auto served = StandaloneServer::make(o);
    served->run();
    EXPECT_EQ(served->port(), port);
}

TEST_F(StandaloneServerTest, FiveChangesOfOneItemPostOneNotification) {
    db.reset();
    auto server = start();
    for (int i = 0; i < 5; ++i) {
        server->itemChanged(ItemIdentifier(42));
        scheduler->advance(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(notifications(StandaloneServer::itemsChanged).empty());
    scheduler->advance(std::chrono::milliseconds(500));
    const auto posted = notifications(StandaloneServer::itemsChanged);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].object, std::optional<std::string>("42"));

    server->itemChanged(ItemIdentifier(7));
    scheduler->advance(std::chrono::milliseconds(600));
    EXPECT_EQ(notifications(StandaloneServer::itemsChanged).size(), 2u);
}

TEST_F(StandaloneServerTest, AccountChangesReplaceEveryBackend) {
    db.reset();
    FactoryGuard factory;
    makeAccountDomain("acct-1");
    auto server = start();
    AccountBackend accounts(server->itemDB(), environment());
    accounts.createAccount({"One", "acct-1", std::nullopt, true});
    settle(*server);
    EXPECT_TRUE(logs.contains(platform::LogLevel::info, "added account for acct-1"));
    auto firstBackend = server->dispatch()->backend<DomainBackend>("acct-1");
    ASSERT_TRUE(firstBackend && firstBackend->hasTreeBuilder());

    accounts.createAccount({"Two", "acct-2", std::nullopt, true});
    settle(*server);
    EXPECT_TRUE(logs.contains("added account for acct-2"));
    EXPECT_TRUE(logs.contains("updated account for acct-1"));
    EXPECT_NE(server->dispatch()->backend<DomainBackend>("acct-1"), firstBackend);

    // The replaced tree builder stopped before its successor started.
    const auto log = *factory.log;
    const auto stopped = std::find(log.begin(), log.end(), "acct-1:stop");
    const auto restarted = std::find(log.rbegin(), log.rend(), "acct-1:startRefreshing 240");
    ASSERT_NE(stopped, log.end());
    ASSERT_NE(restarted, log.rend());
    EXPECT_LT(stopped - log.begin(), log.rend() - restarted - 1);
    EXPECT_EQ(factory.builders().size(), 2u);

    accounts.removeAccount({{"acct-1"}, true});
    settle(*server);
    EXPECT_TRUE(logs.contains("removed account for acct-1"));
    EXPECT_EQ(server->dispatch()->backend<DomainBackend>("acct-1"), nullptr);
    EXPECT_NE(server->dispatch()->backend<DomainBackend>("acct-2"), nullptr);

    // Identifiers are compared exactly.
    accounts.createAccount({"Upper", "ACCT-2", std::nullopt, true});
    settle(*server);
    EXPECT_TRUE(logs.contains("added account for ACCT-2"));
    EXPECT_EQ(server->dispatch()->backends().size(), 2u);
}

TEST_F(StandaloneServerTest, ABackendThatCannotBeMadeLeavesNoStoppedPredecessor) {
    db.reset();
    auto server = start();
    AccountBackend accounts(server->itemDB(), environment());
    accounts.createAccount({"One", "acct-1", std::nullopt, true});
    accounts.createAccount({"Two", "acct-2", std::nullopt, true});
    settle(*server);
    ASSERT_NE(server->dispatch()->backend<DomainBackend>("acct-1"), nullptr);

    // acct-1's backend can no longer be made: its trash is gone and its root refuses writes.
    auto& store = *server->itemDB();
    const ItemIdentifier root = store.account("acct-1").rootEntry.identifier;
    const auto trash = store.entry(".Trash", root);
    ASSERT_TRUE(trash);
    store.transaction([&] {
        store.removeItem(trash->identifier, trash->version, ItemDatabase::VersionCheck::forced,
                         ItemDatabase::RemovalScope::itemAndDescendants);
    });
    store.setSimulatedError(DomainService::SimulatedError{"Sim", 13, std::string("denied")}, root,
                            DomainService::SimulatedError::AccessType::write);

    accounts.createAccount({"Three", "acct-3", std::nullopt, true});
    settle(*server);
    EXPECT_EQ(server->dispatch()->backend<DomainBackend>("acct-1"), nullptr);
    EXPECT_NE(server->dispatch()->backend<DomainBackend>("acct-2"), nullptr);
    EXPECT_NE(server->dispatch()->backend<DomainBackend>("acct-3"), nullptr);
    EXPECT_TRUE(logs.contains("error updating account list: "));
}

TEST_F(StandaloneServerTest, RunGivesExistingAccountsTheirBackends) {
    addAccount("acct-9", "Nine");
    db.reset();
    auto server = start();
    EXPECT_NE(server->dispatch()->backend<DomainBackend>("acct-9"), nullptr);
    EXPECT_TRUE(logs.contains("added account for acct-9"));
}

TEST_F(StandaloneServerTest, ADomainIsServedOverTheLocalApi) {
    db.reset();
    auto server = start();
    auto accounts = DomainConnection::forAccounts("127.0.0.1", server->port(), container());
    const auto account = accounts.call(AccountService::CreateAccountParameter{"Web", "web-1", std::nullopt, true}).account;
    settle(*server);

    DomainConnection domain("127.0.0.1", server->port(), "web-1", account.secret);
    DomainService::CreateParameter create;
    create.parent = DomainService::ItemIdentifier::rootContainer;
    create.name = "hello.txt";
    create.contentStorageType = DomainService::ContentStorageType::inline_();
    const auto created = domain.call(create, "hello").entry;
    const auto [download, bytes] = domain.call(DomainService::DownloadItemParameter{created.identifier, std::nullopt, false,
                                                                                    DomainService::ByteRange{1, 3}});
    EXPECT_EQ(bytes, "ell");
    EXPECT_EQ(download.entry.name, "hello.txt");

    DomainConnection intruder("127.0.0.1", server->port(), "web-1", "WRONG");
    try {
        intruder.call(DomainService::LatestRankParameter{});
        FAIL() << "expected a refusal";
    } catch (const CommonError& error) {
        EXPECT_EQ(error.errorCase(), CommonError::Case::authenticationRequired);
    }
}

TEST_F(StandaloneServerTest, IgnoreAuthenticationIsAnnouncedAtStart) {
    db.reset();
    defaults->set("ignoreAuthentication", true);
    auto server = start();
    EXPECT_TRUE(logs.contains(platform::LogLevel::error, "ignoreAuthentication"));
}

}  // namespace
}  // namespace backendtest
