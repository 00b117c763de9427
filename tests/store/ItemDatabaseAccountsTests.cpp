// The accounts table: roots, secrets, token check numbers, removal and the account listeners.
#include "StoreTestSupport.h"

namespace {

using namespace storetest;

class StoreAccountsTest : public StoreTest {
protected:
    void SetUp() override { open(); }
};

TEST_F(StoreAccountsTest, FirstAccountGetsRootTenWithOwnParentAndRank) {
    const auto rootEntry = db->setAccountRoot("ACCOUNT-123456789012", "Work", std::nullopt);
    EXPECT_EQ(rootEntry.identifier, id(10));
    // A root is its own parent, so a walk up the tree has to stop where parent and identifier are
    // equal.
    EXPECT_EQ(rootEntry.parent, id(10));
    // "ACCOUNT-" takes 8 of the 20 characters, so the last 12 are exactly the digits.
    EXPECT_EQ(rootEntry.name, "123456789012");
    EXPECT_EQ(rootEntry.type, EntryType::root);
    EXPECT_EQ(rootEntry.metadata.fileSystemFlags, 7);
    EXPECT_EQ(rootEntry.metadata.creationDate, DomainService::Date::fromTimePoint(clock->now()));
    EXPECT_EQ(scalar("SELECT rank FROM items WHERE id = 10"), 11);

    const auto accounts = db->allAccounts();
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].identifier, "ACCOUNT-123456789012");
    EXPECT_EQ(accounts[0].displayName, "Work");
    EXPECT_EQ(accounts[0].secret.size(), 12u);
    // npos means no character outside the set was found: the secret is 12 uppercase hexadecimal
    // digits.
    EXPECT_EQ(accounts[0].secret.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(accounts[0].rootEntry, rootEntry);
    // One call of the listeners so far, and it carried the new account.
    ASSERT_EQ(accountLists.size(), 1u);
    EXPECT_EQ(accountLists[0].size(), 1u);

    // An identifier under 12 characters is used whole.
    EXPECT_EQ(db->setAccountRoot("short", "Short", std::nullopt).name, "short");
}

// The root's name is the identifier's last 12 characters, never a cut inside a multi-byte one.
TEST_F(StoreAccountsTest, RootNameTakesWholeCharactersOfTheIdentifier) {
    const auto root = db->setAccountRoot("account-\u20AC\u20AC\u20AC\u20ACx", "Euro", std::nullopt);
    // The identifier has 13 characters, so only the leading "a" goes. Counted in bytes it has 21,
    // and the last 12 of those would begin inside the first euro sign.
    EXPECT_EQ(root.name, "ccount-\u20AC\u20AC\u20AC\u20ACx");
    EXPECT_TRUE(json::isValidUtf8(root.name));
    // A letter with a combining accent is one character.
    const auto accented = db->setAccountRoot("xy1234567890e\u0301", "Accent", std::nullopt);
    // Counted by code points this would lose "xy"; with the accent joined to its "e" there are 13
    // characters and only "x" goes.
    EXPECT_EQ(accented.name, "y1234567890e\u0301");
    EXPECT_EQ(db->account("account-\u20AC\u20AC\u20AC\u20ACx").rootEntry.name, root.name);
}

TEST_F(StoreAccountsTest, SettingTwiceMakesANewRootAndNewSecrets) {
    const auto first = db->setAccountRoot("acct", "A", std::nullopt);
    const auto before = db->account("acct");
    // Same identifier and display name as before, yet the call is no update in place: root and
    // secret are both replaced, so values read earlier go stale.
    const auto second = db->setAccountRoot("acct", "A", std::nullopt);
    const auto after = db->account("acct");
    EXPECT_NE(first.identifier, second.identifier);
    EXPECT_NE(after.secret, before.secret);
    EXPECT_EQ(after.rootEntry.identifier, second.identifier);
    EXPECT_NO_THROW(db->entry(first.identifier));  // the first root stays behind
    EXPECT_EQ(db->allAccounts().size(), 1u);
    // The single row left must carry an account number above 1.
    EXPECT_GT(scalar("SELECT account FROM accounts"), 1);
}

TEST_F(StoreAccountsTest, TokenCheckNumberRotation) {
    db->setAccountRoot("acct", "A", std::nullopt);
    const auto number = db->rotateTokenCheckNumber("acct");
    EXPECT_GE(number, 0);
    EXPECT_EQ(db->account("acct").tokenCheckNumber, number);
    EXPECT_EQ(errorCaseOf([&] { db->rotateTokenCheckNumber("nobody"); }), CommonError::Case::unknownDomain);
    // Rotation is stored but not announced: the count of listener calls has to stay the same
    // across it.
    const auto listenerCalls = accountLists.size();
    db->rotateTokenCheckNumber("acct");
    EXPECT_EQ(accountLists.size(), listenerCalls);
}

TEST_F(StoreAccountsTest, IdentifiersAreExact) {
    db->setAccountRoot("acct", "lower", std::nullopt);
    db->setAccountRoot("ACCT", "upper", std::nullopt);
    EXPECT_EQ(db->allAccounts().size(), 2u);
    EXPECT_EQ(db->account("ACCT").displayName, "upper");
    // Lookup is case-sensitive, so a third spelling matches neither account.
    EXPECT_EQ(errorCaseOf([&] { db->account("Acct"); }), CommonError::Case::unknownDomain);
}

TEST_F(StoreAccountsTest, SharedRootIsRemovedWithItsLastAccount) {
    const auto root = db->setAccountRoot("one", "One", std::nullopt).identifier;
    // Passing an existing root makes the second account share the first one's tree instead of
    // getting its own.
    db->setAccountRoot("two", "Two", root);
    const auto file = create("f", root);
    write(file, "data");

    // "two" still refers to the root, so the tree and its file must survive this removal.
    db->removeAccount("one");
    EXPECT_NO_THROW(db->entry(file));
    EXPECT_EQ(db->allAccounts().size(), 1u);
    // With the last reference gone, the root, the file below it and the used quota all go.
    db->removeAccount("two");
    EXPECT_EQ(errorCaseOf([&] { db->entry(file); }), CommonError::Case::notFound);
    EXPECT_EQ(errorCaseOf([&] { db->entry(root); }), CommonError::Case::notFound);
    EXPECT_TRUE(db->allAccounts().empty());
    EXPECT_EQ(db->usedQuota(), 0);

    // Unknown identifiers only call the listeners.
    const auto calls = accountLists.size();
    db->removeAccount("nobody");
    EXPECT_EQ(accountLists.size(), calls + 1);
}

TEST_F(StoreAccountsTest, RowWithMissingRootIsLeftOutOfTheList) {
    db->setAccountRoot("good", "Good", std::nullopt);
    // No item has this identifier, so the account can't be attached to it.
    EXPECT_EQ(errorCaseOf([&] { db->setAccountRoot("bad", "Bad", id(4242)); }), CommonError::Case::internalError);
    EXPECT_EQ(db->allAccounts().size(), 1u);  // the failed call wrote nothing

    // A root that disappears from under its row.
    db->setAccountRoot("orphan", "Orphan", std::nullopt);
    const auto orphanRoot = db->account("orphan").rootEntry.identifier;
    // The store is closed before another connection edits its file, and that connection ends with
    // its block before the store opens again.
    db.reset();
    {
        SQLite::Database conn(dbPath().string(), SQLite::OPEN_READWRITE);
        conn.exec("DELETE FROM items WHERE id = " + std::to_string(orphanRoot.rawValue));
    }
    open();
    const auto accounts = db->allAccounts();
    // The list skips the damaged row so that one bad account doesn't hide the good ones, while
    // asking for it by name below fails and names the missing root.
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].identifier, "good");
    try {
        db->account("orphan");
        FAIL();
    } catch (const CommonError& error) {
        ASSERT_EQ(error.errorCase(), CommonError::Case::notFound);
        EXPECT_EQ(error.itemIdentifier(), orphanRoot);
    }
}

}  // namespace
