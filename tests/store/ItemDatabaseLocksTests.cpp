// Lock leases and their expiry on an injected clock, simulated errors and push tokens.
#include "Server/store/StoreSchema.h"
#include "StoreTestSupport.h"

namespace {

using namespace storetest;
using Access = DomainService::SimulatedError::AccessType;
using DomainService::Date;

class StoreLocksTest : public StoreTest {
protected:
    void SetUp() override {
        open();
        root = makeRoot();
        folder = create("f", root, EntryType::folder);
        a = create("a", folder);
        b = create("b", folder);
    }
    Date at(std::chrono::seconds offset) { return Date::fromTimePoint(start + offset); }
    ItemIdentifier root, folder, a, b;
    const platform::WallTime start = clock->now();
};

TEST_F(StoreLocksTest, PingReplacesByNumberAndSignalsTheParent) {
    takeChanges();
    const auto rank = db->currentRank();
    db->pingLock(a, 5, "Alice");
    db->pingLock(b, 5, "Bob");
    const auto locks = db->allLocks();
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].itemIdentifier, b);
    EXPECT_EQ(locks[0].owner, "Bob");
    EXPECT_EQ(locks[0].expiry, at(std::chrono::seconds(30)));
    EXPECT_EQ(db->currentRank(), rank + 2);
    EXPECT_EQ(takeChanges(), (std::vector<std::int64_t>{folder.rawValue, folder.rawValue}));
}

TEST_F(StoreLocksTest, LeaseRunsThirtySeconds) {
    db->pingLock(a, 1, "Alice");
    clock->advance(std::chrono::seconds(10));
    db->pingLock(b, 2, "Bob");

    // At t+29 s nothing has expired; the scan returns the earliest expiry.
    platform::LogCapture capture;
    const auto rank = db->currentRank();
    EXPECT_EQ(db->expireLocks(at(std::chrono::seconds(29))), at(std::chrono::seconds(30)));
    EXPECT_EQ(db->allLocks().size(), 2u);
    EXPECT_EQ(db->currentRank(), rank);
    EXPECT_FALSE(capture.contains("expired"));

    // At t+31 s the first is released and signalled; the next expiry is the second lock's.
    takeChanges();
    EXPECT_EQ(db->expireLocks(at(std::chrono::seconds(31))), at(std::chrono::seconds(40)));
    ASSERT_EQ(db->allLocks().size(), 1u);
    EXPECT_EQ(db->allLocks()[0].itemIdentifier, b);
    EXPECT_TRUE(capture.contains(platform::LogLevel::info, "🗝 locks on [" + a.description() + "] expired, signalling"));
    EXPECT_EQ(takeChanges(), (std::vector<std::int64_t>{folder.rawValue}));

    // Pinging again extends the lease.
    clock->advance(std::chrono::seconds(25));
    db->pingLock(b, 2, "Bob");
    EXPECT_EQ(db->expireLocks(at(std::chrono::seconds(41))), at(std::chrono::seconds(65)));
    EXPECT_FALSE(db->expireLocks(at(std::chrono::seconds(66))));
    EXPECT_TRUE(db->allLocks().empty());
}

TEST_F(StoreLocksTest, RemoveAndForce) {
    db->pingLock(a, 1, "Alice");
    db->pingLock(a, 2, "Alice");
    db->pingLock(b, 3, "Bob");
    const auto rank = db->currentRank();
    db->removeLocks(a, 3, false);  // a number of another item: nothing removed
    EXPECT_EQ(db->allLocks().size(), 3u);
    EXPECT_EQ(db->currentRank(), rank + 1);  // yet a gets a new rank
    db->removeLocks(a, 1, false);
    EXPECT_EQ(db->allLocks().size(), 2u);
    db->removeLocks(a, std::nullopt, true);
    ASSERT_EQ(db->allLocks().size(), 1u);
    EXPECT_EQ(db->allLocks()[0].itemIdentifier, b);
    // A ping of an unknown item stores nothing and takes no rank.
    const auto before = db->currentRank();
    EXPECT_EQ(errorCaseOf([&] { db->pingLock(id(777777), 9, "x"); }), CommonError::Case::notFound);
    ASSERT_EQ(db->allLocks().size(), 1u);
    EXPECT_EQ(db->currentRank(), before);

    // A lock row whose item is gone (a file of an older version) must not fail the scan (the
    // table is shared by every domain): it is released, and only items that exist are signalled.
    {
        SQLite::Database raw(dbPath().string(), SQLite::OPEN_READWRITE);
        raw.exec("INSERT INTO unlock (id, expiry, enumerationIndex, owner) SELECT 777777, expiry, 9, 'x' FROM unlock");
    }
    ASSERT_EQ(db->allLocks().size(), 2u);
    takeChanges();
    EXPECT_FALSE(db->expireLocks(at(std::chrono::seconds(31))));
    EXPECT_TRUE(db->allLocks().empty());
    EXPECT_EQ(takeChanges(), (std::vector<std::int64_t>{folder.rawValue}));
}

TEST_F(StoreLocksTest, SimulatedErrorsPerItemAndAccess) {
    db->setSimulatedError(DomainService::SimulatedError{"NSCocoaErrorDomain", 513, std::string("denied")}, a,
                          Access::write);
    db->setSimulatedError(DomainService::SimulatedError{"Other", 1, std::nullopt}, a, Access::read);
    db->setSimulatedError(DomainService::SimulatedError{"Again", 2, std::nullopt}, a, Access::read);
    try {
        db->checkSimulatedError(a, Access::write);
        FAIL();
    } catch (const CommonError& error) {
        ASSERT_EQ(error.errorCase(), CommonError::Case::domainError);
        EXPECT_EQ(*error.domainErrorInfo(), (CommonError::DomainErrorInfo{"NSCocoaErrorDomain", 513, "denied"}));
    }
    auto all = db->simulatedErrors();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[a][Access::read].domain, "Again");
    EXPECT_FALSE(all[a][Access::read].description);
    EXPECT_NO_THROW(db->checkSimulatedError(b, Access::write));
    // Matching is exact on the domain text.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM simulated_errors WHERE errorDomain = 'nscocoaerrordomain'"), 0);

    // Clearing one access type clears both.
    db->setSimulatedError(std::nullopt, a, Access::read);
    EXPECT_TRUE(db->simulatedErrors().empty());
    EXPECT_NO_THROW(db->checkSimulatedError(a, Access::write));
}

TEST_F(StoreLocksTest, TombstoningDropsSimulatedErrorsButNotLocks) {
    db->pingLock(a, 1, "Alice");
    db->setSimulatedError(DomainService::SimulatedError{"D", 1, std::nullopt}, a, Access::read);
    remove(a, Version::zero);
    EXPECT_TRUE(db->simulatedErrors().empty());
    EXPECT_EQ(db->allLocks().size(), 1u);
}

TEST_F(StoreLocksTest, PushTokenRegisteredTwiceLeavesOneRowWithTheLaterStamp) {
    db->transaction([&] { db->storePushToken("00ab", "topic"); });
    clock->advance(std::chrono::seconds(60));
    db->transaction([&] { db->storePushToken("00ab", "topic"); });
    db->storePushToken("00ab", "other");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM push_tokens"), 2);
    auto conn = inspect();
    SQLite::Statement s(*conn, "SELECT expiry FROM push_tokens WHERE topic = 'topic'");
    ASSERT_TRUE(s.executeStep());
    EXPECT_EQ(s.getColumn(0).getString(), itemstore::storedDateText(at(std::chrono::seconds(60))));
}

}  // namespace
