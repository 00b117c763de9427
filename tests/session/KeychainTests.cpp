// Runs under with-private-keyring: a real gnome-keyring on a private session bus, emptied and
// unlocked before each case.
#include <gtest/gtest.h>

#include "platform/Keychain.h"
#include "platform/NotificationCenter.h"
#include "tests/session/KeyringControl.h"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <vector>

namespace {

using platform::Keychain;

const Keychain::Query query{"io.orvale.drive", "supabase-session", "ABCDE12345.io.orvale.drive"};

class KeychainTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(keyringtest::reset()); }
};

TEST_F(KeychainTest, AddReadUpdateRemove) {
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

TEST_F(KeychainTest, ALockedKeyringIsReportedAsLockedNeverUnlocked) {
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

TEST_F(KeychainTest, NoDefaultCollectionIsReportedAsSuch) {
    platform::SecretServiceKeychain keychain;
    // The keychain reaches the service first, as it has in any process that ran an earlier case:
    // a process whose first call comes after the alias is dropped is handed the login collection.
    ASSERT_EQ(keychain.read(query).status, Keychain::itemNotFound);
    ASSERT_TRUE(keyringtest::dropDefaultCollection());
    EXPECT_EQ(keychain.add(query, "x", "x"), Keychain::noDefaultCollection);
    EXPECT_EQ(keychain.read(query).status, Keychain::itemNotFound);
}

TEST_F(KeychainTest, StatusTextsSayWhatHappenedAndWhatToDo) {
    EXPECT_EQ(Keychain::statusText(Keychain::noService),
              "no secret service on the session bus (start gnome-keyring or another org.freedesktop.secrets provider)");
    EXPECT_EQ(Keychain::statusText(Keychain::locked), "the keyring is locked");
    EXPECT_EQ(Keychain::statusText(Keychain::noDefaultCollection), "the keyring has no default collection");
    EXPECT_EQ(Keychain::statusText(Keychain::failed), "the secret service failed");
}

TEST_F(KeychainTest, NoSessionBusIsNoService) {
    keyringtest::NoSessionBus noBus;
    platform::SecretServiceKeychain keychain;
    EXPECT_EQ(keychain.read(query).status, Keychain::noService);
    EXPECT_EQ(keychain.add(query, "x", "x"), Keychain::noService);
    EXPECT_EQ(keychain.remove(query), Keychain::noService);
}

// The keychain and the notification center both reach the session bus through GIO, each on
// whatever thread needs it first. Two such first uses at the same moment once deadlocked inside
// GLib's lazy type registration (an engine start in about ten hung for good: the feed's first
// keychain read against CreateAccount's first notification). Whichever of them comes first now
// registers and initialises every type the other needs, so the second never registers one
// concurrently. Each case runs in a fresh process, where nothing has touched GLib yet.
TEST(Keychain, TheFirstUseOfGioInitialisesTheTypesOfBothTheKeychainAndTheBus) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(address && *address);
    const std::string bus = address;
    struct Case {
        const char* first;
        std::function<void()> use;
    };
    const std::vector<Case> cases = {
        {"the notification center", [&] { platform::NotificationCenter(bus).postDistributed("io.orvale.drive.test"); }},
        {"the keychain", [] { platform::SecretServiceKeychain().read(query); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The class of a type the first use did not initialise peeks as null.
            const bool freshBefore = g_type_class_peek(G_TYPE_DBUS_CONNECTION) == nullptr;
            c.use();
            const bool ready = g_type_class_peek(G_TYPE_DBUS_CONNECTION) && g_type_class_peek(G_TYPE_DBUS_PROXY) &&
                               g_type_class_peek(SECRET_TYPE_SERVICE) && g_type_class_peek(SECRET_TYPE_COLLECTION) &&
                               g_type_class_peek(SECRET_TYPE_ITEM);
            ::_exit(!freshBefore ? 2 : ready ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_NE(WEXITSTATUS(status), 2) << "GLib was in use before the first use";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "a type of the other GIO user is still uninitialised";
    }
}

}  // namespace
