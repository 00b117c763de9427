/*
 * Exercises AccountBackend against a real item database, with a fake domain registry that can be
 * told to fail its next call. A typical test calls the backend directly, then compares the
 * returned account or error with what the database holds, what the registry was asked and how many
 * change notifications were posted. The checks after a failure matter as much as the error itself:
 * they show that no row was added or lost and nothing was announced.
 */
#include "BackendTestSupport.h"

namespace backendtest {
namespace {

using namespace AccountService;

class AccountBackendTest : public BackendTest {
protected:
    // Built after the BackendTest constructor has run, which environment() relies on: it copies
    // the clocks, registry and defaults created there. It is also destroyed before them.
    AccountBackend backend{db, environment()};

    // Counts from the start of the test. The tests read it straight after a call, without waiting,
    // so a post has to be delivered before the backend returns.
    std::size_t accountsDidChangeCount() const { return notifications(AccountBackend::accountsDidChange).size(); }
};

TEST_F(AccountBackendTest, InfoOnANewDatabaseCountsNoItems) {
    const auto info = backend.info({});
    EXPECT_FALSE(info.busy);
    EXPECT_EQ(info.itemCount, 0);
    EXPECT_EQ(backend.queue().label(), "account backend");
    EXPECT_EQ(backend.displayName(), "accounts");
}

TEST_F(AccountBackendTest, CreateWithCallerManagedDomainWritesTheRowAndPostsOnce) {
    // The last field, true, leaves the domain to the caller, so the registry must see no call. The
    // third field names an account whose root is to be shared; here there is none.
    const auto created = backend.createAccount({"Alice", "acct-1", std::nullopt, true});
    EXPECT_TRUE(domains->calls().empty());
    EXPECT_EQ(created.account.identifier, "acct-1");
    EXPECT_EQ(created.account.displayName, "Alice");
    EXPECT_EQ(created.account.secret.size(), 12u);
    EXPECT_EQ(backend.listAccount({}).accounts.size(), 1u);
    EXPECT_EQ(accountsDidChangeCount(), 1u);
    EXPECT_FALSE(notifications(AccountBackend::accountsDidChange)[0].object.has_value());
}

TEST_F(AccountBackendTest, CreateAddsTheDomainAndAnExistingDomainIsAccountExists) {
    backend.createAccount({"Alice", "acct-1", std::nullopt, false});
    EXPECT_EQ(domains->calls(), std::vector<std::string>{"add acct-1"});

    // The registry's "file exists" failure must reach the caller as accountExists with status 409,
    // not as a DomainError.
    domains->failNext(platform::DomainError::Code::fileWriteFileExists);
    try {
        backend.createAccount({"Bob", "acct-2", std::nullopt, false});
        FAIL() << "expected accountExists";
    } catch (const CommonError& error) {
        EXPECT_EQ(error.errorCase(), CommonError::Case::accountExists);
        EXPECT_EQ(error.httpStatus(), 409);
    }
    // Looking up a missing account throws, which proves the refused create left no row behind. The
    // count below is still 1, from Alice's creation.
    EXPECT_THROW(db->account("acct-2"), CommonError);
    EXPECT_TRUE(logs.contains(platform::LogLevel::error, "adding domain Bob for identifier acct-2"));
    EXPECT_EQ(accountsDidChangeCount(), 1u);
}

TEST_F(AccountBackendTest, OtherDomainFailuresPassOnUnchanged) {
    domains->failNext(platform::DomainError::Code::ioFailure);
    // An ioFailure is not translated: the caller gets the DomainError itself, and again no row
    // remains.
    EXPECT_THROW(backend.createAccount({"Alice", "acct-1", std::nullopt, false}), platform::DomainError);
    EXPECT_TRUE(backend.listAccount({}).accounts.empty());
}

TEST_F(AccountBackendTest, SharedRootSurvivesTheFirstRemoval) {
    const auto first = backend.createAccount({"Alice", "acct-1", std::nullopt, true}).account;
    const auto second = backend.createAccount({"Alice 2", "acct-2", std::string("acct-1"), true}).account;
    EXPECT_EQ(first.rootEntry.identifier, second.rootEntry.identifier);

    // Sharing the root of an account that does not exist is an error; it does not fall back to a
    // new root.
    EXPECT_THROW(backend.createAccount({"X", "acct-3", std::string("missing"), true}), CommonError);

    backend.removeAccount({{"acct-1"}, true});
    // acct-2 still uses the root entry, so it must outlive acct-1. Removing acct-2, its last user,
    // deletes it.
    EXPECT_NO_THROW(db->entry(first.rootEntry.identifier));
    backend.removeAccount({{"acct-2"}, true});
    EXPECT_THROW(db->entry(first.rootEntry.identifier), CommonError);
}

TEST_F(AccountBackendTest, RemoveStopsAtTheFirstDomainFailureWithoutPosting) {
    backend.createAccount({"A", "acct-1", std::nullopt, true});
    backend.createAccount({"B", "acct-2", std::nullopt, true});
    const auto before = accountsDidChangeCount();

    domains->failNext(platform::DomainError::Code::ioFailure);
    EXPECT_THROW(backend.removeAccount({{"acct-1", "acct-2"}, false}), platform::DomainError);
    // The failure hits acct-1, the first in the list. Both rows stay, acct-1's own included.
    EXPECT_EQ(backend.listAccount({}).accounts.size(), 2u);
    EXPECT_TRUE(logs.contains(platform::LogLevel::error, "removing domain for identifier acct-1"));
    EXPECT_EQ(accountsDidChangeCount(), before);

    // A domain that is not there is not found (404), not a failure of the engine.
    domains->failNext(platform::DomainError::Code::noSuchDomain);
    try {
        backend.removeAccount({{"acct-1"}, false});
        ADD_FAILURE() << "the removal of a missing domain succeeded";
    } catch (const CommonError& e) {
        EXPECT_EQ(e.errorCase(), CommonError::Case::unknownDomain);
        EXPECT_EQ(e.httpStatus(), 404);
    }
    EXPECT_EQ(backend.listAccount({}).accounts.size(), 2u);

    // An empty list is no error and still posts once. The count of before + 1 also shows that the
    // two failed removals posted nothing.
    backend.removeAccount({{}, false});
    EXPECT_EQ(accountsDidChangeCount(), before + 1);

    // An identifier without a row, with the domain left to the caller: nothing changes, and the
    // change is still announced.
    backend.removeAccount({{"ghost"}, true});
    EXPECT_EQ(backend.listAccount({}).accounts.size(), 2u);
    EXPECT_EQ(accountsDidChangeCount(), before + 2);
}

TEST_F(AccountBackendTest, ResetSyncAnchorKeepsRootAndNameButRenewsSecretAndNumber) {
    const auto before = backend.createAccount({"Alice", "acct-1", std::nullopt, true}).account;
    const auto posted = accountsDidChangeCount();
    backend.resetSyncAnchor({"acct-1"});
    const auto after = db->account("acct-1");
    EXPECT_EQ(after.rootEntry.identifier, before.rootEntry.identifier);
    EXPECT_EQ(after.displayName, "Alice");
    EXPECT_NE(after.secret, before.secret);
    EXPECT_NE(after.tokenCheckNumber, before.tokenCheckNumber);
    // A reset changes the secret and the check number without announcing an account change.
    EXPECT_EQ(accountsDidChangeCount(), posted);

    try {
        backend.resetSyncAnchor({"nobody"});
        FAIL();
    } catch (const CommonError& error) {
        EXPECT_EQ(error.errorCase(), CommonError::Case::unknownDomain);
    }
}

}  // namespace
}  // namespace backendtest
