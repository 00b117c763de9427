/*
 * Tests the key file that the server side creates in a folder and the client reads from there.
 * loadOrCreate makes the file on first use and returns the same key afterwards; readLocalApiKey
 * must return that key too, or throw when there is no file. A damaged file is replaced, whereas a
 * symbolic link in its place is an error for both sides.
 */
#include "Server/api/LocalApiKey.h"
#include "Extension/DomainConnection.h"
#include "tests/support/TestFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>

namespace {

class LocalApiKeyTest : public ::testing::Test {
protected:
    testsupport::TestFolder folder{"orvale-api-key"};
    // Refers into folder, so folder has to be declared first: members are initialised in
    // declaration order.
    const std::filesystem::path& dir = folder.path();
};

TEST_F(LocalApiKeyTest, MadeOnceKeptPrivateAndReadByTheClient) {
    std::string key = api::LocalApiKey::loadOrCreate(dir);
    EXPECT_TRUE(api::LocalApiKey::isWellFormed(key));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "local-api.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(api::LocalApiKey::loadOrCreate(dir), key);
    EXPECT_EQ(DomainConnection::readLocalApiKey(dir), key);
    // This test starts no server, so building the client must succeed from the key file alone.
    EXPECT_NO_THROW(DomainConnection::forAccounts("127.0.0.1", 1, dir));
    // A second container gets its own key.
    EXPECT_NE(api::LocalApiKey::loadOrCreate(dir / "other"), key);
}

TEST_F(LocalApiKeyTest, CorruptFilesAreKeptAsideAndReplaced) {
    // Two corrupt files in a row: each is kept, the second never over the first.
    std::set<std::string> expected;
    // The texts differ so that the set of kept contents shows a lost file: had the second
    // overwritten the first, only one would remain.
    for (const std::string text : {"not a key", "still not a key"}) {
        {
            // The inner block closes the stream, which flushes the text before loadOrCreate reads
            // it. On the second pass this overwrites the valid key made by the first.
            std::ofstream out(dir / "local-api.key");
            out << text;
        }
        std::string key = api::LocalApiKey::loadOrCreate(dir);
        EXPECT_TRUE(api::LocalApiKey::isWellFormed(key));
        expected.insert(text);
    }
    std::set<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind("local-api.key.corrupt-", 0) != 0) continue;
        std::ifstream aside(entry.path());
        std::string line;
        std::getline(aside, line);
        kept.insert(line);
    }
    EXPECT_EQ(kept, expected);
}

TEST_F(LocalApiKeyTest, SymlinkIsRefused) {
    // The link's target does not exist, so the refusal has to come from the link and not from what
    // it points to.
    std::filesystem::create_symlink(dir / "elsewhere", dir / "local-api.key");
    EXPECT_THROW(api::LocalApiKey::loadOrCreate(dir), api::LocalApiKey::Error);
    EXPECT_THROW(DomainConnection::readLocalApiKey(dir), DomainConnection::Error);
}

TEST_F(LocalApiKeyTest, ClientWithoutKeyFileGetsAClearError) {
    try {
        DomainConnection::readLocalApiKey(dir);
        FAIL() << "no error";
    } catch (const DomainConnection::Error& error) {
        EXPECT_NE(std::string(error.what()).find("no local API key"), std::string::npos);
    }
}

TEST(LocalApiKeyForm, OnlyLowerCaseHexOfTheRightLength) {
    EXPECT_TRUE(api::LocalApiKey::isWellFormed(std::string(64, 'a')));
    EXPECT_FALSE(api::LocalApiKey::isWellFormed(std::string(63, 'a')));
    EXPECT_FALSE(api::LocalApiKey::isWellFormed(std::string(64, 'A')));
    EXPECT_FALSE(api::LocalApiKey::isWellFormed(std::string(64, 'g')));
}

}  // namespace
