/*
 * Checks a store of typed values kept in one JSON file that several instances may share, and a
 * separate store that puts each secret in a private file. Every test works in its own temporary
 * folder, so nothing carries over between them. A change is written to the file before observers
 * hear of it, reads pick up what other writers left there, and a lock keeps concurrent
 * read-modify-write steps from losing updates.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/AtomicFile.h"
#include "platform/FileLock.h"
#include "platform/Log.h"
#include "platform/SharedDefaults.h"
#include "tests/platform/TestFolder.h"

using platform::testing::modeOf;
using platform::testing::TestFolder;

namespace platform {
namespace {

struct SharedDefaultsTest : ::testing::Test {
    // Declared before defaults, whose initializer needs its path, and therefore destroyed after
    // it.
    TestFolder folder;
    SharedDefaults defaults = SharedDefaults::inContainer(folder.path());
};

TEST_F(SharedDefaultsTest, TypedValuesRoundTripAndWrongTypesReadAsAbsent) {
    LogCapture capture;
    EXPECT_EQ(defaults.boolValue("orv.showDocs"), std::nullopt);
    defaults.set("orv.showDocs", true);
    // This is -(2^53 + 1), which a double cannot hold, so the exact read below proves that whole
    // numbers are not stored as floating point.
    defaults.set("count", std::int64_t{-9007199254740993});
    defaults.set("ratio", 0.25);
    defaults.set("orv.accountUserId", "u-1");
    defaults.set("orv.spaces", std::vector<std::string>{"s1", "s2"});
    defaults.set("blob", nlohmann::json{{"a", 1}});

    EXPECT_EQ(defaults.boolValue("orv.showDocs"), true);
    EXPECT_EQ(defaults.int64Value("count"), -9007199254740993);
    EXPECT_EQ(defaults.doubleValue("ratio"), 0.25);
    // Read as a double, the value rounds to the nearest representable number, one off from the
    // stored integer.
    EXPECT_EQ(defaults.doubleValue("count"), -9007199254740992.0);  // a whole number reads as a number too
    EXPECT_EQ(defaults.stringValue("orv.accountUserId"), "u-1");
    EXPECT_EQ(defaults.stringListValue("orv.spaces"), (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(defaults.jsonValue("blob"), (nlohmann::json{{"a", 1}}));

    EXPECT_EQ(defaults.boolValue("orv.accountUserId"), std::nullopt);
    // 0.25 is not cut down to 0: a value of another type reads as absent.
    EXPECT_EQ(defaults.int64Value("ratio"), std::nullopt);
    EXPECT_EQ(defaults.stringValue("orv.showDocs"), std::nullopt);
    EXPECT_EQ(defaults.stringListValue("blob"), std::nullopt);
    defaults.set("big", std::uint64_t{18446744073709551615ULL});
    // 2^64 - 1 does not fit a signed 64-bit integer and must read as absent, not wrap round to -1.
    EXPECT_EQ(defaults.int64Value("big"), std::nullopt);
    EXPECT_TRUE(capture.contains(LogLevel::error, "orv.accountUserId is not a truth value"));

    defaults.remove("orv.showDocs");
    EXPECT_FALSE(defaults.contains("orv.showDocs"));
    EXPECT_EQ(modeOf(defaults.file()), 0600u);
    EXPECT_EQ(modeOf(FileLock::lockPathFor(defaults.file())), 0600u);
}

TEST_F(SharedDefaultsTest, ReadsAgainAfterAnotherWriterChangedTheFile) {
    SharedDefaults other(defaults.file());
    defaults.set("orv.fileUploadsEnabled", false);
    // Neither instance was given a common center, so defaults can learn of this change only from
    // the file.
    other.set("orv.fileUploadsEnabled", true);
    EXPECT_EQ(defaults.boolValue("orv.fileUploadsEnabled"), true);

    // A writer outside this class (another process) replacing the file.
    AtomicFile::write(defaults.file(), R"({"orv.fileUploadsEnabled": false, "orv.showDocs": true})");
    EXPECT_EQ(defaults.boolValue("orv.fileUploadsEnabled"), false);
    EXPECT_EQ(defaults.boolValue("orv.showDocs"), true);
}

TEST_F(SharedDefaultsTest, ObserversHearChangesOnlyAfterTheyAreOnDisk) {
    std::vector<std::string> keys;
    std::vector<std::optional<bool>> seen;
    auto token = defaults.observe([&](const std::string& key) {
        keys.push_back(key);
        // The handler reads the store during the notification, so set must not hold a lock that
        // boolValue needs, and the new value must already be readable.
        seen.push_back(defaults.boolValue("orv.showDocs"));
    });
    defaults.set("orv.showDocs", true);
    defaults.set("orv.showDocs", true);  // unchanged: no write, no notification
    defaults.remove("missing");          // unchanged too
    // modify may change any number of keys, so observers get an empty key instead of a particular
    // one.
    defaults.modify([](nlohmann::json& object) { object["orv.showDocs"] = false; });
    defaults.remove("orv.showDocs");
    // Five calls but three entries, since two of them changed nothing.
    EXPECT_EQ(keys, (std::vector<std::string>{"orv.showDocs", "", "orv.showDocs"}));
    EXPECT_EQ(seen, (std::vector<std::optional<bool>>{true, false, std::nullopt}));

    token.reset();
    defaults.set("orv.showDocs", true);
    EXPECT_EQ(keys.size(), 3u);
}

TEST_F(SharedDefaultsTest, InstancesOnOneCenterHearEachOther) {
    NotificationCenter center(std::nullopt);
    // Two instances on one file and one center: a write through engine must reach the observer
    // registered on app.
    SharedDefaults app(defaults.file(), &center);
    SharedDefaults engine(defaults.file(), &center);
    std::vector<std::string> heard;
    auto token = app.observe([&](const std::string& key) { heard.push_back(key); });
    engine.set("orv.pendingDomainRemovals", std::vector<std::string>{"d1"});
    EXPECT_EQ(heard, std::vector<std::string>{"orv.pendingDomainRemovals"});
    EXPECT_EQ(app.stringListValue("orv.pendingDomainRemovals"), std::vector<std::string>{"d1"});
}

TEST_F(SharedDefaultsTest, CorruptFileReadsEmptyAndIsKeptAsideOnTheNextWrite) {
    LogCapture capture;
    // A truncated array, so it is neither valid JSON nor an object.
    AtomicFile::write(defaults.file(), "[1, 2");
    EXPECT_EQ(defaults.dictionary(), nlohmann::json::object());
    EXPECT_TRUE(capture.contains(LogLevel::error, "not a JSON object"));
    // Starts again from an empty object, while the unreadable bytes must survive in a second file.
    defaults.set("orv.showDocs", true);
    EXPECT_EQ(defaults.dictionary(), (nlohmann::json{{"orv.showDocs", true}}));
    int kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        const auto name = entry.path().filename().string();
        if (name.starts_with("shared-defaults.json.corrupt-")) {
            ++kept;
            EXPECT_EQ(AtomicFile::read(entry.path()), "[1, 2");
        }
    }
    EXPECT_EQ(kept, 1);
}

TEST_F(SharedDefaultsTest, ConcurrentReadModifyWritesLoseNothing) {
    constexpr int threads = 4;
    constexpr int increments = 25;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            SharedDefaults mine(defaults.file());  // as a separate process would
            for (int i = 0; i < increments; ++i) {
                // Reading and writing happen inside one modify call. Done as a separate read and
                // set, two threads could both read 7 and both write 8.
                mine.modify([](nlohmann::json& object) { object["n"] = object.value("n", 0) + 1; });
            }
        });
    }
    for (auto& worker : workers) worker.join();
    // 4 threads with 25 increments each give 100; a lost update would leave less.
    EXPECT_EQ(defaults.int64Value("n"), threads * increments);
}

TEST(SecretFile, PrivateFileOutsideTheDefaults) {
    TestFolder folder;
    const auto file = SecretFile::pathFor(folder.path(), "io.orvale.drive.account-1");
    EXPECT_EQ(file, folder / "secrets/io.orvale.drive.account-1.secret");
    SecretFile::write(file, "s3cr3t");
    EXPECT_EQ(SecretFile::read(file), "s3cr3t");
    EXPECT_EQ(modeOf(file), 0600u);
    // The folder is closed to other users as well, so they cannot even list the names of the
    // secrets.
    EXPECT_EQ(modeOf(folder / "secrets"), 0700u);
    SecretFile::remove(file);
    EXPECT_EQ(SecretFile::read(file), std::nullopt);
    SecretFile::remove(file);  // already gone: fine

    // These names are empty, refer to a folder, contain a separator or contain a NUL. The explicit
    // length 3 keeps the NUL and the b, which a plain literal would lose.
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../x", "a/b", std::string("a\0b", 3)}) {
        EXPECT_THROW(SecretFile::pathFor(folder.path(), bad), std::invalid_argument) << bad;
    }
}

}  // namespace
}  // namespace platform
