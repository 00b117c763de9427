// Runs under with-private-keyring: a real gnome-keyring on a private session bus.
#include <gtest/gtest.h>

#include "platform/Keychain.h"
#include "tests/session/KeyringControl.h"

namespace {

using platform::Keychain;

const Keychain::Query query{"io.orvale.drive", "supabase-session", "ABCDE12345.io.orvale.drive"};

TEST(Keychain, AddReadUpdateRemove) {
    platform::SecretServiceKeychain keychain;
    EXPECT_EQ(keychain.read(query).status, Keychain::itemNotFound);
    EXPECT_EQ(keychain.update(query, "x"), Keychain::itemNotFound);
    EXPECT_EQ(keychain.remove(query), Keychain::itemNotFound);

    EXPECT_EQ(keychain.add(query, "{\"a\":1}", "Orvale session"), Keychain::success);
    EXPECT_EQ(keychain.add(query, "{\"a\":2}", "Orvale session"), Keychain::duplicateItem);
    auto read = keychain.read(query);
    EXPECT_EQ(read.status, Keychain::success);
    EXPECT_EQ(read.data, "{\"a\":1}");

    // Another access group is another item.
    auto other = query;
    other.accessGroup = "OTHER12345.io.orvale.drive";
    EXPECT_EQ(keychain.read(other).status, Keychain::itemNotFound);

    EXPECT_EQ(keychain.update(query, std::string("b\0c", 3)), Keychain::success);
    EXPECT_EQ(keychain.read(query).data, std::string("b\0c", 3));
    EXPECT_EQ(keychain.remove(query), Keychain::success);
    EXPECT_EQ(keychain.read(query).status, Keychain::itemNotFound);
}

TEST(Keychain, ALockedKeyringIsReportedAsLockedNeverUnlocked) {
    platform::SecretServiceKeychain keychain;
    ASSERT_EQ(keychain.add(query, "secret", "Orvale session"), Keychain::success);
    ASSERT_TRUE(keyringtest::lockAll());
    EXPECT_EQ(keychain.read(query).status, Keychain::locked);
    EXPECT_EQ(keychain.update(query, "other"), Keychain::locked);
    EXPECT_EQ(keychain.remove(query), Keychain::locked);
    auto fresh = query;
    fresh.account = "another";
    EXPECT_EQ(keychain.add(fresh, "x", "x"), Keychain::locked);

    ASSERT_TRUE(keyringtest::unlockLogin());
    EXPECT_EQ(keychain.read(query).data, "secret");
}

TEST(Keychain, NoSessionBusIsNoService) {
    keyringtest::forgetSessionBus();
    platform::SecretServiceKeychain keychain;
    EXPECT_EQ(keychain.read(query).status, Keychain::noService);
    EXPECT_EQ(keychain.add(query, "x", "x"), Keychain::noService);
    EXPECT_EQ(keychain.remove(query), Keychain::noService);
}

}  // namespace
